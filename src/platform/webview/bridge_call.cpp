#include "platform/webview/bridge_call.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <typeinfo>

#include "base/json_text.h"
#include "base/type_name.h"
#include "platform/webview/logger.h"

namespace platform::webview {

void BridgeObject::add_method(std::string name, std::vector<Param> params, Callable call) {
  if (name.empty()) throw std::invalid_argument("bridge method without a name");
  if (!call) throw std::invalid_argument("bridge method " + name + " has no callable");
  bool seen_default = false;
  for (const Param& p : params) {
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::invalid_argument("bridge method " + name + ": required parameter " + p.name +
                                  " after one with a default");
    }
  }
  auto [it, inserted] = methods_.try_emplace(name, Method{std::move(params), std::move(call)});
  if (!inserted) throw std::invalid_argument("bridge method " + name + " added twice");
}

const BridgeObject::Method* BridgeObject::find_method(std::string_view name) const {
  if (name.empty() || name.front() == '_') return nullptr;
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

namespace internal {
namespace {

namespace json_text = core::json_text;

// The dynamic type name and message of the error in `error`, or of anything thrown.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {core::demangled_type_name(typeid(e)), e.what()};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? core::demangled_type_name(*type) : "unknown", "unknown error"};
  }
}

// The report of an error: one line per error, the outermost first, each nested
// cause after a "caused by" line.
void append_report(std::string& report, const std::exception_ptr& error) {
  auto [name, message] = describe(error);
  report += name + ": " + message + "\n";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      report += "caused by:\n";
      append_report(report, std::current_exception());
    }
  } catch (...) {
  }
}

// The answer text of a successful call; throws core::json_text::UnwritableValue
// when `value` cannot be sent as JSON (numbers that are not finite, binary data,
// nesting deeper than 1000 levels).
std::string ok_answer(const Json& value) {
  std::string answer = R"({"ok": true, "value": )";
  json_text::append_line(answer, value, json_text::InvalidUtf8::kByteEscapes);
  answer += '}';
  return answer;
}

std::string error_answer(const Json& error) {
  std::string answer = R"({"ok": false, "error": )";
  answer += json_text::to_line(error, json_text::InvalidUtf8::kByteEscapes);
  answer += '}';
  return answer;
}

}  // namespace

std::optional<ParsedCall> parse_call(std::string_view text) {
  Json request;
  std::string lone_surrogate;
  try {
    request = json_text::parse(text, json_text::LoneSurrogates::kByteEscapes);
  } catch (const json_text::LoneSurrogateError& e) {
    // Still a call when the rest is one, and then refused like any call whose
    // arguments do not fit: read on with the surrogates replaced to learn its name.
    lone_surrogate = e.escape();
    try {
      request = json_text::parse(text, json_text::LoneSurrogates::kReplace);
    } catch (const json_text::ParseError&) {
      return std::nullopt;
    }
  } catch (const json_text::ParseError&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return std::nullopt;
  auto id = request.find("call");
  if (id == request.end() || !id->is_number_integer() || *id < 0) return std::nullopt;
  auto args = request.find("args");
  return ParsedCall{method->get<std::string>(), args == request.end() ? Json::array() : std::move(*args),
                    std::move(lone_surrogate)};
}

bool is_ready_message(std::string_view text) {
  try {
    const Json message = json_text::parse(text);
    if (!message.is_object()) return false;
    const auto ready = message.find("ready");  // looked at, never copied: it may be nested deep
    return ready != message.end() && ready->is_boolean() && ready->get<bool>();
  } catch (const json_text::ParseError&) {
    return false;
  }
}

std::string name_text(std::string_view name) {
  std::string text;
  json_text::append_string(text, name, json_text::InvalidUtf8::kByteEscapes);
  return text;
}

Json error_object(const std::exception_ptr& error) {
  auto [name, message] = describe(error);
  std::string report;
  append_report(report, error);
  return {{"message", message}, {"name", name}, {"stack", report}};
}

std::string log_report(const std::exception_ptr& error) {
  std::string report;
  append_report(report, error);
  if (!report.empty() && report.back() == '\n') report.pop_back();
  return report;
}

std::string run_call(const BridgeObject::Method& method, ParsedCall call, Json& value) {
  const std::string& name = call.method;
  try {
    if (!call.lone_surrogate.empty()) {
      throw BridgeArgumentError(name + "() arguments hold a lone surrogate, " + call.lone_surrogate +
                                ", which is no text");
    }
    Json& args = call.args;
    if (!args.is_array()) {
      throw BridgeArgumentError(name + "() takes its arguments as a list");
    }
    const std::vector<BridgeObject::Param>& params = method.params;
    if (args.size() > params.size()) {
      throw BridgeArgumentError(name + "() takes " + std::to_string(params.size()) + " arguments but " +
                                std::to_string(args.size()) + " were given");
    }
    // Copies, comparisons and conversions of a value recurse once per level: a
    // page's argument nested a hundred thousand deep would overflow this thread's
    // stack in the first of them. Nothing deeper than the writers take goes on.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (json_text::nested_too_deeply(args[i])) {
        throw BridgeArgumentError(name + "() argument " + std::to_string(i + 1) + " is nested more than " +
                                  std::to_string(json_text::MAX_DEPTH) + " levels deep");
      }
    }
    BridgeObject::Args filled(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    for (std::size_t i = filled.size(); i < params.size(); ++i) {
      if (!params[i].default_value) {
        throw BridgeArgumentError(name + "() missing required argument: " + params[i].name);
      }
      filled.push_back(*params[i].default_value);
    }
    value = method.call(filled);
    return ok_answer(value);
  } catch (...) {
    value = nullptr;
    Json error = error_object(std::current_exception());
    LogRecord record;
    record.level = LogLevel::kError;
    record.message = "bridge call " + name_text(name) + " failed";
    record.exc_text = log_report(std::current_exception());
    host_logger().log(record);
    return error_answer(error);
  }
}

}  // namespace internal
}  // namespace platform::webview
