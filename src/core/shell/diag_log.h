// The diagnostic log's one writer: "startup.log" at core::paths::diag_log_path,
// the file a user sends to support. Every line of every writer (the start-up
// sequence, the sign-in callbacks, the updater) is stamped, formed and appended
// here.
//
// A line: local time stamp (ISO 8601 to whole seconds, no zone, e.g.
// 2025-03-01T14:05:09), two blanks, the message, the platform's line end (CR LF
// on Windows, LF elsewhere). A line break inside the message (LF, CR LF or a
// lone CR) is written as the line end too, so its continuation lines carry no
// stamp. Bytes that are not UTF-8 are written as U+FFFD: the file stays UTF-8
// text. The file is only appended to, except by `rewrite`.
//
// Anything but a regular file at the log's path (a pipe, a device, a folder) is
// refused without waiting: the line is lost and the writer goes on.
//
// Thread-safety: every function may be called from any thread. No lock is
// taken between writers, in the process or across processes: each line is its
// own open for appending, one write of the whole line, and close, so lines of
// concurrent writers never interleave.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/shell/fileio.h"

namespace core::diag_log {

// Which permissions a writer looks after.
enum class Permissions {
  // Append only: the folder is created with the system's default permissions
  // when missing, and nothing that exists changes (the tagged writers).
  kKeep,
  // The start-up writer's rule: outside Windows the log's folder is set to 0700
  // before the line, and the file to 0600 after it.
  kOwnerOnly,
};

// The log's path after creating its folder with every missing parent; with
// Permissions::kOwnerOnly the folder is then set to 0700 outside Windows (a
// failure of that step alone is ignored). Throws std::filesystem::filesystem_error
// when the folder cannot be made and std::runtime_error when there is no home.
std::filesystem::path prepared_path(Permissions permissions);

// Appends one line holding `message` as given (callers redact first). A missing
// log is created 0600 (less the umask). Never throws; false when the line was
// lost (no folder, no access, a full disk, not a regular file); the 0600 step of
// Permissions::kOwnerOnly runs only after a written line, and its own failure
// is ignored.
bool append_line(std::string_view message, Permissions permissions) noexcept;

// The tagged writers' line (the sign-in callbacks' "[oauth_bridge] ", the
// updater's "[updater] "): redacts `message`, prints `tag`, the redacted text and
// a line feed to standard output, and appends `tag` and the redacted text as one
// line with Permissions::kKeep. Never throws; false when the line did not reach
// the log.
bool write_tagged(std::string_view tag, std::string_view message) noexcept;

// Replaces the whole log at `path` with `text`, every line break written as the
// platform's line end, through a temporary file beside it, so that a failed
// write never loses the log; then sets it to 0600 (a failure of that step alone
// is ignored). Throws std::filesystem::filesystem_error when it cannot be replaced.
void rewrite(const std::filesystem::path& path, std::string_view text);

// Whether the log at `path` is UTF-8 text that redaction leaves as it is, its
// line breaks (CR LF, CR, LF) read as line feeds: the start-up's test of a log
// that needs no rewrite. The file is read and checked piece by piece, so a large
// log never needs a copy of itself in memory. False also when the file cannot
// be opened or read; the caller then reads it whole to decide.
bool is_redacted(const std::filesystem::path& path) noexcept;

namespace internal {

// is_redacted with reads of `read_bytes` (at least 1) at a time.
bool is_redacted(const std::filesystem::path& path, std::size_t read_bytes) noexcept;

// "YYYY-MM-DDTHH:MM:SS" in local time; the fraction of the second is dropped.
std::string local_stamp(std::time_t when);

// The bytes of one log line: stamp, two blanks, message (line breaks and the end
// as `end`, invalid UTF-8 repaired).
std::string format_line(std::string_view stamp, std::string_view message, core::fileio::LineEnd end);

}  // namespace internal

}  // namespace core::diag_log
