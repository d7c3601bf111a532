// The start-up sequence's own helpers that other modules share: the writer of the
// diagnostic log and the copier of the web-view host's log records.
//
// Thread-safety: every function may be called from any thread; no lock is taken
// between writers (each line is one open, one write, one close).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/webview/logger.h"

namespace startup {

// Appends one line to the diagnostic log: local time stamp (ISO 8601 to whole
// seconds, no zone), two blanks, `message` as given (callers redact first), the
// platform's line end; line breaks inside the message become line ends too.
// Changes no permissions and never throws; false when the line was lost.
bool append_log_line(std::string_view message);

// The diagnostic log's path after creating its folder (0700 outside Windows).
std::filesystem::path _diag_log_path();

// Writes one redacted line with no tag; sets the file to 0600. Never fails its caller.
void _diag(std::string_view msg);

// Start-up rewrite of a log that still holds values the redaction would mask.
void _scrub_existing_log();

// Copies the web-view host's records into the diagnostic log.
class _ToDiag : public platform::webview::LogHandler {
 public:
  void emit(const platform::webview::LogRecord& record) override;
};

// Attaches one _ToDiag to the host's logger and returns it.
std::shared_ptr<_ToDiag> _route_host_logs();

}  // namespace startup
