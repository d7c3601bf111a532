#include "platform/webview/bridge_call.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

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

std::string demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(mangled);
}

// The dynamic type name and message of the error in `error`, or of anything thrown.
std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {demangled(typeid(e).name()), e.what()};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangled(type->name()) : "unknown", "unknown error"};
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

void check_sendable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) {
        throw std::domain_error("result holds a number that is not finite");
      }
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : value) check_sendable(item);
      break;
    case nlohmann::json::value_t::binary:
      throw std::domain_error("result holds binary data");
    default:
      break;
  }
}

std::string error_answer(const nlohmann::json& error) {
  return nlohmann::json{{"ok", false}, {"error", error}}.dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<ParsedCall> parse_call(std::string_view text) {
  nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return std::nullopt;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return std::nullopt;
  auto args = request.find("args");
  return ParsedCall{method->get<std::string>(),
                    args == request.end() ? nlohmann::json::array() : *args};
}

nlohmann::json error_object(const std::exception_ptr& error) {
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

std::string ok_answer(const nlohmann::json& value) {
  check_sendable(value);
  // Strict: a result with text that is not UTF-8 cannot be sent.
  return nlohmann::json{{"ok", true}, {"value", value}}.dump();
}

std::string run_call(const BridgeObject::Method& method, std::string_view name,
                     const nlohmann::json& args) {
  try {
    if (!args.is_array()) {
      throw BridgeArgumentError(std::string(name) + "() takes its arguments as a list");
    }
    const std::vector<BridgeObject::Param>& params = method.params;
    if (args.size() > params.size()) {
      throw BridgeArgumentError(std::string(name) + "() takes " + std::to_string(params.size()) +
                                " arguments but " + std::to_string(args.size()) + " were given");
    }
    BridgeObject::Args filled(args.begin(), args.end());
    for (std::size_t i = filled.size(); i < params.size(); ++i) {
      if (!params[i].default_value) {
        throw BridgeArgumentError(std::string(name) + "() missing required argument: " +
                                  params[i].name);
      }
      filled.push_back(*params[i].default_value);
    }
    return ok_answer(method.call(filled));
  } catch (...) {
    nlohmann::json error = error_object(std::current_exception());
    LogRecord record;
    record.level = LogLevel::Error;
    record.message = "bridge call " + nlohmann::json(std::string(name)).dump() + " failed";
    record.exc_text = log_report(std::current_exception());
    host_logger().log(record);
    return error_answer(error);
  }
}

}  // namespace internal
}  // namespace platform::webview
