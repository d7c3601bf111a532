// The drive rules on Windows, against the drives as the system (Wine here)
// reports them: scripts/test-windows maps a folder of the build tree as an
// extra drive letter (named in KORVO_WINE_EXTRA_DRIVE) holding "folder", a
// host symbolic link "link" to it (a reparse point as Wine shows it) and
// "linked-card", whose TeslaCam is such a link to a folder with RecentClips.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/drives.h"
#include "base/utf8.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace {

namespace fs = std::filesystem;
namespace drives = core::storage::drives;
using drives::Json;
using drives::Require;

// The extra drive's root ("K:\"); the test is skipped without one.
std::optional<std::string> extra_root() {
  const std::optional<std::string> letter = platform::process::env("KORVO_WINE_EXTRA_DRIVE");
  if (!letter) return std::nullopt;
  return *letter + "\\";
}

#define REQUIRE_EXTRA_DRIVE(root)                                                          \
  const std::optional<std::string> root##_or = extra_root();                               \
  if (!root##_or) GTEST_SKIP() << "no extra drive mapped (run through scripts/test-windows)"; \
  const std::string root = *root##_or

// Sets an environment variable for one scope (the C runtime's _wputenv_s sets
// the process's block too, which the platform layer reads); an empty value
// removes it, as the C runtime does.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) old_ = old;
    _wputenv_s(name, value);
  }
  ~ScopedEnv() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

const Json* record_at(const Json& records, const std::string& path) {
  for (const Json& r : records)
    if (r["path"] == path) return &r;
  return nullptr;
}

TEST(WindowsDriveRules, EveryLetterButTheSystemDrivesIsACarDrive) {
  REQUIRE_EXTRA_DRIVE(root);
  const Json records = drives::get_drives();
  const Json* extra = record_at(records, root);
  ASSERT_NE(extra, nullptr) << records.dump();
  EXPECT_EQ(record_at(records, "C:\\"), nullptr) << "the system drive is left out";

  std::vector<std::string> keys;
  for (const auto& [key, value] : extra->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "device", "total", "used", "free", "percent"}));
  EXPECT_EQ((*extra)["name"], root) << "a mount point without \"/\" is its own name";
  EXPECT_EQ((*extra)["device"], root);
  // The folder behind the letter lives on a disk that other programs write to:
  // its total is fixed, its use is not.
  const platform::system::DiskUsage usage = platform::system::host().disk_usage(root);
  EXPECT_EQ((*extra)["total"], drives::fmt_size(usage.total));
  for (const char* key : {"used", "free"}) {
    const std::string text = (*extra)[key];
    EXPECT_TRUE(text.ends_with(" B") || text.ends_with("KB") || text.ends_with("MB") || text.ends_with("GB") ||
                text.ends_with("TB"))
        << key << ": " << text;
  }
  ASSERT_TRUE((*extra)["percent"].is_number_float());
  EXPECT_GE((*extra)["percent"].get<double>(), 0.0);
  EXPECT_LE((*extra)["percent"].get<double>(), 100.0);

  const drives::Roots roots = drives::external_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), root), roots.end());
  EXPECT_EQ(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
  EXPECT_EQ(roots.size(), records.size());
}

TEST(WindowsDriveRules, TheSystemDriveIsTheOneSystemDriveNames) {
  REQUIRE_EXTRA_DRIVE(root);
  {
    const ScopedEnv moved(L"SystemDrive", core::utf8::to_path(root.substr(0, 2)).wstring().c_str());
    const Json records = drives::get_drives();
    EXPECT_EQ(record_at(records, root), nullptr) << records.dump();
    EXPECT_NE(record_at(records, "C:\\"), nullptr) << records.dump();
  }
  {
    const ScopedEnv lower(L"SystemDrive", L"c:");
    EXPECT_EQ(record_at(drives::get_drives(), "C:\\"), nullptr) << "letters compare upper-cased";
  }
  {
    const ScopedEnv unset(L"SystemDrive", L"");
    const Json records = drives::get_drives();
    EXPECT_EQ(record_at(records, "C:\\"), nullptr) << "without the variable the system drive is C:";
    EXPECT_NE(record_at(records, root), nullptr);
  }
}

TEST(WindowsSafePaths, AReparsePointBelowTheDriveIsRefused) {
  REQUIRE_EXTRA_DRIVE(root);
  const drives::Roots roots = drives::external_roots();
  const std::string letter = root.substr(0, 2);
  const struct {
    std::string path;
    Require require;
    std::optional<std::string> admitted;
  } cases[] = {
      {root, Require::kAnything, root},
      {root, Require::kRegularFile, std::nullopt},
      {letter + "\\folder", Require::kAnything, letter + "\\folder"},
      // Other letter case and "/" separators: the resolved form answers.
      {std::string(1, static_cast<char>(letter[0] + ('a' - 'A'))) + ":/FOLDER/", Require::kAnything,
       letter + "\\folder"},
      {letter + "\\link", Require::kAnything, std::nullopt},
      {letter + "\\link\\", Require::kAnything, std::nullopt},
      {letter + "\\folder\\..\\link", Require::kAnything, std::nullopt},
      {letter + "\\linked-card\\TeslaCam\\RecentClips", Require::kAnything, std::nullopt},
      {letter + "\\linked-card\\real\\RecentClips", Require::kAnything, letter + "\\linked-card\\real\\RecentClips"},
      {letter + "\\missing", Require::kAnything, std::nullopt},
      {"C:\\windows", Require::kAnything, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drives::safe_external_path(c.path, roots, c.require), c.admitted) << c.path;
  EXPECT_TRUE(drives::_is_link_like(letter + "\\link"));
  EXPECT_FALSE(drives::_is_link_like(letter + "\\folder"));
  EXPECT_TRUE(drives::_is_link_like(letter + "\\missing")) << "an unreadable status counts as a link";

  const Json top = drives::list_files(root, roots);
  auto listed = [&top](const char* name) {
    return std::any_of(top.begin(), top.end(), [name](const Json& item) { return item["name"] == name; });
  };
  EXPECT_TRUE(listed("folder"));
  EXPECT_FALSE(listed("link")) << "link-like entries are left out";
  EXPECT_TRUE(drives::list_files(letter + "\\link", roots).empty());
}

// A folder of the test's own on the extra drive.
class WindowsCard : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> root_or = extra_root();
    if (!root_or) GTEST_SKIP() << "no extra drive mapped (run through scripts/test-windows)";
    root = *root_or;
    roots = drives::external_roots();
    dir = root + "drives-" + std::to_string(::GetCurrentProcessId()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(path(dir));
    fs::create_directories(path(dir));
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(path(dir), ignored);
  }
  static fs::path path(const std::string& text) { return core::utf8::to_path(text); }
  void folder(const std::string& below) { fs::create_directories(path(dir + "\\" + below)); }
  void file(const std::string& below, const std::string& content = "") {
    const fs::path at = path(dir + "\\" + below);
    fs::create_directories(at.parent_path());
    std::ofstream out(at, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << below;
  }

  std::string root;
  drives::Roots roots;
  std::string dir;
};

TEST_F(WindowsCard, StructureCheckAndReadability) {
  folder("upper\\TESLACAM\\recentclips");
  folder("empty");
  folder("plain\\TeslaCam\\RecentClips");
  file("plain\\TeslaCam\\RecentClips\\clip.mp4", "x");
  file("filecam\\TeslaCam");
  folder("norecent\\TeslaCam\\SavedClips");
  file("recentfile\\TeslaCam\\RecentClips");
  const std::string letter = root.substr(0, 2);
  const struct {
    std::string path;
    bool ok;
    const char* reason;
  } cases[] = {
      {dir + "\\upper", true, nullptr},
      {dir + "\\plain", true, nullptr},
      {dir + "\\empty", false, "no_teslacam"},
      {dir + "\\filecam", false, "no_teslacam"},
      {dir + "\\norecent", false, "no_recentclips"},
      {dir + "\\recentfile", false, "no_recentclips"},
      {dir + "\\missing", false, "unreadable"},
      {dir + "\\filecam\\TeslaCam", false, "unreadable"},
      {"C:\\windows", false, "unreadable"},
  };
  for (const auto& c : cases) {
    const Json r = drives::check_tesla_structure(c.path, roots);
    EXPECT_EQ(r["ok"], c.ok) << c.path;
    EXPECT_EQ(r["reason"], c.reason == nullptr ? Json(nullptr) : Json(c.reason)) << c.path;
  }
  // A TeslaCam that is a symbolic link to a folder: Windows tags it as one
  // (its own type a link), so it is no TeslaCam folder. Wine shows a host link
  // as a folder with the reparse-point attribute and no tag: by its own type a
  // folder, as a junction is on Windows. Either way nothing below it is ever
  // admitted, so no clip is read through it.
  platform::system::FileStatus own;
  ASSERT_FALSE(platform::system::host().own_status(letter + "\\linked-card\\TeslaCam", own));
  const Json linked = drives::check_tesla_structure(letter + "\\linked-card", roots);
  if (own.type == platform::system::FileType::kSymlink)
    EXPECT_EQ(linked["reason"], "no_teslacam");
  else
    EXPECT_EQ(linked["ok"], true) << "Wine: a folder by its own type";

  EXPECT_TRUE(drives::is_drive_readable(dir + "\\empty", roots));
  EXPECT_TRUE(drives::is_drive_readable(root, roots));
  EXPECT_FALSE(drives::is_drive_readable(dir + "\\filecam\\TeslaCam", roots));
  EXPECT_FALSE(drives::is_drive_readable(letter + "\\link", roots));
  EXPECT_FALSE(drives::is_drive_readable("C:\\windows", roots));
}

TEST_F(WindowsCard, ListingsSortHideAndNameTypesWithTheSystemsCaseTables) {
  folder("beta");
  folder("Alpha");
  file("Zeta.mp4", "12345");
  file("alpha.txt");
  file(".hidden");
  file("clip.\xC3\xA9t\xC3\xA9", "x");   // "clip.été"
  file("README");
  file("archive.tar.gz");
  folder("beta\\sub");
  file("beta\\sub\\c.mp4");
  file("beta\\B.mp4");
  file("beta\\a.mp4");

  const Json items = drives::list_files(dir, roots);
  std::vector<std::string> names, types;
  for (const Json& item : items) {
    names.push_back(item["name"].get<std::string>());
    types.push_back(item["type"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "alpha.txt", "archive.tar.gz", "clip.\xC3\xA9t\xC3\xA9",
                                             "README", "Zeta.mp4"}));
  EXPECT_EQ(types, (std::vector<std::string>{"Folder", "Folder", "TXT File", "GZ File", "\xC3\x89T\xC3\x89 File",
                                             "File", "MP4 File"}));
  const Json& zeta = items[6];
  EXPECT_EQ(zeta["path"], dir + "\\Zeta.mp4");
  EXPECT_EQ(zeta["size"], "5.0 B");
  EXPECT_EQ(zeta["size_bytes"], 5);
  EXPECT_EQ(zeta["modified"].get<std::string>().size(), std::string("2026-01-31  23:59").size());

  std::vector<std::string> all;
  for (const Json& item : drives::list_all_files(dir, roots)) all.push_back(item["path"].get<std::string>());
  EXPECT_EQ(all, (std::vector<std::string>{dir + "\\README", dir + "\\Zeta.mp4", dir + "\\alpha.txt",
                                           dir + "\\archive.tar.gz", dir + "\\clip.\xC3\xA9t\xC3\xA9",
                                           dir + "\\beta\\B.mp4", dir + "\\beta\\a.mp4",
                                           dir + "\\beta\\sub\\c.mp4"}));
}

// The modification time in the machine's local time, by the C runtime's time
// zone: TZ, read again by _tzset.
TEST_F(WindowsCard, ModifiedIsLocalTime) {
  file("clip.mp4", "x");
  // 2024-02-29 22:45:59 UTC as a file time (100 ns steps since 1601).
  const unsigned long long ticks = (1709246759ULL + 11644473600ULL) * 10000000ULL;
  const FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(path(dir + "\\clip.mp4").c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &when));
  ::CloseHandle(h);
  const struct {
    const wchar_t* tz;
    const char* text;
  } zones[] = {{L"UTC0", "2024-02-29  22:45"}, {L"KST-9", "2024-03-01  07:45"}, {L"EST5", "2024-02-29  17:45"}};
  for (const auto& z : zones) {
    const ScopedEnv tz(L"TZ", z.tz);
    _tzset();
    const Json items = drives::list_files(dir, roots);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["modified"], z.text);
  }
  _tzset();
  // Before 1970 the Windows C runtime has no local time: the text is empty.
  EXPECT_EQ(drives::internal::local_time_text(-1, "%Y-%m-%d  %H:%M"), "");
}

}  // namespace
