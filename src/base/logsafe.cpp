#include "base/logsafe.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/regex.h"
#include "base/utf8.h"

namespace core::logsafe {
namespace {

// The nine parameter names whose values never reach the log, in this order.
// What a secret value is replaced with.
constexpr std::string_view MASK = "***";

constexpr std::string_view SECRETS =
    "access_token|id_token|refresh_token|resetPassCode|oid|code|otp|hotp|password";

// SECRETS as pattern text. Caseless matching takes the Unicode case variants of
// each letter (U+017F for s, U+212A for k), but PCRE2 does not pair i with the
// dotless i (U+0131, whose upper case is I) or the dotted capital I (U+0130,
// whose lower case is i): they are added by hand.
std::string names() {
  std::string out;
  for (const char c : SECRETS) {
    if (c == 'i')
      out += "[i\\x{131}\\x{130}]";
    else
      out += c;
  }
  return out;
}

// The white space of both patterns: the program's, as regex::SPACE_CHARS says.
std::string space() { return "[" + std::string(regex::SPACE_CHARS) + "]"; }

// The names one by one, as `name_may_end_at` tries them.
constexpr std::array<std::string_view, 9> NAME_LIST = {"access_token", "id_token", "refresh_token",
                                                       "resetPassCode", "oid",      "code",
                                                       "otp",           "hotp",     "password"};
static_assert([] {
  std::string_view rest = SECRETS;
  for (const std::string_view name : NAME_LIST) {
    if (rest.substr(0, name.size()) != name) return false;
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
  }
  return rest.empty();
}());

// Whether a secret name can end right before text[at]. The names' case
// variants outside ASCII (U+212A for k, U+017F for s, U+0130 and U+0131 for i)
// are not ASCII bytes, so a name whose length in bytes before `at` holds only
// ASCII must equal those bytes in ASCII letter case, or it does not end there.
// Called at every "=" of a text: the last letter rules out most at once.
bool name_may_end_at(std::string_view text, std::size_t at) {
  const auto last = static_cast<unsigned char>(at > 0 ? text[at - 1] : 0);
  const bool ascii_last = last < 0x80;
  const char lower_last = static_cast<char>(last | 0x20);
  // Every name ends in n, e, d or p.
  if (ascii_last && lower_last != 'n' && lower_last != 'e' && lower_last != 'd' && lower_last != 'p') return false;
  for (const std::string_view name : NAME_LIST) {
    if (at < name.size()) continue;
    if (ascii_last && lower_last != name.back()) continue;
    const std::string_view before = text.substr(at - name.size(), name.size());
    bool ascii = true;
    for (const char c : before) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii || core::ascii::equals_ignoring_case(before, name)) return true;
  }
  return false;
}

// name=value in URLs, query strings and fragments. The value runs to the first
// "&", "#", white space (any script) or quote; "\b" is the Unicode word boundary.
// Every match has its "=" right after the name: at most 13 characters of at most
// 3 bytes each (a name letter's case variants, such as U+212A for k, are
// longer than one byte), so only the 39 bytes before each "=" need a search,
// and only before an "=" that a name can stand in front of.
const regex::Regex& url_re() {
  static const regex::Regex re(
      "(?i)\\b(" + names() + ")=[^&#'\"" + std::string(regex::SPACE_CHARS) + "]+",
      regex::Mode::Default, regex::Anchor{'=', 39, &name_may_end_at});
  return re;
}

// A secret name=value in a URL's own structure: the value runs to the next
// parameter ("&" or "#") or the URL's end; the same anchor holds.
const regex::Regex& url_value_re() {
  static const regex::Regex re("(?i)\\b(" + names() + ")=[^&#]+", regex::Mode::Default,
                               regex::Anchor{'=', 39, &name_may_end_at});
  return re;
}

// 'name': 'value' in JSON text and printed dictionaries: group 1 is the quoted
// name with the colon and the white space around it, group 2 the value's quote;
// the value is the shortest run on one line closed by a quote of its own kind.
const regex::Regex& map_re() {
  static const regex::Regex re("(?i)(['\"](?:" + names() + ")['\"]" + space() + "*:" + space() +
                               "*)(['\"]).*?\\2");
  return re;
}

// Walks `msg` as redaction masks it, in one pass over the text as given. That
// gives the same text as masking the URL form first and then the quoted form in
// the result: a URL match holds no quote, so it lies either wholly inside a
// quoted value (which is masked whole anyway) or wholly outside the quoted
// match, and masking it changes no quote, name, white space or colon, so the
// quoted form finds the same matches before and after it.
// `sink` gets, in order: size(n), the length of the URL-masked text, once
// before anything else; keep(run) for each run that stays as it is; and
// mask(value) for each value that MASK replaces (a quoted value as it stands in
// `msg`, URL values inside it unmasked), which answers false to stop the walk.
template <class Sink>
void walk(std::string_view msg, Sink& sink) {
  // The URL values to mask, [begin, end) left to right.
  std::vector<std::pair<std::size_t, std::size_t>> url_values;
  // Room for one value in every 512 bytes, far more than a log holds: the list
  // is written once, never moved to larger memory (only what is used is touched).
  url_values.reserve(msg.size() / 512);
  std::size_t size = msg.size();
  const bool utf8 = core::utf8::is_valid(msg);  // checked once for both searches
  url_re().for_each(msg, [&](const regex::Match& m) {
    const std::size_t value = m.begin() + m.group(1).size() + 1;
    url_values.emplace_back(value, m.end());
    size = size - (m.end() - value) + MASK.size();
    return true;
  }, utf8);
  sink.size(size);

  std::size_t passed = 0;    // msg[0, passed) has gone to `sink`
  std::size_t next_url = 0;  // the first URL value not yet passed
  bool going = true;
  // Passes msg[passed, end) with its URL values masked; those inside a quoted
  // value already masked (before `passed`) are passed over.
  const auto pass_until = [&](std::size_t end) {
    for (; going && next_url < url_values.size() && url_values[next_url].second <= end; ++next_url) {
      const auto [begin, value_end] = url_values[next_url];
      if (begin < passed) continue;
      sink.keep(msg.substr(passed, begin - passed));
      going = sink.mask(msg.substr(begin, value_end - begin));
      passed = value_end;
    }
    if (!going) return;
    sink.keep(msg.substr(passed, end - passed));
    passed = end;
  };
  map_re().for_each(msg, [&](const regex::Match& m) {
    const std::size_t quote = m.group(2).size();
    const std::size_t value = m.begin() + m.group(1).size() + quote;
    pass_until(value);
    if (!going) return false;
    const std::size_t value_end = m.end() - quote;  // the closing quote stays
    going = sink.mask(msg.substr(value, value_end - value));
    passed = value_end;
    return going;
  }, utf8);
  if (going) pass_until(msg.size());
}

}  // namespace

namespace internal {

std::optional<std::string> try_redact(std::string_view msg) noexcept {
  try {
    struct Output {
      std::string text;
      void size(std::size_t n) { text.reserve(n); }
      void keep(std::string_view run) { text.append(run); }
      bool mask(std::string_view) {
        text.append(MASK);
        return true;
      }
    } out;
    walk(msg, out);
    return std::move(out.text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> is_redacted(std::string_view msg) noexcept {
  try {
    // Redaction changes the text exactly when a value it masks is not MASK
    // already: a quoted value that becomes MASK after its URL values are
    // masked held none (a masked one reads "name=***"), so it was MASK before.
    struct Check {
      bool unchanged = true;
      void size(std::size_t) {}
      void keep(std::string_view) {}
      bool mask(std::string_view value) {
        unchanged = value == MASK;
        return unchanged;
      }
    } check;
    walk(msg, check);
    return check.unchanged;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace internal

std::vector<std::pair<std::size_t, std::size_t>> url_secret_values(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> values;
  url_value_re().for_each(url, [&](const regex::Match& m) {
    values.emplace_back(m.begin() + m.group(1).size() + 1, m.end());
    return true;
  });
  return values;
}

std::string redact(std::string_view msg) {
  // Failing closed: when the text cannot be searched (out of memory), none of it
  // may reach the log, since it may hold a secret.
  if (auto masked = internal::try_redact(msg)) return std::move(*masked);
  try {
    return "[redaction failed: " + std::to_string(msg.size()) + " bytes withheld]";
  } catch (...) {
    return {};
  }
}

}  // namespace core::logsafe
