// The data and log folders on Windows, from the live environment of a Windows
// process: USERPROFILE, HOMEDRIVE with HOMEPATH, LOCALAPPDATA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/shell/paths.h"

namespace {

// An empty value removes the variable in the Windows C runtime. ASSERT_EQ leaves only this helper
// when it fails, so the calling test would still run on.
void set_env(const wchar_t* name, const wchar_t* value) { ASSERT_EQ(_wputenv_s(name, value), 0); }

TEST(WindowsFolders, FromTheEnvironment) {
  set_env(L"USERPROFILE", L"C:\\users\\k\u00f6rvo");
  set_env(L"LOCALAPPDATA", L"D:\\local");
  EXPECT_EQ(core::paths::data_dir(), std::filesystem::path(L"C:\\users\\k\u00f6rvo\\.dovrel"));
  EXPECT_EQ(core::paths::diag_log_path(), std::filesystem::path(L"D:\\local\\Dovrel\\startup.log"));

  set_env(L"LOCALAPPDATA", L"");
  EXPECT_EQ(core::paths::diag_log_path(), std::filesystem::path(L"C:\\users\\k\u00f6rvo\\Dovrel\\startup.log"))
      << "the home when LOCALAPPDATA is unset";

  // USERPROFILE is removed first so that the home can only come from the other two: "E:" and
  // "\home\k" join to "E:\home\k".
  set_env(L"USERPROFILE", L"");
  set_env(L"HOMEDRIVE", L"E:");
  set_env(L"HOMEPATH", L"\\home\\k");
  EXPECT_EQ(core::paths::data_dir(), std::filesystem::path(L"E:\\home\\k\\.dovrel"));

  set_env(L"HOMEDRIVE", L"");
  set_env(L"HOMEPATH", L"");
  EXPECT_THROW(core::paths::data_dir(), std::runtime_error) << "no home at all";
}

}  // namespace
