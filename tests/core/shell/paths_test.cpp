/*
 * Tests where the data folder and the startup log are placed for Linux, macOS and Windows. Most
 * cases pass made-up host facts, so the rules of all three systems run in one test program. The
 * last test uses the real environment instead. On Linux and macOS the log lies in the data folder,
 * while on Windows it goes under LOCALAPPDATA, or under the home when that is missing or empty.
 */
#include "core/shell/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using platform::process::HostFacts;
using platform::OsFamily;

// Builds fake facts for one system. A name missing from vars gives nullopt but an empty value is
// passed on as an empty string, so the code under test has to treat both as unset itself.
HostFacts host(OsFamily os, std::map<std::string, std::string> vars,
               std::optional<std::string> account = std::nullopt) {
  return HostFacts{os,
                   [vars](const std::string& name) -> std::optional<std::string> {
                     auto it = vars.find(name);
                     if (it == vars.end()) return std::nullopt;
                     return it->second;
                   },
                   [account] { return account; }};
}

// One placement scenario. The log is expected in every row, even where data_dir must throw.
struct Case {
  const char* what;
  HostFacts facts;
  std::string data_dir;  // empty: no home, data_dir throws
  std::string log;
};

TEST(Paths, PlacementRules) {
  // The expected Windows paths mix separators because the path type of a POSIX test program joins
  // with a slash: "C:\Users\ann" plus ".dovrel" gives "C:\Users\ann/.dovrel". A missing HOMEDRIVE
  // adds nothing in front of HOMEPATH, but an empty HOMEPATH is no home at all.
  const Case cases[] = {
      {"linux HOME", host(OsFamily::kLinux, {{"HOME", "/home/ann"}}, "/acct"), "/home/ann/.dovrel",
       "/home/ann/.dovrel/startup.log"},
      {"linux account entry", host(OsFamily::kLinux, {}, "/acct"), "/acct/.dovrel",
       "/acct/.dovrel/startup.log"},
      {"linux empty HOME", host(OsFamily::kLinux, {{"HOME", ""}}, "/acct"), "/acct/.dovrel",
       "/acct/.dovrel/startup.log"},
      {"mac ignores LOCALAPPDATA",
       host(OsFamily::kMacOS, {{"HOME", "/Users/ann"}, {"LOCALAPPDATA", "/x"}}),
       "/Users/ann/.dovrel", "/Users/ann/.dovrel/startup.log"},
      {"windows LOCALAPPDATA",
       host(OsFamily::kWindows, {{"USERPROFILE", "C:\\Users\\ann"},
                                {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"},
                                {"HOME", "/ignored"}}),
       "C:\\Users\\ann/.dovrel", "C:\\Users\\ann\\AppData\\Local/Dovrel/startup.log"},
      {"windows empty LOCALAPPDATA",
       host(OsFamily::kWindows, {{"USERPROFILE", "C:\\Users\\ann"}, {"LOCALAPPDATA", ""}}),
       "C:\\Users\\ann/.dovrel", "C:\\Users\\ann/Dovrel/startup.log"},
      {"windows HOMEDRIVE and HOMEPATH",
       host(OsFamily::kWindows, {{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\Users\\bo"}}),
       "D:\\Users\\bo/.dovrel", "D:\\Users\\bo/Dovrel/startup.log"},
      {"windows HOMEPATH alone", host(OsFamily::kWindows, {{"HOMEPATH", "\\Users\\bo"}}),
       "\\Users\\bo/.dovrel", "\\Users\\bo/Dovrel/startup.log"},
      {"windows empty HOMEPATH, no HOMEDRIVE",
       host(OsFamily::kWindows, {{"HOMEPATH", ""}, {"LOCALAPPDATA", "E:\\Local"}}), "",
       "E:\\Local/Dovrel/startup.log"},
      {"windows no home, LOCALAPPDATA set",
       host(OsFamily::kWindows, {{"LOCALAPPDATA", "E:\\Local"}}), "",
       "E:\\Local/Dovrel/startup.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.data_dir.empty()) {
      EXPECT_THROW(core::paths::data_dir(c.facts), std::runtime_error);
    } else {
      EXPECT_EQ(core::paths::data_dir(c.facts).string(), c.data_dir);
    }
    // Checked for rows without a home too: LOCALAPPDATA alone is enough to place the Windows log,
    // so a failing data_dir must not stop it.
    EXPECT_EQ(core::paths::diag_log_path(c.facts).string(), c.log);
  }
}

TEST(Paths, NoHomeAnywhereFails) {
  // No account entry is passed here, so an unset HOME leaves nothing to fall back on.
  EXPECT_THROW(core::paths::data_dir(host(OsFamily::kLinux, {})), std::runtime_error);
  EXPECT_THROW(core::paths::diag_log_path(host(OsFamily::kLinux, {{"HOME", ""}})),
               std::runtime_error);
  // Without LOCALAPPDATA the Windows log needs the home as well, and an empty USERPROFILE does not
  // supply one.
  EXPECT_THROW(core::paths::diag_log_path(host(OsFamily::kWindows, {{"USERPROFILE", ""}})),
               std::runtime_error);
}

TEST(Paths, FollowsTheLiveEnvironmentAndCreatesNothing) {
  korvo_test::TempDir first, second;
  {
    // The block ends this override before the next one starts. The same calls must then follow the
    // new HOME, so no folder may be remembered between calls.
    korvo_test::ScopedEnv home("HOME", first.path().string());
    EXPECT_EQ(core::paths::data_dir(), first.path() / ".dovrel");
    EXPECT_EQ(core::paths::diag_log_path(), first.path() / ".dovrel" / "startup.log");
  }
  korvo_test::ScopedEnv home("HOME", second.path().string());
  EXPECT_EQ(core::paths::data_dir(), second.path() / ".dovrel");
  // Asking for a path must not create it; making the folder is left to whoever writes there.
  EXPECT_FALSE(std::filesystem::exists(first.path() / ".dovrel"));
  EXPECT_FALSE(std::filesystem::exists(second.path() / ".dovrel"));
}

}  // namespace
