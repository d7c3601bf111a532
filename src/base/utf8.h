// UTF-8 checks shared by the text writers: strict decoding (no overlong forms,
// no surrogates, nothing past U+10FFFF), validation and repair.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace core::utf8 {

struct Decoded {
  std::uint32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not well-formed UTF-8
};

// The character that starts at byte `i` of `s` (i < s.size()).
Decoded decode_at(std::string_view s, std::size_t i);

// The number of bytes from the start of `s` that form well-formed UTF-8.
std::size_t valid_prefix_length(std::string_view s);

bool is_valid(std::string_view s);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`. Surrogates
// (U+D800 to U+DFFF) are not characters: the caller keeps them out.
void append(std::string& out, char32_t code_point);

// `s` with every ill-formed part replaced by U+FFFD, one per maximal subpart: a
// lead byte and the continuation bytes that could still begin a well-formed
// sequence are replaced together, and the byte that breaks the sequence starts
// afresh (never joining bytes across a character). `s` itself when it is valid.
std::string repaired(std::string_view s);

// How `repaired` reads the bytes of `s` from byte `i` (i < s.size()): the length
// of the piece it takes there, and whether that piece is a well-formed character
// (kept) or a maximal ill-formed subpart (one U+FFFD in its place).
struct Piece {
  std::size_t length;
  bool well_formed;
};
Piece piece_at(std::string_view s, std::size_t i);

// Whether `code_point` is white space: the ASCII blanks and line breaks, the
// information separators U+001C to U+001F, U+0085, and Unicode's space separators
// and line and paragraph separators (U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The byte-order mark is not white space.
bool is_space(std::uint32_t code_point);

// `s` without white space at either end. Bytes that are not UTF-8 are kept.
std::string_view trim(std::string_view s);

// A path from UTF-8 text. Use it wherever text of the program (environment
// values, settings, the page's requests) becomes a path: constructing a path
// from a plain std::string reads the bytes in the system's narrow encoding,
// which on Windows is the ANSI code page, so "k\xC3\xB6rvo" would name another
// folder there. The bytes are taken as they are (invalid UTF-8 is not repaired).
std::filesystem::path to_path(std::string_view text);

}  // namespace core::utf8
