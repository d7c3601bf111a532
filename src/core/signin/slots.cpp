// Callback slots, their deliveries and the routing of a callback URL that arrived
// from outside, with the percent-decoding it relies on and the raising of the main
// window that follows a delivery; and the program's relay, which routes what it
// receives here.
#include <algorithm>
#include <atomic>
#include <memory>

#include "core/signin/oauth_bridge.h"
#include "core/signin/internal.h"
#include "base/logsafe.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "platform/webview/webview.h"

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

namespace internal {

namespace {

// Each slot's latest delivery.
std::optional<Delivery>& apple_delivery = *new std::optional<Delivery>;
std::optional<Delivery>& google_delivery = *new std::optional<Delivery>;
std::optional<Delivery>& reset_password_delivery = *new std::optional<Delivery>;

}  // namespace

Slot apple_slot() {
  return {_apple_callback_event, _apple_callback_url, _apple_callback_lock, apple_delivery,
          "delivered callback: ", "second instance caught a stray Apple callback, forwarding: ",
          "s waiting for the signinwithapple:// callback"};
}
Slot google_slot() {
  return {_google_callback_event, _google_callback_url, _google_callback_lock, google_delivery,
          "delivered Google callback: ", "second instance caught a stray Google callback, forwarding: ",
          "s waiting for the korvo://app-open (Google) callback"};
}
Slot reset_password_slot() {
  return {_reset_password_callback_event, _reset_password_callback_url, _reset_password_callback_lock,
          reset_password_delivery,
          "delivered reset-password callback: ",
          "second instance caught a stray reset-password callback, forwarding: ", ""};
}

std::optional<std::string> read_url(const Slot& slot) {
  std::lock_guard<std::mutex> hold(slot.lock);
  return slot.url;
}

std::optional<Delivery> read_delivery(const Slot& slot) {
  std::lock_guard<std::mutex> hold(slot.lock);
  if (!slot.url) return std::nullopt;
  if (slot.delivery && slot.delivery->url == *slot.url) return slot.delivery;
  return Delivery{*slot.url, *slot.url, loggable_url(*slot.url)};
}

}  // namespace internal

namespace {

using internal::Slot;

std::atomic<std::chrono::milliseconds::rep> window_step_wait_ms{platform::webview::DEFAULT_WAIT.count()};

// Stores the delivery's URL in the slot (with the forms it came in), logs the
// delivery as shown and sets the event.
void deliver(const Slot& slot, internal::Delivery delivery) {
  const std::string line = std::string(slot.delivered_text) + quote::quoted(delivery.shown);
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.url = delivery.url;
    slot.delivery = std::move(delivery);
  }
  _log(line);
  slot.event.set();
}

// A URL delivered as it came.
internal::Delivery as_it_came(const std::string& url) { return {url, url, loggable_url(url)}; }

// How an app-open callback that arrived as `as_received` appears in the log:
// normalised, as it is stored, with its secret values masked where the URL as
// received puts them.
std::string shown_normalized(std::string_view as_received) {
  return normalize_percent_encoding(loggable_url(as_received));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A range [begin, end) of bytes of a text.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// One percent-decoding pass: escapes are decoded inside maximal runs of ASCII
// characters only, each run's bytes then read as UTF-8; other runs pass through.
// With `origins`, also tells for each byte of the result the bytes of `text` it
// came from (an escape's three, a character's own, all the bytes behind one
// U+FFFD).
std::string percent_decode_once(std::string_view text, std::vector<Span>* origins = nullptr) {
  // Bytes that pass through unchanged come from themselves.
  const auto same_bytes = [origins](std::size_t first, std::size_t count) {
    if (origins != nullptr)
      for (std::size_t k = first; k < first + count; ++k) origins->push_back({k, k + 1});
  };
  if (origins != nullptr) origins->clear();
  if (text.find('%') == std::string_view::npos) {
    same_bytes(0, text.size());
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::string run_bytes;
  std::vector<Span> run_spans;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    const bool ascii = static_cast<unsigned char>(text[i]) < 0x80;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x80) == ascii) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (!ascii) {
      out.append(run);
      same_bytes(i, run.size());
      i = end;
      continue;
    }
    run_bytes.clear();
    run_spans.clear();
    for (std::size_t k = 0; k < run.size(); ++k) {
      const bool escape =
          run[k] == '%' && k + 2 < run.size() && is_hex_digit(run[k + 1]) && is_hex_digit(run[k + 2]);
      run_bytes.push_back(escape ? static_cast<char>(hex_value(run[k + 1]) * 16 + hex_value(run[k + 2])) : run[k]);
      if (origins != nullptr) run_spans.push_back({i + k, i + k + (escape ? 3 : 1)});
      if (escape) k += 2;
    }
    if (origins == nullptr) {
      out += core::utf8::repaired(run_bytes);
    } else {
      // As `repaired` reads them: each piece keeps its bytes or becomes U+FFFD.
      for (std::size_t p = 0; p < run_bytes.size();) {
        const core::utf8::Piece piece = core::utf8::piece_at(run_bytes, p);
        const std::string_view bytes =
            piece.well_formed ? std::string_view(run_bytes).substr(p, piece.length) : "\xEF\xBF\xBD";
        out.append(bytes);
        origins->insert(origins->end(), bytes.size(), Span{run_spans[p].begin, run_spans[p + piece.length - 1].end});
        p += piece.length;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace

void deliver_apple_callback(const std::string& url) { deliver(internal::apple_slot(), as_it_came(url)); }
void deliver_google_callback(const std::string& url) { deliver(internal::google_slot(), as_it_came(url)); }
void deliver_reset_password_callback(const std::string& url) {
  deliver(internal::reset_password_slot(), as_it_came(url));
}
void deliver_reset_password_callback(const std::string& url, std::string_view as_received) {
  deliver(internal::reset_password_slot(), {url, std::string(as_received), shown_normalized(as_received)});
}

std::string loggable_url(std::string_view url) {
  try {
    // Each level of encoding that normalisation undoes may hold parameters of
    // its own (a wrapped link's "%26code%3D..."), so every level is searched,
    // each byte of a level knowing the bytes of `url` it came from.
    std::vector<Span> masked;
    std::string level(url);
    std::vector<Span> origin;
    origin.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) origin.push_back({i, i + 1});
    for (int pass = 0;; ++pass) {
      for (const auto& [begin, end] : core::logsafe::url_secret_values(level))
        masked.push_back({origin[begin].begin, origin[end - 1].end});
      if (pass == DEFAULT_NORMALIZE_PASSES) break;
      std::vector<Span> step;
      std::string next = percent_decode_once(level, &step);
      if (next == level) break;
      for (Span& from : step) from = {origin[from.begin].begin, origin[from.end - 1].end};
      level = std::move(next);
      origin = std::move(step);
    }
    std::sort(masked.begin(), masked.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string shown;
    std::size_t copied = 0;
    for (const Span& span : masked) {
      if (span.end <= copied) continue;  // inside a value masked already
      if (span.begin >= copied) {
        shown.append(url.substr(copied, span.begin - copied));
        shown.append("***");
      }
      copied = span.end;
    }
    shown.append(url.substr(copied));
    return shown;
  } catch (...) {
    // Failing closed: a URL that cannot be searched is not shown at all.
    return "[URL withheld: " + std::to_string(url.size()) + " bytes]";
  }
}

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
    deliver(internal::apple_slot(), as_it_came(url));
    _focus_main_window();
    return;
  }
  const std::string normalized = normalize_percent_encoding(url);
  if (normalized.starts_with(APP_OPEN_PREFIX)) {
    const Slot slot = normalized.find("oid=") != std::string::npos ? internal::reset_password_slot()
                                                                   : internal::google_slot();
    deliver(slot, {normalized, url, shown_normalized(url)});
    _focus_main_window();
    return;
  }
  _log("unrecognized custom-scheme callback, ignoring: " + quote::quoted(loggable_url(url)));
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

void start_callback_relay() {
  const std::uint16_t port = internal::start_relay(_dispatch_callback_url);
  _log("callback relay listening on 127.0.0.1:" + std::to_string(port));
}

}  // namespace core::oauth_bridge
