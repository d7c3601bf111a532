// Masks the values of secret parameters before a text reaches the diagnostic log.
//
// Thread-safety: pure; callable from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace core::logsafe {

// `msg` with every secret value masked ("code=x" -> "code=***", {"code": "x"} -> {"code": "***"}).
// Never fails; changes nothing else; redact(redact(x)) == redact(x).
std::string redact(std::string_view msg);

}  // namespace core::logsafe
