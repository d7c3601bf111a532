// How one page call into a bridge object is carried out, independent of the web
// engine: the request's form, the rules on names and arguments, and the answer
// sent back to the page.
//
// Request (text the page script posts):  {"method": "<name>", "args": [ ... ]}
// Answer (text the host sends back):     {"ok": true, "value": <JSON>}
//                                        {"ok": false, "error": {"message", "name", "stack"}}
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace platform::webview::internal {

struct ParsedCall {
  std::string method;
  nlohmann::json args;  // as sent; checked by run_call()
};

// Parses the page's request; none when the text is not a request.
std::optional<ParsedCall> parse_call(std::string_view text);

// Runs `method` (already found) with the page's arguments and returns the answer
// text. Never throws: a failure of the arguments, of the method or of sending its
// result becomes an error answer, and the error's report goes to the host's log.
std::string run_call(const BridgeObject::Method& method, std::string_view name,
                     const nlohmann::json& args);

// The error object the page receives for `error`: message, name (the error's
// type name) and stack (a report of the error and the errors nested in it).
nlohmann::json error_object(const std::exception_ptr& error);

// The same report as a log record carries it (LogRecord::exc_text): without the
// final line feed, so that the log holds no empty line after it.
std::string log_report(const std::exception_ptr& error);

// The answer text for a successful call; throws when `value` cannot be sent as
// JSON (text that is not UTF-8, numbers that are not finite).
std::string ok_answer(const nlohmann::json& value);

}  // namespace platform::webview::internal
