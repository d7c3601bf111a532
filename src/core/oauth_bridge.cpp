#include "core/oauth_bridge.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/logsafe.h"
#include "core/numtext.h"
#include "core/quote.h"
#include "core/record_files.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "platform/browser/browser.h"
#include "platform/webview/webview.h"
#include "startup.h"

namespace core::oauth_bridge {

// The slots live on the heap and are never freed: bridge threads may still wait on
// them, and the relay thread may still deliver, while the process ends.
Event& _apple_callback_event = *new Event;
std::optional<std::string>& _apple_callback_url = *new std::optional<std::string>;
std::mutex& _apple_callback_lock = *new std::mutex;
Event& _google_callback_event = *new Event;
std::optional<std::string>& _google_callback_url = *new std::optional<std::string>;
std::mutex& _google_callback_lock = *new std::mutex;
Event& _reset_password_callback_event = *new Event;
std::optional<std::string>& _reset_password_callback_url = *new std::optional<std::string>;
std::mutex& _reset_password_callback_lock = *new std::mutex;

std::shared_ptr<_AppleURLHandler>& _apple_event_handler = *new std::shared_ptr<_AppleURLHandler>;

namespace {

using Clock = std::chrono::steady_clock;
using platform::loopback::Connection;
using platform::loopback::IoStatus;

constexpr std::string_view LOG_TAG = "[oauth_bridge] ";

std::atomic<std::chrono::milliseconds::rep> window_step_wait_ms{platform::webview::kDefaultWait.count()};

// One callback kind's slot and the texts that go with it.
struct Slot {
  Event& event;
  std::optional<std::string>& url;
  std::mutex& lock;
  std::string_view delivered_text;     // the delivery's log line, before the URL
  std::string_view stray_text;         // a duplicate macOS launch's forward line
  std::string_view timeout_text;       // the sign-in wait's time-out line, after the time-out
};

Slot apple_slot() {
  return {_apple_callback_event, _apple_callback_url, _apple_callback_lock,
          "delivered callback: ", "second instance caught a stray Apple callback, forwarding: ",
          "s waiting for the signinwithapple:// callback"};
}
Slot google_slot() {
  return {_google_callback_event, _google_callback_url, _google_callback_lock,
          "delivered Google callback: ", "second instance caught a stray Google callback, forwarding: ",
          "s waiting for the korvo://app-open (Google) callback"};
}
Slot reset_password_slot() {
  return {_reset_password_callback_event, _reset_password_callback_url, _reset_password_callback_lock,
          "delivered reset-password callback: ",
          "second instance caught a stray reset-password callback, forwarding: ", ""};
}

void deliver(const Slot& slot, const std::string& url) {
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.url = url;
  }
  _log(std::string(slot.delivered_text) + quote::quoted(url));
  slot.event.set();
}

std::optional<std::string> read_url(const Slot& slot) {
  std::lock_guard<std::mutex> hold(slot.lock);
  return slot.url;
}

// Seconds as a steady-clock duration; bounded so that absurd values cannot
// overflow (about 31 years either way), NaN counts as zero.
Clock::duration to_duration(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -1e9, 1e9);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One percent-decoding pass: escapes are decoded inside maximal runs of ASCII
// characters only, each run's bytes then read as UTF-8; other runs pass through.
std::string percent_decode_once(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string run_bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    const bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x80) == ascii) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (!ascii) {
      out.append(run);
    } else {
      run_bytes.clear();
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (run[k] == '%' && k + 2 < run.size() && is_hex_digit(run[k + 1]) && is_hex_digit(run[k + 2])) {
          run_bytes.push_back(static_cast<char>(hex_value(run[k + 1]) * 16 + hex_value(run[k + 2])));
          k += 2;
        } else {
          run_bytes.push_back(run[k]);
        }
      }
      out += core::utf8::repaired(run_bytes);
    }
    i = end;
  }
  return out;
}

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// ---------------------------------------------------------------------------
// Sign-in waits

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
  _log("opening system browser for " + quote::quoted(url));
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
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool host_matches(const std::string& host, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return host == pattern ||
           (host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.');
  });
}

// _PARAM_RE, compiled once; searching it is safe from any thread.
const regex::Regex& param_pattern() {
  static const regex::Regex* const pattern = new regex::Regex(_PARAM_RE);
  return *pattern;
}

// ---------------------------------------------------------------------------
// Relay: requests and answers

constexpr std::string_view ANSWER_204 = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

std::string error_answer(int status, std::string_view reason, bool with_body) {
  const std::string body = std::string(reason) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) answer += body;
  return answer;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal integer with an optional sign, nothing else; absent otherwise. Values
// beyond the range of long long come back as its nearest end, so a huge length
// still reads as too large rather than as no number.
std::optional<long long> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return text.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The parsed head of one request.
struct RequestHead {
  std::string method;
  std::optional<std::string> content_length;  // the first "Content-Length" value
};

enum class HeadProblem { None, Malformed, UnsupportedVersion };

// Splits a line at runs of blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Parses the request line and header block (lines end in LF, optionally CR LF).
HeadProblem parse_head(std::string_view head, RequestHead& out) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return HeadProblem::Malformed;

  const std::vector<std::string_view> words = words_of(lines.front());
  if (words.size() != 3) return HeadProblem::Malformed;
  const std::string_view version = words[2];
  if (!version.starts_with("HTTP/")) return HeadProblem::Malformed;
  const std::string_view number = version.substr(5);
  const std::size_t dot = number.find('.');
  if (dot == std::string_view::npos) return HeadProblem::Malformed;
  const auto major = parse_decimal(number.substr(0, dot));
  const auto minor = parse_decimal(number.substr(dot + 1));
  if (!major || !minor || *major < 0 || *minor < 0 || number.front() == '+' || number[dot + 1] == '+')
    return HeadProblem::Malformed;
  if (*major != 1) return *major > 1 ? HeadProblem::UnsupportedVersion : HeadProblem::Malformed;
  out.method = std::string(words[0]);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;  // folded continuation
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadProblem::Malformed;
    if (!out.content_length && equals_ignoring_case(trim_blanks(line.substr(0, colon)), "Content-Length"))
      out.content_length = std::string(trim_blanks(line.substr(colon + 1)));
  }
  return HeadProblem::None;
}

// Where the head of a request ends (just past its blank line), or npos.
std::size_t head_end(std::string_view data) {
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// Sends an answer and lets the client read it: after the answer the sending side
// is closed and what the client still sends is drained for a moment, so that
// closing with unread data does not reset the connection before the answer lands.
void answer_and_close(Connection& conn, std::string_view answer) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  if (conn.write_all(answer, deadline) != IoStatus::Ok) return;
  conn.shutdown_send();
  std::string sink;
  const auto drain_deadline = Clock::now() + std::chrono::milliseconds(500);
  while (sink.size() < RELAY_MAX_BODY_BYTES && conn.read_some(sink, 4096, drain_deadline) == IoStatus::Ok) {
  }
}

// The relay server: a listener and the thread that serves it.
void serve_forever(platform::loopback::Listener* listener) {
  const _CallbackRelayHandler handler;
  for (;;) {
    std::optional<Connection> conn = listener->accept_next();
    if (!conn) {
      // The listener itself failed (for instance no descriptors left): pause so a
      // persistent failure does not spin, then try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    handler.handle(*conn);
  }
}

// ---------------------------------------------------------------------------
// Forwarding

// The port named by the port file, or absent when it cannot be read or is not a
// port number.
std::optional<std::uint16_t> read_relay_port() {
  std::ifstream file(_callback_port_file(), std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(64, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (!file.eof()) return std::nullopt;  // longer than any port number
  const auto port = parse_decimal(trim_blanks(text));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Reads an HTTP answer's status line and answers whether it is 2xx.
bool read_success_status(Connection& conn, Clock::duration timeout) {
  std::string data;
  for (;;) {
    const std::size_t eol = data.find('\n');
    if (eol != std::string::npos) {
      const std::vector<std::string_view> words = words_of(std::string_view(data).substr(0, eol));
      if (words.size() < 2 || !words[0].starts_with("HTTP/") || words[1].size() != 3) return false;
      const auto status = parse_decimal(words[1]);
      return status && *status >= 200 && *status <= 299;
    }
    if (data.size() > RELAY_MAX_HEAD_BYTES) return false;
    if (conn.read_some(data, 4096, Clock::now() + timeout) != IoStatus::Ok) return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Callback slots and dispatch

void deliver_apple_callback(const std::string& url) { deliver(apple_slot(), url); }
void deliver_google_callback(const std::string& url) { deliver(google_slot(), url); }
void deliver_reset_password_callback(const std::string& url) { deliver(reset_password_slot(), url); }

std::string normalize_percent_encoding(std::string_view url, int max_passes) {
  std::string current(url);
  for (int pass = 0; pass < max_passes; ++pass) {
    std::string decoded = percent_decode_once(current);
    if (decoded == current) break;
    current = std::move(decoded);
  }
  return current;
}

void _dispatch_callback_url(const std::string& url) {
  if (url.starts_with(APPLE_CALLBACK_PREFIX)) {
    deliver_apple_callback(url);
    _focus_main_window();
    return;
  }
  const std::string normalized = normalize_percent_encoding(url);
  if (normalized.starts_with(APP_OPEN_PREFIX)) {
    if (normalized.find("oid=") != std::string::npos)
      deliver_reset_password_callback(normalized);
    else
      deliver_google_callback(normalized);
    _focus_main_window();
    return;
  }
  _log("unrecognized custom-scheme callback, ignoring: " + quote::quoted(url));
}

void _focus_main_window() {
  std::shared_ptr<platform::webview::Window> window;
  try {
    const auto open = platform::webview::windows();
    if (open.empty()) return;
    window = open.front();
  } catch (...) {
    return;
  }
  const auto step = [&](std::string_view name, auto&& run) {
    try {
      run();
    } catch (const std::exception& error) {
      _log("window focus step " + std::string(name) + " failed: " + _describe_error(error));
    } catch (...) {
      _log("window focus step " + std::string(name) + " failed: unknown()");
    }
  };
  const std::chrono::milliseconds wait(window_step_wait_ms.load());
  step("restore", [&] { window->restore(wait); });
  step("show", [&] { window->show(wait); });
}

void _set_window_step_wait(std::chrono::milliseconds wait) { window_step_wait_ms.store(wait.count()); }

void _log(std::string_view msg) {
  std::string line(LOG_TAG);
  line += logsafe::redact(msg);
  const std::string printed = line + "\n";
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  // Creates the log's folder when missing and never throws: a line that cannot be
  // written is lost and the caller goes on.
  startup::append_log_line(line);
}

std::string _describe_error(const std::exception& error) {
  const std::string_view message = error.what();
  return demangled_type_name(typeid(error)) + "(" + (message.empty() ? std::string() : quote::quoted(message)) +
         ")";
}

// ---------------------------------------------------------------------------
// Sign-in waits and callback parameters

TimeoutSeconds::TimeoutSeconds(FromFloat, double seconds)
    : seconds_(seconds), text_(numtext::shortest_repr(seconds)) {}

namespace {
template <class Json>
TimeoutSeconds timeout_from_json(const Json& value) {
  if (value.is_number_unsigned()) return TimeoutSeconds(value.template get<std::uint64_t>());
  if (value.is_number_integer()) return TimeoutSeconds(value.template get<std::int64_t>());
  if (value.is_number_float()) return TimeoutSeconds(value.template get<double>());
  throw std::invalid_argument("timeout must be a number of seconds, not " + std::string(value.type_name()));
}
}  // namespace

TimeoutSeconds::TimeoutSeconds(const nlohmann::json& seconds) : TimeoutSeconds(timeout_from_json(seconds)) {}
TimeoutSeconds::TimeoutSeconds(const nlohmann::ordered_json& seconds)
    : TimeoutSeconds(timeout_from_json(seconds)) {}

CallbackResult open_apple_signin(const std::string& url, TimeoutSeconds timeout) {
  return open_signin(apple_slot(), url, timeout);
}

CallbackResult open_google_signin(const std::string& url, TimeoutSeconds timeout) {
  return open_signin(google_slot(), url, timeout);
}

CallbackResult wait_for_reset_password_callback(TimeoutSeconds timeout) {
  const Slot slot = reset_password_slot();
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

// ---------------------------------------------------------------------------
// Loopback relay

std::filesystem::path _callback_port_file() {
  return record_files::ensure_data_folder() / PORT_FILE_NAME;
}

void _CallbackRelayHandler::handle(Connection& conn) const {
  try {
    const auto deadline = Clock::now() + read_timeout_;
    std::string data;
    std::size_t body_start = std::string::npos;
    while ((body_start = head_end(data)) == std::string::npos) {
      if (data.size() > RELAY_MAX_HEAD_BYTES) {
        answer_and_close(conn, error_answer(431, "Request Header Fields Too Large", true));
        return;
      }
      // A client that sends nothing, or stalls, is dropped at the deadline.
      if (conn.read_some(data, 8192, deadline) != IoStatus::Ok) return;
    }
    if (body_start > RELAY_MAX_HEAD_BYTES) {
      answer_and_close(conn, error_answer(431, "Request Header Fields Too Large", true));
      return;
    }

    RequestHead head;
    switch (parse_head(std::string_view(data).substr(0, body_start), head)) {
      case HeadProblem::Malformed:
        answer_and_close(conn, error_answer(400, "Bad Request", true));
        return;
      case HeadProblem::UnsupportedVersion:
        answer_and_close(conn, error_answer(505, "HTTP Version Not Supported", true));
        return;
      case HeadProblem::None:
        break;
    }
    if (head.method != "POST") {
      answer_and_close(conn, error_answer(501, "Not Implemented", head.method != "HEAD"));
      return;
    }

    // A length that is not a decimal integer, or a negative one, gets no answer.
    long long length = 0;
    if (head.content_length) {
      const auto parsed = parse_decimal(*head.content_length);
      if (!parsed || *parsed < 0) return;
      length = *parsed;
    }
    if (static_cast<unsigned long long>(length) > RELAY_MAX_BODY_BYTES) {
      answer_and_close(conn, error_answer(413, "Content Too Large", true));
      return;
    }
    const auto body_length = static_cast<std::size_t>(length);
    while (data.size() - body_start < body_length) {
      // A body shorter than announced (the client stopped sending or stalled) is
      // not a callback URL: nothing is dispatched.
      if (conn.read_some(data, body_length - (data.size() - body_start), deadline) != IoStatus::Ok) return;
    }
    std::string url;
    url += core::utf8::repaired(std::string_view(data).substr(body_start, body_length));

    _dispatch_callback_url(url);
    answer_and_close(conn, ANSWER_204);
  } catch (...) {
    // The request ends without an answer; the relay goes on with the next one.
  }
}

void start_callback_relay() {
  auto listener = std::make_unique<platform::loopback::Listener>(platform::loopback::Listener::bind_ephemeral());
  const std::uint16_t port = listener->port();
  {
    std::ofstream file(_callback_port_file(), std::ios::binary | std::ios::trunc);
    file << port;
    file.close();
    if (!file) throw std::runtime_error("cannot write the relay port file " + _callback_port_file().string());
  }
  // The relay lives as long as the process: its listener is never freed and its
  // thread is never joined.
  std::thread(serve_forever, listener.release()).detach();
  _log("callback relay listening on 127.0.0.1:" + std::to_string(port));
}

bool forward_callback_url(const std::string& url, double timeout) {
  try {
    const std::optional<std::uint16_t> port = read_relay_port();
    if (!port) return false;
    const Clock::duration wait = to_duration(timeout);
    std::optional<Connection> conn = Connection::connect_to(*port, wait);
    if (!conn) return false;
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                "\r\nContent-Length: " + std::to_string(url.size()) +
                                "\r\nConnection: close\r\n\r\n" + url;
    if (conn->write_all(request, Clock::now() + wait) != IoStatus::Ok) return false;
    return read_success_status(*conn, wait);
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// macOS open-URL events

void _AppleURLHandler::handle_event(const platform::apple_events::EventDescriptor& event,
                                    platform::apple_events::EventDescriptor& /*reply*/) {
  try {
    const std::string url = event.string_param(platform::apple_events::DIRECT_OBJECT_KEYWORD);
    if (!url.empty()) _dispatch_callback_url(url);
  } catch (const std::exception& error) {
    _log("URL scheme handler error: " + _describe_error(error));
  } catch (...) {
    _log("URL scheme handler error: unknown()");
  }
}

void register_url_scheme_handler() {
  platform::apple_events::System& system = platform::apple_events::current_system();
  _apple_event_handler = std::make_shared<_AppleURLHandler>();
  system.set_event_handler(_apple_event_handler, platform::apple_events::GET_URL_EVENT,
                           platform::apple_events::GET_URL_EVENT);
  _log("registered macOS Apple Event handler for signinwithapple:// and korvo://app-open");
}

void wait_briefly_for_stray_callback_and_forward(double timeout) {
  platform::apple_events::System& system = platform::apple_events::current_system();
  if (system.os_name() != "Darwin") return;
  system.start_shared_application();
  register_url_scheme_handler();

  constexpr auto SLICE = std::chrono::milliseconds(100);
  const Slot slots[] = {apple_slot(), reset_password_slot(), google_slot()};
  const auto deadline = system.now() + to_duration(timeout);
  const auto any_set = [&] {
    return std::any_of(std::begin(slots), std::end(slots), [](const Slot& s) { return s.event.is_set(); });
  };
  while (!any_set() && !(system.now() > deadline)) system.run_loop_once(system.now() + SLICE);

  for (const Slot& slot : slots) {
    if (!slot.event.is_set()) continue;
    const std::optional<std::string> url = read_url(slot);
    if (!url || url->empty()) continue;
    _log(std::string(slot.stray_text) + quote::quoted(*url));
    forward_callback_url(*url);
  }
}

}  // namespace core::oauth_bridge
