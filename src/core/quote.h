// The quoted form in which log lines show a value or an error text.
//
// Thread-safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace core::quote {

// `text` in quoted form: enclosed in quotes with quotes, backslashes, control and
// non-printable characters escaped, so that a value's edges are visible in a log line.
std::string quoted(std::string_view text);

}  // namespace core::quote
