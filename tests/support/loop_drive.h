// Real drives for tests: an ext4 image mounted through a loop device, a tmpfs
// mount and a bind mount, each removed again with its object (also when the
// test fails).
//
// Every mount is made in the test process's private mounts
// (support/private_mounts.h, entered by the first mount when the program has
// not entered them already): a drive at a fixed place such as /media/<user>/CAR
// is seen by this process and the processes it starts alone, so test runs on
// one machine never meet there, and /media and /mnt hold nothing but the test's
// own drives.
//
// Mounting needs root and loop devices; where the machine refuses, `mount`
// answers null and says why, and the test reports itself skipped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace korvo_test {

class LoopDrive {
 public:
  // Makes an ext4 image of `megabytes` MiB in a temporary folder and mounts it
  // at `mount_point` (created with its parents). Null with `refusal` set when
  // the machine does not allow it.
  static std::unique_ptr<LoopDrive> mount(const std::filesystem::path& mount_point, int megabytes,
                                          std::string& refusal);
  // A tmpfs of `megabytes` MiB at `mount_point`, for tests that memory file
  // systems are no drives, or that a small file system fills up.
  static std::unique_ptr<LoopDrive> mount_tmpfs(const std::filesystem::path& mount_point,
                                                std::string& refusal, int megabytes = 1);
  // The folder `source` bound at `mount_point` as well (a bind mount): one file
  // system seen at a second place. Destroy it before the drive it shows.
  static std::unique_ptr<LoopDrive> mount_bind(const std::filesystem::path& source,
                                               const std::filesystem::path& mount_point,
                                               std::string& refusal);
  ~LoopDrive();
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;

  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  LoopDrive() = default;
  // Makes `mount_point` with the folders above it and mounts there with
  // mount(2); null with `refusal` saying why when the machine does not allow it.
  static std::unique_ptr<LoopDrive> mount_call(const char* what, const char* source,
                                               const std::filesystem::path& mount_point, const char* type,
                                               unsigned long flags, const char* data, std::string& refusal);

  std::filesystem::path mount_point_;
  std::filesystem::path image_dir_;
  std::filesystem::path created_;  // the first folder this object created, removed at the end
};

// The name of the user running the tests (for /media/<user>/...).
std::string user_name();

}  // namespace korvo_test
