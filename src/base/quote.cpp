#include "base/quote.h"

#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "base/regex.h"
#include "base/utf8.h"
#include "base/type_name.h"

namespace core::quote {
namespace {

// Unicode control, format, surrogate, private-use, unassigned and separator
// characters: the ones written as escapes.
bool is_unprintable(std::string_view utf8_char) {
  static const regex::Regex re("[\\p{C}\\p{Z}]");
  return re.matches_at_start(utf8_char);
}

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  char buf[12];
  if (code_point <= 0xFF)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(code_point));
  else if (code_point <= 0xFFFF)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code_point));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(code_point));
  out.append(buf);
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (d.length == 0) {
      // A byte that is not UTF-8 shows as the lone surrogate that stands for it
      // in an undecodable name or argument (U+DC80 to U+DCFF), so it cannot be
      // mistaken for the character of the same number.
      append_hex_escape(out, 0xDC00 | static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    const std::uint32_t c = d.code_point;
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (is_unprintable(text.substr(i, d.length))) {
      append_hex_escape(out, c);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out.push_back(quote);
  return out;
}

std::string described_error(const std::exception& error, TypeName type_name) {
  const std::string_view message = error.what();
  std::string name = core::demangled_type_name(typeid(error));
  if (type_name == TypeName::kUnqualified) {
    // The last "::" before any template arguments: "std::system_error" -> "system_error".
    const auto cut = name.rfind("::", name.find('<'));
    if (cut != std::string::npos) name.erase(0, cut + 2);
  }
  return name + "(" + (message.empty() ? std::string() : quoted(message)) + ")";
}

}  // namespace core::quote
