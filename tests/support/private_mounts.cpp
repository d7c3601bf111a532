#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace korvo_test {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string show_folder_at(const std::filesystem::path& folder, const std::filesystem::path& at) {
  static const std::string entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    // Mounts made from here on propagate nowhere, whatever the machine's
    // root mount shares.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
    return std::string();
  }();
  if (!entered.empty()) return entered;
  const std::filesystem::path parent = at.parent_path();
  if (::mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0) return failure("tmpfs on " + parent.string());
  std::error_code ec;
  std::filesystem::create_directory(at, ec);
  if (ec) return "cannot make " + at.string() + ": " + ec.message();
  if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failure("binding " + folder.string() + " at " + at.string());
  }
  return "";
}

}  // namespace korvo_test
