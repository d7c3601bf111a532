// The Windows system facts as the system (Wine here) reports them: drive
// letters with their kinds and usage, file status with the reparse-point
// attribute, processor time and cores, network byte totals, and child
// processes with captured output and a time-out.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace {

namespace sys = platform::system;
using namespace std::chrono_literals;

const sys::System& host = sys::host();

std::string tool(const char* name) {
  return (platform::process::executable_path().parent_path() / (std::string(name) + ".exe")).string();
}

const sys::Partition* find_drive(const std::vector<sys::Partition>& drives, const std::string& root) {
  for (const auto& p : drives)
    if (p.mountpoint == root) return &p;
  return nullptr;
}

TEST(WindowsDrives, LettersCarryTheirKindsAndUsage) {
  const std::vector<sys::Partition> drives = host.disk_partitions();
  const sys::Partition* c = find_drive(drives, "C:\\");
  ASSERT_NE(c, nullptr) << "the system drive is listed (the drive rules leave it out)";
  EXPECT_EQ(c->device, "C:\\");
  EXPECT_EQ(c->opts, "rw,fixed");
  EXPECT_FALSE(c->fstype.empty());
  for (const auto& p : drives) {
    EXPECT_EQ(p.device.size(), 3u) << p.device;
    EXPECT_EQ(p.device.substr(1), ":\\");
  }

  const sys::DiskUsage usage = host.disk_usage("C:\\");
  EXPECT_GT(usage.total, 0u);
  EXPECT_LE(usage.used, usage.total);
  EXPECT_LE(usage.free, usage.total);
  EXPECT_THROW(host.disk_usage("Q:\\no-such-drive\\"), std::system_error);
}

// scripts/test-windows maps a folder of the build tree as an extra drive letter
// in the Wine prefix and names it in KORVO_WINE_EXTRA_DRIVE.
TEST(WindowsDrives, AFolderMappedAsADriveLetterCounts) {
  const std::optional<std::string> letter = platform::process::env("KORVO_WINE_EXTRA_DRIVE");
  if (!letter) GTEST_SKIP() << "no extra drive mapped (run through scripts/test-windows)";
  const std::string root = *letter + "\\";
  const sys::Partition* extra = find_drive(host.disk_partitions(), root);
  ASSERT_NE(extra, nullptr) << root;
  EXPECT_EQ(extra->opts.find("cdrom"), std::string::npos);
  EXPECT_EQ(extra->opts.find("remote"), std::string::npos);
  EXPECT_GT(host.disk_usage(root).total, 0u);
  std::vector<sys::DirEntry> entries;
  EXPECT_FALSE(host.list_dir(root, entries));

  // Each letter is a volume of its own, named by its GUID path.
  const std::string system_volume = host.file_system_id("C:\\");
  EXPECT_EQ(system_volume.rfind("\\\\?\\Volume{", 0), 0u) << system_volume;
  EXPECT_EQ(host.file_system_id("c:"), system_volume) << "the same volume however the root is spelt";
  EXPECT_NE(host.file_system_id(root), system_volume);
  EXPECT_EQ(host.file_system_id("Q:\\"), "") << "no drive, no name";
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("korvo-system-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "file.bin", std::ios::binary) << "12345";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string at(const char* name) const { return (dir / name).string(); }

  std::filesystem::path dir;
};

TEST_F(WindowsFiles, StatusAndListing) {
  sys::FileStatus file;
  ASSERT_FALSE(host.own_status(at("file.bin"), file));
  EXPECT_EQ(file.type, sys::FileType::kRegular);
  EXPECT_EQ(file.size, 5u);
  ASSERT_TRUE(file.attributes.has_value());
  EXPECT_EQ(*file.attributes & sys::REPARSE_POINT_ATTRIBUTE, 0u);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::llabs(now_ns - file.mtime_ns), 600LL * 1000000000) << "times count from 1970";

  sys::FileStatus folder;
  ASSERT_FALSE(host.status(at("folder"), folder));
  EXPECT_EQ(folder.type, sys::FileType::kDirectory);

  sys::FileStatus missing;
  EXPECT_EQ(host.own_status(at("missing"), missing), std::errc::no_such_file_or_directory);
  EXPECT_EQ(host.status(at("missing"), missing), std::errc::no_such_file_or_directory);

  std::vector<sys::DirEntry> entries;
  ASSERT_FALSE(host.list_dir(dir.string(), entries));
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "file.bin");
  EXPECT_EQ(entries[0].own_type, sys::FileType::kRegular);
  EXPECT_EQ(entries[1].name, "folder");
  EXPECT_EQ(entries[1].own_type, sys::FileType::kDirectory);
  std::vector<sys::DirEntry> none;
  EXPECT_EQ(host.list_dir(at("missing"), none), std::errc::no_such_file_or_directory);
}

// Wine 8 answers CreateSymbolicLinkW with success and makes nothing, so the
// link comes from scripts/test-windows: "link" on the extra drive is a host
// symbolic link to its "folder", which Wine shows as a reparse point.
TEST(WindowsLinks, ALinkIsAReparsePointThatOwnStatusDoesNotFollow) {
  const std::optional<std::string> letter = platform::process::env("KORVO_WINE_EXTRA_DRIVE");
  if (!letter) GTEST_SKIP() << "no extra drive mapped (run through scripts/test-windows)";
  const std::string link = *letter + "\\link";
  const std::string folder = *letter + "\\folder";

  sys::FileStatus own;
  ASSERT_FALSE(host.own_status(link, own));
  ASSERT_TRUE(own.attributes.has_value());
  EXPECT_NE(*own.attributes & sys::REPARSE_POINT_ATTRIBUTE, 0u);
  // Windows tags a symbolic link as one (kSymlink); Wine gives its links no tag,
  // so they show as the folder they are, the attribute still marking them.
  EXPECT_NE(own.type, sys::FileType::kRegular);

  sys::FileStatus plain;
  ASSERT_FALSE(host.own_status(folder, plain));
  EXPECT_EQ(*plain.attributes & sys::REPARSE_POINT_ATTRIBUTE, 0u);
  EXPECT_EQ(plain.type, sys::FileType::kDirectory);

  sys::FileStatus followed;
  ASSERT_FALSE(host.status(link, followed));
  EXPECT_EQ(followed.type, sys::FileType::kDirectory);
  EXPECT_EQ(*followed.attributes & sys::REPARSE_POINT_ATTRIBUTE, 0u) << "status reports the target";

  EXPECT_EQ(host.resolve(link), folder);
  EXPECT_EQ(host.resolve(*letter + "\\link\\..\\folder"), folder);
  EXPECT_EQ(host.resolve(*letter + "\\missing"), std::nullopt);

  std::vector<sys::DirEntry> entries;
  ASSERT_FALSE(host.list_dir(*letter + "\\", entries));
  const auto listed = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.name == "link"; });
  ASSERT_NE(listed, entries.end());
  EXPECT_EQ(listed->own_type, own.type);
}

TEST(WindowsPaths, AbsolutePathsSplitAtTheirAnchor) {
  const sys::AbsPath p = host.absolute("C:/Users\\.\\someone//clips/../x");
  EXPECT_EQ(p.anchor, "C:\\");
  EXPECT_EQ(p.parts, (std::vector<std::string>{"Users", "someone", "x"}))
      << "the system's full-path rule already removes \"..\"";
  EXPECT_EQ(host.join(p), "C:\\Users\\someone\\x");
  const sys::AbsPath unc = host.absolute("\\\\server\\share\\a\\b");
  EXPECT_EQ(unc.anchor, "\\\\server\\share\\");
  EXPECT_EQ(unc.parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(host.same_component("RecentClips", "recentclips"));
}

TEST(WindowsProcessors, LoadOverAFifthOfASecondAndCores) {
  const sys::CpuTimes before = host.cpu_times();
  const auto until = std::chrono::steady_clock::now() + 200ms;
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const sys::CpuTimes after = host.cpu_times();
  ASSERT_GT(after.total, before.total);
  ASSERT_GE(after.busy, before.busy);
  const double load = static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
  EXPECT_GT(load, 0.0) << "this thread was busy all along";
  EXPECT_LE(load, 1.0);

  EXPECT_GE(host.physical_cores(), 1);
  EXPECT_GE(host.logical_cpus(), host.physical_cores());
  // The machine's processors as the system counts them, not the ones this
  // process may run on (std::thread::hardware_concurrency), which an affinity
  // mask narrows.
  SYSTEM_INFO machine{};
  ::GetSystemInfo(&machine);
  EXPECT_EQ(host.logical_cpus(), static_cast<int>(machine.dwNumberOfProcessors));
}

TEST(WindowsNetwork, TotalsGrowWithLoopbackTraffic) {
  const sys::NetTotals first = host.network_totals();
  auto listener = platform::loopback::Listener::bind_ephemeral();
  auto client = platform::loopback::Connection::connect_to(listener.port(), 5s);
  ASSERT_TRUE(client.has_value());
  auto server = listener.accept_next();
  ASSERT_TRUE(server.has_value());
  const std::string payload(256 * 1024, 'n');
  std::thread writer([&] { client->write_all(payload, platform::loopback::Clock::now() + 10s); });
  std::string got;
  while (got.size() < payload.size())
    ASSERT_EQ(server->read_some(got, payload.size(), platform::loopback::Clock::now() + 10s),
              platform::loopback::IoStatus::Ok);
  writer.join();
  const sys::NetTotals second = host.network_totals();
  EXPECT_GE(second.bytes_received, first.bytes_received + payload.size());
  EXPECT_GE(second.bytes_sent, first.bytes_sent + payload.size());
}

TEST(WindowsChildren, ArgumentsReachTheChildWhole) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "quote\"inside", "ends with backslash\\", "\\\\server\\share\\",
      "back\\\\\"slashes", "caf\xC3\xA9 \xF0\x9F\x9A\x97", "%PATH%", "a&b|c<d>e^f"};
  std::vector<std::string> argv = {tool("child_windows_tool")};
  argv.insert(argv.end(), args.begin(), args.end());
  const sys::ProcessOutput out = host.run(argv, 30s);
  ASSERT_TRUE(out.started);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_status, 7);
  std::string expected = std::string("started") + '\0';
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(out.out, expected);
}

TEST(WindowsChildren, AHangingChildIsKilledAfterItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  const sys::ProcessOutput out = host.run({tool("child_windows_tool"), "--hang"}, 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.started);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_status, -1);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
}

TEST(WindowsChildren, AProgramThatIsNotThereDoesNotStart) {
  const sys::ProcessOutput out = host.run({"C:\\no\\such\\program.exe"}, 5s);
  EXPECT_FALSE(out.started);
  EXPECT_FALSE(host.run({}, 5s).started);
  EXPECT_FALSE(host.run({"bad \xFF utf-8"}, 5s).started);
}

}  // namespace
