#include "startup.h"

#include <optional>
#include <string>

#include "core/shell/diag_log.h"
#include "core/shell/fileio.h"
#include "base/logsafe.h"
#include "base/utf8.h"

namespace startup {

using core::diag_log::Permissions;

std::filesystem::path _diag_log_path() { return core::diag_log::prepared_path(Permissions::kOwnerOnly); }

void _diag(std::string_view msg) {
  try {
    core::diag_log::append_line(core::logsafe::redact(msg), Permissions::kOwnerOnly);
  } catch (...) {
    // The line is lost; the caller goes on.
  }
}

void _scrub_existing_log() {
  try {
    const std::filesystem::path path = _diag_log_path();
    // The usual log has nothing to mask: checked piece by piece, it is never
    // held whole. Anything else is decided on the whole text as read.
    if (core::diag_log::is_redacted(path)) return;
    const std::string raw = core::fileio::read_all(path);
    if (!core::utf8::is_valid(raw)) return;
    const std::string text = core::fileio::with_line_ends(raw, core::fileio::LineEnd::kLf);
    const std::optional<std::string> masked = core::logsafe::internal::try_redact(text);
    if (!masked || *masked == text) return;
    core::diag_log::rewrite(path, *masked);
  } catch (...) {
    // The log stays as it was; start-up goes on.
  }
}

void internal::ToDiag::emit(const platform::webview::LogRecord& record) {
  try {
    std::string text(HOST_LOG_TAG);
    text.append(platform::webview::level_name(record.level));
    text.push_back(' ');
    text.append(record.message);
    for (const std::string* extra : {&record.exc_text, &record.stack_info}) {
      if (extra->empty()) continue;
      if (text.back() != '\n') text.push_back('\n');
      text.append(*extra);
    }
    _diag(text);
  } catch (...) {
    // The record is dropped.
  }
}

std::shared_ptr<internal::ToDiag> _route_host_logs() {
  auto handler = std::make_shared<internal::ToDiag>();
  platform::webview::host_logger().add_handler(handler);
  return handler;
}

}  // namespace startup
