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

}  // namespace core::utf8
