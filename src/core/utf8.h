// UTF-8 checks shared by the text writers: strict decoding (no overlong forms,
// no surrogates, nothing past U+10FFFF), validation and repair.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

struct Decoded {
  std::uint32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not well-formed UTF-8
};

// The character that starts at byte `i` of `s` (i < s.size()).
Decoded decode_at(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence replaced by
// U+FFFD; `s` itself when it is valid.
std::string repaired(std::string_view s);

// Whether `code_point` is white space: the ASCII blanks and line breaks, the
// information separators U+001C to U+001F, U+0085, and Unicode's space separators
// and line and paragraph separators (U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The byte-order mark is not white space.
bool is_space(std::uint32_t code_point);

// `s` without white space at either end. Bytes that are not UTF-8 are kept.
std::string_view trim(std::string_view s);

}  // namespace core::utf8
