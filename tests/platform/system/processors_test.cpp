// The processor facts that the uploads' load gate and the page's core count
// read: the fall-back order of the core count, the physical cores of a sysfs
// tree, and this machine's load.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/system/system.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "testing/platform/system/recorded_system.h"

namespace {

TEST(CpuCoreCount, FallsBackToLogicalThenFour) {
  platform::system::RecordedSystem sys(platform::OsFamily::kLinux);
  EXPECT_EQ(platform::system::cpu_core_count(sys), 4);
  sys.logical = 8;
  EXPECT_EQ(platform::system::cpu_core_count(sys), 8);
  sys.physical = 6;
  EXPECT_EQ(platform::system::cpu_core_count(sys), 6);
  EXPECT_GE(platform::system::cpu_core_count(), 1);
}

TEST(CpuCoreCount, PhysicalCoresAreDistinctPackageCorePairs) {
  korvo_test::TempDir sysfs;
  const struct {
    const char* cpu;
    const char* package;
    const char* core;
  } cpus[] = {{"cpu0", "0", "0"}, {"cpu1", "0", "0"}, {"cpu2", "0", "1"}, {"cpu3", "1", "0"}};
  for (const auto& c : cpus) {
    korvo_test::write_file(sysfs / c.cpu / "topology/physical_package_id", std::string(c.package) + "\n");
    korvo_test::write_file(sysfs / c.cpu / "topology/core_id", std::string(c.core) + "\n");
  }
  korvo_test::write_file(sysfs / "cpufreq/topology/core_id", "9\n");  // not a cpu folder
  EXPECT_EQ(platform::system::count_physical_cores(sysfs.path().string()), 3);
  EXPECT_EQ(platform::system::count_physical_cores((sysfs / "missing").string()), 0);
}

TEST(CpuLoad, IsTheBusyShareBetweenTwoReadings) {
  const struct {
    const char* what;
    platform::system::CpuTimes first, second;
    double expected;
  } cases[] = {
      {"half busy", {100, 200}, {150, 300}, 50.0},
      {"all busy", {0, 0}, {40, 40}, 100.0},
      {"no time passed", {100, 200}, {150, 200}, 0.0},
      {"busy counter went back", {100, 200}, {90, 300}, 0.0},
      {"busy beyond the total", {0, 100}, {300, 200}, 100.0},
  };
  for (const auto& c : cases) {
    platform::system::RecordedSystem sys(platform::OsFamily::kLinux);
    int reads = 0;
    sys.cpu_source = [&] { return reads++ == 0 ? c.first : c.second; };
    EXPECT_DOUBLE_EQ(platform::system::cpu_load_percent(sys, std::chrono::milliseconds(0)), c.expected) << c.what;
    EXPECT_EQ(reads, 2) << c.what;
  }
}

TEST(CpuLoad, IsAShareOfAllProcessors) {
  const double load = platform::system::cpu_load_percent();
  EXPECT_GE(load, 0.0);
  EXPECT_LE(load, 100.0);
}

}  // namespace
