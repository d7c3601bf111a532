// The car's USB drive for tests: an ext4 image labelled CAR mounted through a
// loop device at /media/<user>/CAR, where the drive rules look for it, in this
// process's private mounts (support/private_mounts.h: no other test run sees
// it, and it sees no other run's drive), with the car's clip folder.
//
// Mounting needs root and loop devices; where the machine refuses, `mount`
// answers null and says why, and the test reports itself skipped:
//   std::string refusal;
//   const auto car = korvo_test::CarDrive::mount(64, refusal);
//   if (!car) GTEST_SKIP() << refusal;
//   car->write_minute("2024-01-05_13-04-05", {"front", "back"});
//
// Thread-safety: one thread at a time; the first mount of a process enters its
// private mounts, under that header's rule.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/loop_drive.h"

namespace korvo_test {

class CarDrive {
 public:
  // A fresh drive of `megabytes` MiB at /media/<user>/CAR; null with `refusal`
  // set when the machine does not allow it.
  static std::unique_ptr<CarDrive> mount(int megabytes, std::string& refusal);

  // /media/<user>/CAR
  const std::filesystem::path& root() const { return drive_->mount_point(); }
  // The folder the car records into: TeslaCam/RecentClips on the drive.
  std::filesystem::path recent_clips() const { return root() / "TeslaCam" / "RecentClips"; }

  // Writes minute `stem`'s clip of each of `cameras` into the recent clips, as
  // the car writes them: camera i's clip holds 150 frames with telemetry, frame
  // k showing moment k + i. Returns the clips' paths in the cameras' order.
  std::vector<std::filesystem::path> write_minute(const std::string& stem,
                                                  const std::vector<std::string>& cameras) const;

 private:
  explicit CarDrive(std::unique_ptr<LoopDrive> drive) : drive_(std::move(drive)) {}

  std::unique_ptr<LoopDrive> drive_;
};

}  // namespace korvo_test
