#include "support/private_mounts.h"

#include <mntent.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace korvo_test {

namespace {

// The folders where the drive rules look for drives.
const char* const DRIVE_FOLDERS[] = {"/media", "/mnt"};

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool at_or_under(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Every mount of this namespace at or under one of the drive folders, in the
// table's order (a mount after the one it sits on).
std::vector<std::string> drive_folder_mounts() {
  std::vector<std::string> found;
  FILE* table = ::setmntent("/proc/self/mounts", "r");
  if (table == nullptr) return found;
  while (const mntent* entry = ::getmntent(table)) {
    for (const char* folder : DRIVE_FOLDERS)
      if (at_or_under(entry->mnt_dir, folder)) found.push_back(entry->mnt_dir);
  }
  ::endmntent(table);
  return found;
}

std::string enter() {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  // Mounts made from here on propagate nowhere, whatever the machine's root
  // mount shares, and none made elsewhere later shows here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
  // The machine's drives (and another test run's) leave this namespace's table,
  // not only its view: the drive rules read the table.
  const std::vector<std::string> inherited = drive_folder_mounts();
  for (auto it = inherited.rbegin(); it != inherited.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  for (const char* folder : DRIVE_FOLDERS) {
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) return std::string("cannot make ") + folder + ": " + ec.message();
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) return failure(std::string("tmpfs on ") + folder);
  }
  return "";
}

}  // namespace

std::string enter_private_mounts() {
  static const std::string entered = enter();
  return entered;
}

std::string show_folder_at(const fs::path& folder, const fs::path& at) {
  if (const std::string refused = enter_private_mounts(); !refused.empty()) return refused;
  const fs::path parent = at.parent_path();
  if (::mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) return failure("tmpfs on " + parent.string());
  std::error_code ec;
  fs::create_directory(at, ec);
  if (ec) return "cannot make " + at.string() + ": " + ec.message();
  if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure("binding " + folder.string() + " at " + at.string());
  }
  return "";
}

}  // namespace korvo_test
