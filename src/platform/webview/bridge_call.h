// How one page call into a bridge object is carried out, independent of the web
// engine: the request's form, the rules on names and arguments, and the answer
// sent back to the page.
//
// Request (text the page script posts):  {"call": <number>, "method": "<name>", "args": [ ... ]}
// Answer (text the host sends back):     {"ok": true, "value": <JSON>}
//                                        {"ok": false, "error": {"message", "name", "stack"}}
// (the page's bridge script puts the launch's key ahead of the request; the
// engine checks and removes it). Both read and written in the lossless form of
// core::json_text: keys in order, \udc80..\udcff for bytes that are not UTF-8;
// answers are pure ASCII.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"

namespace platform::webview::internal {

// A request as the host uses it. The page's number for the call is checked but
// not kept: the answer goes back on the reply to the page's own message.
struct ParsedCall {
  std::string method;
  Json args;  // as sent; checked by run_call()
  // The first lone surrogate outside the byte range that the arguments hold, as
  // the page's text wrote it (\ud800); run_call() refuses such a call. Empty
  // for arguments that are all text.
  std::string lone_surrogate;
};

// Parses the page's request; none when the text is not a request (the call's
// number missing or not an unsigned integer included).
std::optional<ParsedCall> parse_call(std::string_view text);

// True for the message the page script posts once its bridge is ready:
// {"ready": true} (a "ready" that is not true is just not a call).
bool is_ready_message(std::string_view text);

// A method name as log lines show it: a JSON string, any bytes of it that are
// not UTF-8 as \udcXX (a page can name a method that way).
std::string name_text(std::string_view name);

// Runs `method` (already found for call.method) with the page's arguments and
// returns the answer text. Never throws: a failure of the arguments (among them one nested deeper than
// the writers take, core::json_text::MAX_DEPTH), of the method or of sending its
// result becomes an error answer, and the error's report goes to the host's log.
// The method's value is left in `value` (null after a failure): freeing a large
// one takes a while, which the caller spends after the answer is on its way.
std::string run_call(const BridgeObject::Method& method, ParsedCall call, Json& value);

// The error object the page receives for `error`: message, name (the error's
// type name) and stack (a report of the error and the errors nested in it).
Json error_object(const std::exception_ptr& error);

// The same report as a log record carries it (LogRecord::exc_text): without the
// final line feed, so that the log holds no empty line after it.
std::string log_report(const std::exception_ptr& error);

}  // namespace platform::webview::internal
