// Masks the values of secret parameters before a text reaches the diagnostic log.
//
// Thread-safety: pure; callable from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::logsafe {

// `msg` with every secret value masked ("code=x" -> "code=***", {"code": "x"} -> {"code": "***"}).
// Never fails; changes nothing else; redact(redact(x)) == redact(x).
// The patterns are PCRE2's, with Unicode word boundaries, the program's white
// space (utf8::is_space) and names in any letter case, Unicode's case variants
// (such as U+0130 and U+0131 for i, U+212A for k) included. Text that
// is not valid UTF-8 is searched too (invalid bytes never belong to a name). Should
// the search itself fail (out of memory), the whole text is withheld and a short
// note stands in its place: a secret never passes unmasked.
std::string redact(std::string_view msg);

// Where the secret values of `url` lie when it is read as a URL on its own,
// as byte ranges [first, second) of `url`, left to right. A secret parameter is
// found as `redact` finds one (the same names in any letter case, a word
// boundary before the name, then "="), but its value runs in the URL's own
// structure: up to the next parameter, that is the next "&" or "#", or the end
// of `url`, whatever it holds on the way (blanks, quotes, line breaks, "%"
// escapes). Empty values are not listed. Meant for a URL alone, not for a text
// that holds one among other words: the value would run to the text's end.
std::vector<std::pair<std::size_t, std::size_t>> url_secret_values(std::string_view url);

namespace internal {
// As redact, but nullopt when the search failed, so that a caller holding text it
// must not lose (the start-up rewrite of the log) can keep the original.
std::optional<std::string> try_redact(std::string_view msg) noexcept;
// Whether redact(msg) == msg, without building the redacted text; nullopt when
// the search failed.
std::optional<bool> is_redacted(std::string_view msg) noexcept;
}  // namespace internal

}  // namespace core::logsafe
