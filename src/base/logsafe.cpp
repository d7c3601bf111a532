#include "base/logsafe.h"

#include "base/regex.h"

namespace core::logsafe {
namespace {

// The nine parameter names whose values never reach the log, in this order.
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

// name=value in URLs, query strings and fragments. The value runs to the first
// "&", "#", white space (any script) or quote; "\b" is the Unicode word boundary.
// Every match has its "=" right after the name: at most 13 characters of at most
// 3 bytes each (a name letter's case variants, such as U+212A for k, are
// longer than one byte), so only the 39 bytes before each "=" need a search.
const regex::Regex& url_re() {
  static const regex::Regex re(
      "(?i)\\b(" + names() + ")=[^&#'\"" + std::string(regex::SPACE_CHARS) + "]+",
      regex::Mode::Default, regex::Anchor{'=', 39});
  return re;
}

// A secret name=value in a URL's own structure: the value runs to the next
// parameter ("&" or "#") or the URL's end; the same anchor holds.
const regex::Regex& url_value_re() {
  static const regex::Regex re("(?i)\\b(" + names() + ")=[^&#]+", regex::Mode::Default, regex::Anchor{'=', 39});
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

}  // namespace

namespace internal {

std::optional<std::string> try_redact(std::string_view msg) noexcept {
  try {
    std::string urls_masked =
        url_re().replace_all(msg, [](const regex::Match& m, std::string& out) {
          out.append(m.group(1));
          out.append("=***");
        });
    return map_re().replace_all(urls_masked, [](const regex::Match& m, std::string& out) {
      const std::string_view quote = m.group(2);
      out.append(m.group(1));
      out.append(quote);
      out.append("***");
      out.append(quote);
    });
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
