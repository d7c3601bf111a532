#include "core/diag_log.h"

#include <cstdio>
#include <system_error>

#include "core/logsafe.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "platform/file/file.h"
#include "platform/local_time/local_time.h"
#include "platform/os.h"

namespace core::diag_log {
namespace internal {

std::string local_stamp(std::time_t when) {
  const std::optional<std::tm> local = platform::local_time::of(when);
  if (!local) return "0000-00-00T00:00:00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local->tm_year + 1900, local->tm_mon + 1,
                local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec);
  return buf;
}

std::string format_line(std::string_view stamp, std::string_view message, core::fileio::LineEnd end) {
  std::string line(stamp);
  line.append("  ");
  line.append(core::fileio::with_line_ends(core::utf8::repaired(message), end));
  line.append(end == core::fileio::LineEnd::kCrLf ? "\r\n" : "\n");
  return line;
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;

constexpr fs::perms OWNER_ONLY_FILE = fs::perms::owner_read | fs::perms::owner_write;

// Sets the permissions of what `path` names (links followed); a failure is ignored.
void set_permissions(const fs::path& path, fs::perms perms) noexcept {
  std::error_code ignored;
  platform::file::set_permissions(path, perms, ignored);
}

}  // namespace

fs::path prepared_path(Permissions permissions) {
  const fs::path path = core::paths::diag_log_path();
  const fs::path folder = path.parent_path();
  platform::file::create_folders(folder);
  // Windows keeps the folder's permissions as it was created with them.
  if (permissions == Permissions::kOwnerOnly && platform::current_os() != platform::OsFamily::kWindows)
    set_permissions(folder, fs::perms::owner_all);
  return path;
}

bool append_line(std::string_view message, Permissions permissions) noexcept {
  try {
    const std::string line = internal::format_line(internal::local_stamp(std::time(nullptr)), message,
                                                   core::fileio::platform_line_end());
    const fs::path path = prepared_path(permissions);
    if (platform::file::append_once(path, line, OWNER_ONLY_FILE)) return false;
    if (permissions == Permissions::kOwnerOnly) set_permissions(path, OWNER_ONLY_FILE);
    return true;
  } catch (...) {
    return false;
  }
}

bool write_tagged(std::string_view tag, std::string_view message) noexcept {
  try {
    std::string line(tag);
    line += core::logsafe::redact(message);
    const std::string printed = line + "\n";
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
    return append_line(line, Permissions::kKeep);
  } catch (...) {
    return false;
  }
}

void rewrite(const fs::path& path, std::string_view text) {
  core::fileio::replace_atomically(path, core::fileio::with_line_ends(text, core::fileio::platform_line_end()),
                                   0600);
  set_permissions(path, OWNER_ONLY_FILE);
}

}  // namespace core::diag_log
