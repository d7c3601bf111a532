// The start-up sequence's own helpers that other modules share: the writer of the
// diagnostic log and the copier of the web-view host's log records.
//
// The log's line: local time stamp (ISO 8601 to whole seconds, no zone, e.g.
// 2025-03-01T14:05:09), two blanks, the message, the platform's line end (CR LF on
// Windows, LF elsewhere). A line break inside the message (LF, CR LF or a lone CR)
// is written as the line end too, so its continuation lines carry no stamp. Bytes
// that are not UTF-8 are written as U+FFFD: the file stays UTF-8 text.
//
// Thread-safety: every function may be called from any thread; no lock is taken
// between writers (each line is one open, one write, one close), also across
// processes.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/fileio.h"
#include "platform/webview/logger.h"

namespace startup {

// The tag in front of every copied web-view host record.
inline constexpr std::string_view HOST_LOG_TAG = "[webview] ";

// Appends one line to the diagnostic log: local time stamp (ISO 8601 to whole
// seconds, no zone), two blanks, `message` as given (callers redact first), the
// platform's line end; line breaks inside the message become line ends too.
// Creates the log's folder (with its parents, default permissions) when missing
// and a missing log file as 0600; changes no permissions of what exists and
// never throws; false when the line was lost.
bool append_log_line(std::string_view message);

// The diagnostic log's path after creating its folder (0700 outside Windows; a
// failure of that step is ignored). Throws std::filesystem::filesystem_error or
// std::runtime_error when the folder cannot be made or there is no home.
std::filesystem::path _diag_log_path();

// Writes one redacted line with no tag; sets the file to 0600. Never fails its caller.
void _diag(std::string_view msg);

// Start-up rewrite of a log that still holds values the redaction would mask.
// A log with nothing to mask, one that cannot be read or is not UTF-8 is left
// untouched (content, modification time, permissions). The new text goes to a
// temporary file beside the log that then replaces it, so a failed write never
// loses the log. Never throws.
void _scrub_existing_log();

// Copies the web-view host's records into the diagnostic log.
class _ToDiag : public platform::webview::LogHandler {
 public:
  // Writes HOST_LOG_TAG, the level name, a blank and the message, then the
  // record's error report and stack text on lines of their own, through _diag.
  // Never throws; a record that cannot be written is dropped.
  void emit(const platform::webview::LogRecord& record) override;
};

// Attaches one _ToDiag to the host's logger and returns it.
std::shared_ptr<_ToDiag> _route_host_logs();

namespace internal {

// "YYYY-MM-DDTHH:MM:SS" in local time; the fraction of the second is dropped.
std::string local_stamp(std::time_t when);

// The bytes of one log line: stamp, two blanks, message (line breaks and the end
// as `end`, invalid UTF-8 repaired).
std::string format_line(std::string_view stamp, std::string_view message,
                        core::fileio::LineEnd end);

// Appends `bytes` to `path` with one open (O_APPEND, created 0600 when missing),
// one write and one close. Never throws; false when not all was written.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

}  // namespace internal

}  // namespace startup
