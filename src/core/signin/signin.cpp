// Sign-in waits: opening the provider's page in the browser, waiting for its
// callback in a slot, and reading the callback's parameters.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "core/signin/oauth_bridge.h"
#include "core/signin/internal.h"
#include "base/numtext.h"
#include "base/quote.h"
#include "base/regex.h"
#include "base/json_text.h"
#include "platform/browser/browser.h"
#include "base/ascii.h"

namespace core::oauth_bridge {

namespace {

using internal::read_url;
using internal::Slot;
using internal::to_duration;

CallbackResult failure(std::string error) {
  CallbackResult result = CallbackResult::object();
  result["ok"] = false;
  result["error"] = std::move(error);
  return result;
}

// The answer for a callback URL (absent when the slot held none).
CallbackResult result_for(const std::optional<std::string>& url) {
  const std::optional<CallbackParams> params = extract_redirect_params(url.value_or(""));
  if (!params || params->empty()) return failure("no params in callback");
  if (params->contains("error")) return failure((*params)["error"].get<std::string>());
  CallbackResult result = CallbackResult::object();
  result["ok"] = true;
  result["params"] = *params;
  return result;
}

CallbackResult open_signin(const Slot& slot, const std::string& url, const TimeoutSeconds& timeout) {
  slot.event.clear();
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.url.reset();
  }
  _log("opening system browser for " + quote::quoted(loggable_url(url)));
  platform::browser::open_in_default_browser(url);
  if (!slot.event.wait_for(to_duration(timeout.seconds()))) {
    _log("timed out after " + timeout.text() + std::string(slot.timeout_text));
    return failure("timed out");
  }
  return result_for(read_url(slot));
}

// The host of a URL as the host check compares it: the authority after "//" up to
// the next "/", "?" or "#", without user information and port, in lower case.
std::string url_host(std::string_view url) {
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
  std::size_t pos = 0;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    pos = colon + 1;
  if (url.substr(pos, 2) != "//") return "";
  pos += 2;
  std::string_view authority = url.substr(pos, url.find_first_of("/?#", pos) - pos);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return core::ascii::lower(host);
}

bool host_matches(const std::string& host, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return host == pattern ||
           (host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.');
  });
}

// internal::PARAM_RE, compiled once; searching it is safe from any thread.
const regex::Regex& param_pattern() {
  static const regex::Regex* const pattern = new regex::Regex(internal::PARAM_RE);
  return *pattern;
}

template <class Json>
TimeoutSeconds timeout_from_json(const Json& value) {
  if (value.is_number_unsigned()) return TimeoutSeconds(value.template get<std::uint64_t>());
  if (value.is_number_integer()) return TimeoutSeconds(value.template get<std::int64_t>());
  if (value.is_number_float()) return TimeoutSeconds(value.template get<double>());
  if constexpr (std::is_same_v<Json, core::json_text::Json>) {
    if (core::json_text::is_big_integer(value)) return TimeoutSeconds(core::json_text::to_double(value));
  }
  throw std::invalid_argument("timeout must be a number of seconds, not " + std::string(value.type_name()));
}

}  // namespace

TimeoutSeconds::TimeoutSeconds(FromFloat, double seconds)
    : seconds_(seconds), text_(numtext::shortest_repr(seconds)) {}

TimeoutSeconds::TimeoutSeconds(const nlohmann::json& seconds) : TimeoutSeconds(timeout_from_json(seconds)) {}
TimeoutSeconds::TimeoutSeconds(const nlohmann::ordered_json& seconds)
    : TimeoutSeconds(timeout_from_json(seconds)) {
  // A whole number beyond 64 bits is shown with the digits it came with.
  if (core::json_text::is_big_integer(seconds)) text_ = core::json_text::to_line(seconds);
}

CallbackResult open_apple_signin(const std::string& url, TimeoutSeconds timeout) {
  return open_signin(internal::apple_slot(), url, timeout);
}

CallbackResult open_google_signin(const std::string& url, TimeoutSeconds timeout) {
  return open_signin(internal::google_slot(), url, timeout);
}

CallbackResult wait_for_reset_password_callback(TimeoutSeconds timeout) {
  const Slot slot = internal::reset_password_slot();
  if (!slot.event.wait_for(to_duration(timeout.seconds()))) return failure("timed out");
  std::optional<std::string> url;
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    url = std::exchange(slot.url, std::nullopt);
  }
  slot.event.clear();
  // A delivery that stored its link after the take above may have set the event
  // before the clear: its link would sit in the slot unseen by every later wait.
  // Set the event again for it (it is never touched under the mutex).
  if (read_url(slot)) slot.event.set();
  return result_for(url);
}

std::optional<CallbackParams> extract_redirect_params(std::string_view url,
                                                      const std::optional<std::vector<std::string>>& host_patterns) {
  if (host_patterns && !host_matches(url_host(url), *host_patterns)) return std::nullopt;

  CallbackParams params = CallbackParams::object();
  param_pattern().for_each(url, [&](const regex::Match& match) {
    // A name found again keeps its first position and takes the later value.
    params[std::string(match.group(1))] = std::string(match.group(2));
    return true;
  });
  return params;
}

}  // namespace core::oauth_bridge
