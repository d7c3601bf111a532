#include "support/loop_drive.h"

#include <fcntl.h>
#include <mntent.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/system/system.h"
#include "support/private_mounts.h"

namespace fs = std::filesystem;

namespace korvo_test {

namespace {

bool is_mounted(const fs::path& where) {
  FILE* f = ::setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return false;
  bool found = false;
  while (struct mntent* e = ::getmntent(f))
    if (where == e->mnt_dir) found = true;
  ::endmntent(f);
  return found;
}

bool run(const std::vector<std::string>& argv) {
  const auto r = platform::system::run_process(argv, std::chrono::seconds(60));
  return r.started && !r.timed_out && r.exit_status == 0;
}

// The first folder on the way to `path` that does not exist yet.
fs::path first_missing(const fs::path& path) {
  fs::path walk;
  for (const auto& part : path) {
    walk /= part;
    if (!fs::exists(walk)) return walk;
  }
  return {};
}

}  // namespace

std::string user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "user";
}

std::unique_ptr<LoopDrive> LoopDrive::mount(const fs::path& mount_point, int megabytes, std::string& refusal) {
  if (::geteuid() != 0) {
    refusal = "mounting a loop drive needs root";
    return nullptr;
  }
  if (!fs::exists("/dev/loop-control")) {
    refusal = "this machine has no loop devices";
    return nullptr;
  }
  refusal = enter_private_mounts();
  if (!refusal.empty()) return nullptr;

  std::unique_ptr<LoopDrive> drive(new LoopDrive());
  std::string tmpl = (fs::temp_directory_path() / "korvo-loop-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    refusal = "cannot make a folder for the image";
    return nullptr;
  }
  drive->image_dir_ = tmpl;
  const fs::path image = drive->image_dir_ / "car.img";
  {
    std::error_code ec;
    fs::resize_file(image, 0, ec);
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) != 0) {
      if (fd >= 0) ::close(fd);
      refusal = "cannot make the image file";
      return nullptr;
    }
    ::close(fd);
  }
  if (!run({"mkfs.ext4", "-q", "-F", "-L", "CAR", image.string()})) {
    refusal = "mkfs.ext4 is missing or failed";
    return nullptr;
  }
  drive->created_ = first_missing(mount_point);
  fs::create_directories(mount_point);
  drive->mount_point_ = mount_point;
  if (!run({"mount", "-t", "ext4", "-o", "loop", image.string(), mount_point.string()})) {
    refusal = "the machine refused to mount a loop device";
    return nullptr;  // the destructor removes what was made
  }
  return drive;
}

std::unique_ptr<LoopDrive> LoopDrive::mount_tmpfs(const fs::path& mount_point, std::string& refusal,
                                                  int megabytes) {
  const std::string size = "size=" + std::to_string(megabytes) + "m";
  return mount_call("a tmpfs", "tmpfs", mount_point, "tmpfs", 0, size.c_str(), refusal);
}

std::unique_ptr<LoopDrive> LoopDrive::mount_bind(const fs::path& source, const fs::path& mount_point,
                                                 std::string& refusal) {
  return mount_call("a bind mount", source.c_str(), mount_point, nullptr, MS_BIND, nullptr, refusal);
}

std::unique_ptr<LoopDrive> LoopDrive::mount_call(const char* what, const char* source, const fs::path& mount_point,
                                                 const char* type, unsigned long flags, const char* data,
                                                 std::string& refusal) {
  if (::geteuid() != 0) {
    refusal = std::string("mounting ") + what + " needs root";
    return nullptr;
  }
  refusal = enter_private_mounts();
  if (!refusal.empty()) return nullptr;
  std::unique_ptr<LoopDrive> drive(new LoopDrive());
  drive->created_ = first_missing(mount_point);
  fs::create_directories(mount_point);
  drive->mount_point_ = mount_point;
  if (::mount(source, mount_point.c_str(), type, flags, data) != 0) {
    refusal = std::string("the machine refused to mount ") + what;
    return nullptr;  // the destructor removes what was made
  }
  return drive;
}

LoopDrive::~LoopDrive() {
  if (!mount_point_.empty() && is_mounted(mount_point_)) {
    // "mount -o loop" marks the device to detach itself once unmounted.
    if (::umount(mount_point_.c_str()) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  std::error_code ec;
  if (!created_.empty()) fs::remove_all(created_, ec);
  if (!image_dir_.empty()) fs::remove_all(image_dir_, ec);
}

}  // namespace korvo_test
