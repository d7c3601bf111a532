// Browser sign-in and the callback URLs that come back from it.
//
// Sign-in with Apple or Google happens in the user's default browser. The
// provider's redirect reaches one of the program's custom URL schemes
// ("signinwithapple://..." or "korvo://app-open..."), and the operating system
// hands that URL to the program: on Windows and Linux by starting a new process
// with the URL as its argument, which forwards it over a loopback relay to the
// instance that runs; on macOS as a get-URL Apple Event. Password-reset links
// ("korvo://app-open...oid=...") take the same road.
//
// The running instance keeps one callback slot per kind (Apple, Google, password
// reset): a manual-reset event, the URL of the latest delivery, and a mutex that
// guards only that URL. Deliveries store the URL and then set the event; the
// sign-in waits clear, wait on and read the slots.
//
// Everything written to the diagnostic log goes through _log, which masks tokens,
// codes and other secret values first.
//
// The code lives in src/core/signin/, one file per job: slots and dispatch,
// sign-in waits, the relay and its client, the relay's request parser, the macOS
// road and the log writer.
//
// Thread-safety: every function may be called from any thread. Slot mutexes are
// held only for one read or write of the URL, never while logging, waiting,
// opening a browser or touching a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event.h"
#include "platform/apple_events/apple_events.h"
#include "platform/loopback/loopback.h"

namespace core::oauth_bridge {

// ---------------------------------------------------------------------------
// Callback slots and dispatch

inline constexpr std::string_view APPLE_CALLBACK_PREFIX = "signinwithapple://";
inline constexpr std::string_view APP_OPEN_PREFIX = "korvo://app-open";

// Stores `url` in the Apple slot (replacing an earlier one), logs
// "delivered callback: " and the quoted URL, then sets the Apple event.
void deliver_apple_callback(const std::string& url);
// The same on the Google slot ("delivered Google callback: ").
void deliver_google_callback(const std::string& url);
// The same on the password-reset slot ("delivered reset-password callback: ").
void deliver_reset_password_callback(const std::string& url);
// As above for a link that start-up found on its own command line: `url` is the
// normalised link that the slot stores, `as_received` the argument as it came,
// whose structure decides what the log line masks (see loggable_url).
void deliver_reset_password_callback(const std::string& url, std::string_view as_received);

// How many passes normalize_percent_encoding makes unless told otherwise.
inline constexpr int DEFAULT_NORMALIZE_PASSES = 3;

// Percent-decodes `url` as UTF-8, pass after pass, at most `max_passes` times,
// stopping as soon as a pass changes nothing. Only escapes inside runs of ASCII
// characters are decoded; "+" stays "+"; ill-formed UTF-8 from the escapes becomes
// U+FFFD (one per maximal subpart); bytes of escapes on the two sides of a
// non-ASCII character are never joined. Pure; never fails.
std::string normalize_percent_encoding(std::string_view url, int max_passes = DEFAULT_NORMALIZE_PASSES);

// A URL as received (a callback URL, a sign-in address, or any argument of the
// program's command line) in the form the diagnostic log may show: the value of
// every secret parameter (the names core::logsafe::redact masks) replaced by
// "***", the value running in the URL's own structure up to the next "&" or "#"
// or the URL's end, blanks, quotes and line breaks included
// (core::logsafe::url_secret_values). Parameters that percent-decoding reveals
// (up to the passes that normalisation makes, as in a link wrapped as
// "oid%3D...%26resetPassCode%3D...") are masked too, over the bytes that encode
// them. Everything else stays as it is. Its normalised form,
// normalize_percent_encoding(loggable_url(url)), is the normalised URL with the
// same values masked. Pure; never fails (a URL that cannot be searched is
// withheld whole). Every line of the program's own that shows a URL goes
// through it: the deliveries and dispatch here, and start-up's "start argv="
// line (each argument) and forwarding lines (normalised where they show the
// normalised link).
std::string loggable_url(std::string_view url);

// Routes a callback URL that arrived from outside: "signinwithapple://" as
// received goes to the Apple slot unchanged; otherwise the normalised URL, when
// it begins "korvo://app-open", goes to the password-reset slot when it contains
// "oid=" and to the Google slot when not; a delivered callback then raises the
// main window. Anything else is logged and dropped. The prefix tests are exact
// and case-sensitive.
void _dispatch_callback_url(const std::string& url);

// Restores and then shows the first window of the web-view host's list of open
// windows; nothing when there is none. A failing step is logged ("window focus
// step restore failed: ...") and the next step still runs; nothing reaches the
// caller. May block up to the host's wait for a window to have been shown.
void _focus_main_window();

// How long each window step of _focus_main_window waits for the window to have
// been shown: the web-view host's default (20 s) unless changed, which only tests
// do, to see a failing step without waiting that long.
void _set_window_step_wait(std::chrono::milliseconds wait);

// The tagged writer of the diagnostic log: masks secret values in `msg`, prints
// "[oauth_bridge] " and the message to standard output, and appends the same as
// one line to the diagnostic log (core::diag_log::write_tagged). Never fails.
void _log(std::string_view msg);

// How log lines of this module show an error: its type name followed, in
// parentheses, by its message in quoted form (empty parentheses when it has none).
std::string _describe_error(const std::exception& error);

// The callback slots. Created before main runs and never destroyed, so a thread
// that still waits while the process ends finds them intact.
extern Event& _apple_callback_event;
extern std::optional<std::string>& _apple_callback_url;
extern std::mutex& _apple_callback_lock;
extern Event& _google_callback_event;
extern std::optional<std::string>& _google_callback_url;
extern std::mutex& _google_callback_lock;
extern Event& _reset_password_callback_event;
extern std::optional<std::string>& _reset_password_callback_url;
extern std::mutex& _reset_password_callback_lock;

// ---------------------------------------------------------------------------
// Sign-in waits and callback parameters

// A time-out in seconds as the page passed it. It remembers whether it was given
// as an integer or as a floating-point number, so that log lines show it the way
// it came: 180 as "180", 180.0 as "180.0".
class TimeoutSeconds {
 public:
  template <std::integral T>
  TimeoutSeconds(T seconds) : seconds_(static_cast<double>(seconds)), text_(std::to_string(seconds)) {}
  template <std::floating_point T>
  TimeoutSeconds(T seconds) : TimeoutSeconds(FromFloat{}, static_cast<double>(seconds)) {}
  // A JSON number from the page. Throws std::invalid_argument for anything else
  // (null, booleans, texts, ...), so that a wrong argument fails the page's call
  // instead of waiting for ever.
  TimeoutSeconds(const nlohmann::json& seconds);
  TimeoutSeconds(const nlohmann::ordered_json& seconds);

  double seconds() const { return seconds_; }
  const std::string& text() const { return text_; }

 private:
  struct FromFloat {};
  TimeoutSeconds(FromFloat, double seconds);
  double seconds_;
  std::string text_;
};

// Callback parameters: an object of any of access_token, code, id_token, state,
// error, oid, resetPassCode and username, values verbatim from the URL, keys in
// the order of their first appearance.
using CallbackParams = nlohmann::ordered_json;
// {"ok": true, "params": {...}} or {"ok": false, "error": "..."}.
using CallbackResult = nlohmann::ordered_json;

// The pattern that finds callback parameters (group 1 the name, group 2 the value).
namespace internal {
inline constexpr std::string_view PARAM_RE =
    "[?&#](access_token|code|id_token|state|error|oid|resetPassCode|username)=([^&#]+)";
}  // namespace internal

// Clears the Apple slot, logs "opening system browser for " and the quoted URL,
// opens `url` in the default browser and waits up to `timeout` for the Apple
// callback. Answers its parameters, the provider's error, "no params in callback"
// or, after logging the time-out, "timed out". Blocks only the calling thread.
CallbackResult open_apple_signin(const std::string& url, TimeoutSeconds timeout = 180);
// The same for Google sign-in on the Google slot.
CallbackResult open_google_signin(const std::string& url, TimeoutSeconds timeout = 180);
// Waits up to `timeout` for a password-reset link (one that arrived earlier is
// found at once; 0 looks once) and takes it out of its slot. Logs nothing.
CallbackResult wait_for_reset_password_callback(TimeoutSeconds timeout = 600);

// The callback parameters of `url`. With `host_patterns`, absent unless the URL's
// host (lower case, without user information and port) equals a pattern or ends
// with "." and a pattern.
std::optional<CallbackParams> extract_redirect_params(
    std::string_view url, const std::optional<std::vector<std::string>>& host_patterns = std::nullopt);

// ---------------------------------------------------------------------------
// Loopback relay between launches
//
// Port file: "apple_callback.port" in the data folder, the relay's port in decimal
// ASCII digits with nothing before or after it. It serves all three callback kinds.
// Protocol: HTTP/1.x on 127.0.0.1; a POST to any path whose body is the callback URL
// in UTF-8 (length in "Content-Length", the only header read) is dispatched and then
// answered 204; any other method is answered 501. One request per connection.
//
// The relay reads its connections side by side, each against its own read
// deadline, so that clients that stall or trickle cannot hold up a forward; it
// dispatches the requests one at a time in the order they were completed, each
// answered only after its dispatch has returned.

inline constexpr std::string_view PORT_FILE_NAME = "apple_callback.port";
// How long the relay waits for a client's whole request, from the moment it took
// the connection, before it drops the connection.
inline constexpr auto RELAY_READ_TIMEOUT = std::chrono::seconds(5);
// The largest request head and body the relay reads; a callback URL is far smaller.
inline constexpr std::size_t RELAY_MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t RELAY_MAX_BODY_BYTES = 64 * 1024;
// The most connections the relay keeps open at once. A connection beyond it
// closes the most idle one (see internal::CallbackRelayHandler::idle_since), so that a
// flood of connections can take neither all descriptors nor the place of a
// client that sends its request.
inline constexpr std::size_t RELAY_MAX_CONNECTIONS = 64;
// How long the relay keeps reading (and dropping) what a client still sends after
// its answer, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
inline constexpr auto RELAY_LINGER = std::chrono::milliseconds(500);

// The port file's path. Creates the data folder (that folder only) when missing;
// throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path _callback_port_file();

// Starts this process's relay: binds 127.0.0.1 on a free port, writes the port
// file, serves requests on background threads for the rest of the process (one
// reads every connection, one dispatches through _dispatch_callback_url), and
// logs "callback relay listening on 127.0.0.1:<port>". Throws when the socket or
// the port file fails.
void start_callback_relay();

namespace internal {
// What the relay hands each request's callback URL to, on its dispatching
// thread. An exception from it ends that request without an answer.
using RelayDispatch = std::function<void(const std::string& url)>;

// The relay of start_callback_relay, handing its requests to `dispatch` and
// logging nothing: binds, writes the port file, starts serving and answers the
// port. Throws as start_callback_relay does. The program always starts its relay
// through start_callback_relay; this seam lets the relay and its client be built
// without the callback slots, whose log masking needs a regular-expression
// library that the Windows cross build does not have.
std::uint16_t start_relay(RelayDispatch dispatch);
}  // namespace internal

// The relay's handling of one connection (one object per connection), from the
// moment the relay takes it to its close. The relay's reading thread drives it
// without ever waiting on it: it hands it what has arrived, and the handler
// reads what internal::parse_relay_request asks for and acts on its verdict.
// A POST's body is dispatched as a callback URL and then answered 204 (whatever
// the URL); other methods get 501 and dispatch nothing; a request the handler
// cannot parse gets 400 (431 for an oversized head, 413 for an oversized body,
// 505 for an HTTP version other than 1.x). A "Content-Length" that is not a
// non-negative decimal integer, a body shorter than announced, a client that
// has not sent its whole request by the read deadline, or an error in dispatch
// end the connection without an answer. After an answer the handler lingers
// (RELAY_LINGER) reading what the client still sends. Nothing is logged about
// any request.
//
// Thread-safety: used by one thread at a time; the relay hands a request's URL
// to its dispatching thread by value.
namespace internal {
class CallbackRelayHandler {
 public:
  using Clock = std::chrono::steady_clock;

  // What the connection waits for.
  enum class Stage {
    kReading,      // the rest of the request, until deadline()
    kDispatching,  // the dispatch of url(), then answer_dispatched
    kLingering,    // the client's end after the answer, until deadline()
    kDone,         // nothing: close the connection
  };

  CallbackRelayHandler(platform::loopback::Connection conn, Clock::time_point now,
                       Clock::duration read_timeout = RELAY_READ_TIMEOUT);

  Stage stage() const { return stage_; }
  const platform::loopback::Connection& connection() const { return conn_; }
  // When the current stage ends: the read deadline, or the end of lingering.
  Clock::time_point deadline() const { return deadline_; }
  // When the client last made progress: the connection was taken or bytes of
  // its request arrived. The relay closes the connection idle longest first.
  Clock::time_point idle_since() const { return idle_since_; }
  // kDispatching: the callback URL of the request (its body, invalid UTF-8
  // repaired).
  const std::string& url() const { return url_; }

  // Reads what has arrived, without waiting, and acts on it.
  void on_readable(Clock::time_point now);
  // After the dispatch of url(): answers 204 when it returned, or ends the
  // connection without an answer when it failed.
  void answer_dispatched(bool dispatched, Clock::time_point now);

 private:
  void act_on_request(Clock::time_point now);
  void answer(std::string_view text, Clock::time_point now);

  platform::loopback::Connection conn_;
  Stage stage_ = Stage::kReading;
  Clock::time_point deadline_;
  Clock::time_point idle_since_;
  std::string data_;            // the bytes of the request so far
  std::size_t parse_at_ = 0;    // parse again once data_ holds this many bytes
  std::size_t want_bytes_ = 0;  // how many bytes to read at most next
  std::size_t drained_ = 0;     // bytes dropped while lingering
  std::string url_;
};

// The largest request head and body the relay accepts. The relay itself always
// uses the defaults; smaller ones let a test reach the edges with a few bytes.
struct RelayLimits {
  std::size_t max_head_bytes = RELAY_MAX_HEAD_BYTES;
  std::size_t max_body_bytes = RELAY_MAX_BODY_BYTES;
};

// What the bytes that a client has sent so far call for.
enum class RelayVerdict {
  kNeedMoreBytes,        // nothing can be decided yet (a client that ends or stalls now is dropped)
  kDispatch,             // a whole POST: dispatch its body, then answer 204
  kDrop,                 // end the connection without an answer
  kBadRequest,           // answer 400: a malformed request line or header block
  kContentTooLarge,      // answer 413: more body announced than the limit allows
  kHeadTooLarge,         // answer 431: a head longer than the limit
  kNotImplemented,       // answer 501: a method other than "POST"
  kVersionNotSupported,  // answer 505: HTTP/2 or later
};

// One request as far as it has been read. The texts are views into the bytes
// that were parsed and live only as long as those.
struct RelayRequest {
  RelayVerdict verdict = RelayVerdict::kNeedMoreBytes;
  // Once the head has been read whole and is well-formed (so not with kBadRequest,
  // kHeadTooLarge or kVersionNotSupported): the method as sent, and the value of
  // the first "Content-Length" header without the blanks around it, absent when
  // there is none.
  std::string_view method;
  std::optional<std::string_view> content_length;
  // kDispatch: exactly the announced number of bytes after the head (none without
  // a "Content-Length"); anything the client sent after them is not part of it.
  std::string_view body;
  // kNeedMoreBytes after a whole head: how many body bytes are still missing.
  // 0 while the head is incomplete, when any number of bytes may help.
  std::size_t missing_bytes = 0;
};

// Parses all that a client has sent on one connection so far, from its first
// byte. Pure. Any verdict but kNeedMoreBytes is final: every longer input that
// begins with `bytes` gets the same result, so a request may arrive in any number
// of pieces and the caller parses what it has after each read.
//
// Lines end in LF or CR LF; the head ends at the first empty line. The checks run
// in this order, the first that applies deciding: a head (or, while it has no
// end, the bytes so far) longer than the head limit gives kHeadTooLarge; a request
// line that is not three words ending in "HTTP/<major>.<minor>", HTTP/0.x, or a
// header line (other than a folded continuation) without a name before a colon
// gives kBadRequest, HTTP/2 or later kVersionNotSupported; a method other than
// "POST" (compared exactly) kNotImplemented; a "Content-Length" that is not a
// decimal integer (digits after at most one sign), or a negative one, kDrop; one
// above the body limit kContentTooLarge. Header names compare without regard to
// case.
//
// Each call scans `bytes` from the start, so a caller that parses after every
// read of a trickling client does work that grows with the square of the
// request's size; the limits and the read deadline bound it.
RelayRequest parse_relay_request(std::string_view bytes, const RelayLimits& limits = {});

}  // namespace internal

// Posts `url` to the running instance's relay (port from the port file) and
// answers whether it replied with a 2xx status. `timeout` bounds connecting and
// each wait for the reply. Never throws, never retries, logs nothing.
bool forward_callback_url(const std::string& url, double timeout = 2.0);

// ---------------------------------------------------------------------------
// macOS open-URL events

// The handler of get-URL events: routes each event's URL through
// _dispatch_callback_url. Never lets an error reach the event manager.
namespace internal {
class AppleURLHandler final : public platform::apple_events::EventHandler {
 public:
  void handle_event(const platform::apple_events::EventDescriptor& event,
                    platform::apple_events::EventDescriptor& reply) override;
};
}  // namespace internal

// The one handler object, kept for the life of the process once registered.
extern std::shared_ptr<internal::AppleURLHandler>& _apple_event_handler;

// Installs the get-URL handler (macOS only; callers check the system's name) and
// logs that it is registered. Errors of the platform reach the caller.
void register_url_scheme_handler();

// In a duplicate launch on macOS: catches a get-URL event that the system handed
// to this process, turning the run loop in 0.1 s slices for up to `timeout`
// seconds, then forwards what arrived (Apple, then password reset, then Google)
// to the running instance. Each URL is forwarded as the event brought it, not in
// its normalised form: the running instance's dispatch normalises it to the
// same stored URL, and its log line can still tell where a secret value ends
// (a value holding an encoded "&" loses that end once decoded). Returns at once
// on any other system.
void wait_briefly_for_stray_callback_and_forward(double timeout = 5.0);

}  // namespace core::oauth_bridge
