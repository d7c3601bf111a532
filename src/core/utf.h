// Strict UTF-8 reading and writing shared by the JSON writer and the credential
// layer.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace core::utf {

// Decodes the UTF-8 sequence at s[i] into `cp` and moves `i` past it. False (and
// `i` unchanged) for a truncated or malformed sequence, an overlong form, an
// encoded surrogate or a code point above U+10FFFF.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp);

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace core::utf
