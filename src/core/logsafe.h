// Masks the values of secret parameters before a text reaches the diagnostic log.
//
// Thread-safety: pure; callable from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

namespace internal {
// As redact, but nullopt when the search failed, so that a caller holding text it
// must not lose (the start-up rewrite of the log) can keep the original.
std::optional<std::string> try_redact(std::string_view msg) noexcept;
}  // namespace internal

}  // namespace core::logsafe
