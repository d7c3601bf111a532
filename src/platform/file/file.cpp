// What platform/file/file.h serves through the standard library's calls on
// every system: folders, renames, removal of whole trees and permissions. std::filesystem reaches the
// system's own calls (the wide ones on Windows) and reports their errors.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/file/file.h"

namespace platform::file {

bool create_folder(const std::filesystem::path& path) { return std::filesystem::create_directory(path); }

bool create_folder(const std::filesystem::path& path, std::error_code& error) noexcept {
  return std::filesystem::create_directory(path, error);
}

bool create_folders(const std::filesystem::path& path) { return std::filesystem::create_directories(path); }

bool create_folders(const std::filesystem::path& path, std::error_code& error) noexcept {
  return std::filesystem::create_directories(path, error);
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::rename(from, to);
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) noexcept {
  std::filesystem::rename(from, to, error);
}

std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error) noexcept {
  return std::filesystem::remove_all(path, error);
}

void set_permissions(const std::filesystem::path& path, std::filesystem::perms mode,
                     std::error_code& error) noexcept {
  std::filesystem::permissions(path, mode, error);
}

}  // namespace platform::file
