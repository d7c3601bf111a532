/*
 * Strict UTF-8 decoding and the validation, repair, encoding and trimming around it. decode_at is
 * the one judge of what is well-formed, and its length of 0 is the signal the others act on:
 * validation stops there, repair substitutes U+FFFD, and trimming keeps the bytes. The functions
 * share no state, and positions passed in must lie inside the text.
 */
#include "base/utf8.h"

#include <cstring>

namespace core::utf8 {

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  std::uint32_t cp;
  std::uint32_t min;
  // C0 and C1 could only begin overlong forms and F5 to FF only values past U+10FFFF, so they fall
  // through to the failure branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Written as a subtraction because i < s.size() holds, so it cannot wrap; a sequence cut off by
  // the end of the text counts as ill-formed.
  if (s.size() - i < n) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The lead byte alone does not exclude everything: E0 80 80 decodes to 0, below the minimum
  // 0x800, and ED A0 80 to the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

namespace {

// The length of the maximal subpart at byte `i`, where no well-formed character
// starts: at least 1, plus the continuation bytes that could still complete it.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;  // narrower: no overlong forms,
  if (lead >= 0xC2 && lead <= 0xDF) {                    // surrogates or code points
    length = 2;                                          // above U+10FFFF
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  }
  // The lead byte is always taken, so callers always advance. E2 82 41 gives 2, leaving 41 to be
  // read afresh; ED A0 80 gives 1, since A0 is above the 9F allowed after ED.
  std::size_t taken = 1;
  while (taken < length && i + taken < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + taken]);
    const bool fits = taken == 1 ? (b >= second_low && b <= second_high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::size_t valid_prefix_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: the common case of log text.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      // memcpy reads the word at any alignment, and the mask tests the top bit of all eight bytes,
      // so byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    // Steps over the ASCII bytes that precede a non-ASCII one in the same word, or the last few
    // bytes of the text.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = decode_at(s, i).length;
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid(std::string_view s) { return valid_prefix_length(s) == s.size(); }

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
    return;
  }
  // The number of continuation bytes, six bits each. U+20AC needs 2: the lead is E0 | 2 = E2, then
  // 82 and AC follow.
  const int extra = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  static constexpr unsigned char LEAD[] = {0, 0xC0, 0xE0, 0xF0};
  out.push_back(static_cast<char>(LEAD[extra] | (code_point >> (6 * extra))));
  for (int k = extra - 1; k >= 0; --k) {
    out.push_back(static_cast<char>(0x80 | ((code_point >> (6 * k)) & 0x3F)));
  }
}

Piece piece_at(std::string_view s, std::size_t i) {
  const std::size_t n = decode_at(s, i).length;
  if (n == 0) return {ill_formed_length(s, i), false};
  return {n, true};
}

std::string repaired(std::string_view s) {
  // Valid text is returned without the piecewise pass; otherwise the valid prefix is copied in one
  // go and repair starts at the first bad byte.
  std::size_t i = valid_prefix_length(s);
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const Piece piece = piece_at(s, i);
    if (piece.well_formed)
      out.append(s.substr(i, piece.length));
    else
      out.append("\xEF\xBF\xBD");
    i += piece.length;
  }
  return out;
}

bool is_space(std::uint32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // From the front, one character at a time.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_at(s, begin);
    if (d.length == 0 || !is_space(d.code_point)) break;
    begin += d.length;
  }
  // From the back: find where the last character starts (at most 4 bytes back).
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Never steps back past begin, so the two ends cannot cross; text that is all white space has
    // left this loop unentered and gives an empty view.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_at(s, start);
    // The character must fill the bytes up to end exactly. For "a" followed by a stray 80, start
    // reaches the "a", whose length 1 differs from 2, so trimming stops and the stray byte stays.
    if (d.length != end - start || !is_space(d.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::filesystem::path to_path(std::string_view text) {
  // The char8_t element type is what makes the path constructor read the bytes as UTF-8.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace core::utf8
