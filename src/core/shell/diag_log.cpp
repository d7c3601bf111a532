#include "core/shell/diag_log.h"

#include <cstdio>
#include <optional>
#include <system_error>

#include "base/logsafe.h"
#include "core/shell/paths.h"
#include "base/utf8.h"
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

namespace {

// The bytes read at a time by is_redacted.
constexpr std::size_t READ_BYTES = std::size_t{1} << 20;

// Where the last piece of `text` that can be checked on its own ends: right
// after a line feed whose next byte is ASCII, no white space, no colon and no
// quote; 0 when there is no such place. No match of either redaction pattern
// runs past there: a URL value stops at white space, a quoted value at a line
// feed, and the white space around a quoted name's colon runs on to that
// colon or to the value's quote. The line feed before the place stands where
// the text's start would (no word character), and a line break or a UTF-8
// sequence never straddles it.
std::size_t last_piece_end(std::string_view text) {
  const auto safe_start = [](unsigned char c) {
    return c < 0x80 && !(c >= '\t' && c <= '\r') && !(c >= 0x1c && c <= 0x20) && c != ':' && c != '\'' &&
           c != '"';
  };
  for (std::size_t end = text.size(); end >= 2;) {
    const std::size_t feed = text.rfind('\n', end - 2);
    if (feed == std::string_view::npos) return 0;
    if (safe_start(static_cast<unsigned char>(text[feed + 1]))) return feed + 1;
    end = feed + 1;
  }
  return 0;
}

// Whether redaction leaves `piece` as it is (read as the start-up reads the log).
bool piece_is_redacted(std::string_view piece) {
  if (!core::utf8::is_valid(piece)) return false;
  if (piece.find('\r') == std::string_view::npos)
    return core::logsafe::internal::is_redacted(piece).value_or(false);
  const std::string text = core::fileio::with_line_ends(piece, core::fileio::LineEnd::kLf);
  return core::logsafe::internal::is_redacted(text).value_or(false);
}

}  // namespace

bool is_redacted(const fs::path& path) noexcept { return internal::is_redacted(path, READ_BYTES); }

bool internal::is_redacted(const fs::path& path, std::size_t read_bytes) noexcept {
  try {
    platform::file::OpenError error;
    platform::file::InputFile file =
        platform::file::InputFile::open(path, platform::file::FinalLink::kFollow, error);
    if (!file.is_open()) return false;
    std::string pending;  // read and not yet checked
    std::uint64_t offset = 0;
    for (;;) {
      const std::size_t held = pending.size();
      pending.resize(held + read_bytes);
      std::error_code read_error;
      const std::size_t n = file.read_at(offset, pending.data() + held, read_bytes, read_error);
      if (read_error) return false;
      pending.resize(held + n);
      offset += n;
      const std::size_t end = n == 0 ? pending.size() : last_piece_end(pending);
      if (!piece_is_redacted(std::string_view(pending).substr(0, end))) return false;
      if (n == 0) return true;
      pending.erase(0, end);
    }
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
