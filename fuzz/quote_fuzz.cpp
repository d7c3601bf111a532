// The quoted form of arbitrary bytes: reading the escapes back gives the bytes
// again, and the form holds no raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the quoted form back: the escapes as the writer uses them, with
// \udc80-\udcff standing for the byte that was not UTF-8.
std::string unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != q.back() || (q.front() != '\'' && q.front() != '"'))
    std::abort();
  const char quote = q.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    const char c = q[i];
    if (c == quote) std::abort();  // an unescaped enclosing quote
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    const char e = q[++i];
    std::size_t digits = 0;
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out.push_back(e);
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        std::abort();
    }
    const std::uint32_t cp =
        static_cast<std::uint32_t>(std::stoul(std::string(q.substr(i + 1, digits)), nullptr, 16));
    i += digits;
    if (cp >= 0xDC80 && cp <= 0xDCFF)
      out.push_back(static_cast<char>(cp & 0xFF));
    else
      append_utf8(out, cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string q = core::quote::quoted(text);
  if (!core::utf8::is_valid(q)) std::abort();
  for (char c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  if (unquote(q) != text) std::abort();
  return 0;
}
