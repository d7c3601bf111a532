// What the files of the sign-in callback module share among themselves: the
// callback slots seen as one record per kind, the conversion of the page's
// seconds into a clock duration, and the small text readers that both the relay
// and its client use. Only files in this folder include it; everything else goes
// through core/signin/oauth_bridge.h.
//
// Thread-safety: every function may be called from any thread. A Slot refers to
// the process-wide slot objects; its URL is read or written only under its mutex.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"

namespace core::oauth_bridge::internal {

using Clock = std::chrono::steady_clock;

// A delivered URL with what it came from: the URL as it was received (before
// normalisation) and how the delivery showed it in the log (secret values masked
// where the URL as received put them).
struct Delivery {
  std::string url;
  std::string as_received;
  std::string shown;
};

// One callback kind's slot and the log texts that go with it.
struct Slot {
  Event& event;
  std::optional<std::string>& url;
  std::mutex& lock;
  std::optional<Delivery>& delivery;  // the latest delivery; guarded by `lock` too
  std::string_view delivered_text;  // the delivery's log line, before the URL
  std::string_view stray_text;      // a duplicate macOS launch's forward line
  std::string_view timeout_text;    // the sign-in wait's time-out line, after the time-out
};

Slot apple_slot();
Slot google_slot();
Slot reset_password_slot();

// The slot's URL as it is now, read under its mutex.
std::optional<std::string> read_url(const Slot& slot);

// The slot's URL with its delivery's other forms; for a URL that got into the
// slot otherwise, the URL itself as received and loggable_url of it as shown.
// Absent when the slot holds none. Read under the slot's mutex.
std::optional<Delivery> read_delivery(const Slot& slot);

// Seconds as a steady-clock duration; bounded so that absurd values cannot
// overflow (about 31 years either way), NaN counts as zero.
Clock::duration to_duration(double seconds);

// `s` without blanks (space, tab, CR, LF, VT, FF) on either side.
std::string_view trim_blanks(std::string_view s);

// A decimal integer with an optional sign, nothing else; absent otherwise. Values
// beyond the range of long long come back as its nearest end, so a huge length
// still reads as too large rather than as no number.
std::optional<long long> parse_decimal(std::string_view text);

// Where the head of an HTTP request in `data` ends (just past its blank line,
// a line feed followed by a line feed or by CR LF), looking at the line feeds
// from byte `from` on; npos when there is none yet.
std::size_t head_end(std::string_view data, std::size_t from = 0);

// Splits a line at runs of spaces and tabs; the words are views into `line`.
std::vector<std::string_view> words_of(std::string_view line);

}  // namespace core::oauth_bridge::internal
