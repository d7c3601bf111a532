#include "core/json_text.h"

#include <cmath>
#include <cstdint>

#include "core/numtext.h"
#include "core/utf8.h"

namespace core::json_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Containers nested deeper than this are refused rather than written: the writers
// recurse once per level, and a value a few ten thousand levels deep (a crafted
// record or legacy file) would otherwise overflow the thread's stack.
constexpr int kMaxDepth = 1000;

// `depth` is 0 for the outermost container.
void check_depth(int depth) {
  if (depth >= kMaxDepth) throw UnwritableValue("value is nested too deeply");
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void append_number(std::string& out, const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out += std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw UnwritableValue("number is not finite");
    out += numtext::shortest_repr(d);
  }
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, value);
      return;
    default:
      throw UnwritableValue("value has no JSON text");
  }
}

void write_line(std::string& out, const Json& value, int depth) {
  if (value.is_object() || value.is_array()) check_depth(depth);
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_string(out, key);
      out += ": ";
      write_line(out, member, depth + 1);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_line(out, element, depth + 1);
    }
    out.push_back(']');
  } else {
    append_scalar(out, value);
  }
}

struct IndentStyle {
  std::string_view line_end;
  int width;
};

void write_indented(std::string& out, const Json& value, const IndentStyle& style, int depth) {
  const bool container = value.is_object() || value.is_array();
  if (!container || value.empty()) {
    write_line(out, value, depth);  // scalars, "[]" and "{}"
    return;
  }
  check_depth(depth);
  const std::size_t inner = static_cast<std::size_t>(style.width) * (depth + 1);
  const std::size_t outer = static_cast<std::size_t>(style.width) * depth;
  const bool object = value.is_object();
  out.push_back(object ? '{' : '[');
  bool first = true;
  // Iterators, not items(): items() would spell out every array index as text.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    out += style.line_end;
    out.append(inner, ' ');
    if (object) {
      append_string(out, it.key());
      out += ": ";
    }
    write_indented(out, *it, style, depth + 1);
  }
  out += style.line_end;
  out.append(outer, ' ');
  out.push_back(object ? '}' : ']');
}

}  // namespace

void append_string(std::string& out, std::string_view utf8) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < utf8.size()) {
    // A run of characters that stand for themselves goes in at once.
    std::size_t run = i;
    while (run < utf8.size() && utf8[run] >= 0x20 && utf8[run] <= 0x7E && utf8[run] != '"' &&
           utf8[run] != '\\')
      ++run;
    if (run > i) {
      out.append(utf8.substr(i, run - i));
      i = run;
      continue;
    }
    std::uint32_t cp = static_cast<unsigned char>(utf8[i]);
    if (cp < 0x80) {
      ++i;
    } else {
      const core::utf8::Decoded d = core::utf8::decode_at(utf8, i);
      if (d.length == 0) throw UnwritableValue("string is not valid UTF-8");
      cp = d.code_point;
      i += d.length;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Printable ASCII went in with its run above: what is left here is escaped.
    if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string to_line(const Json& value) {
  std::string out;
  write_line(out, value, 0);
  return out;
}

std::string to_indented(const Json& value, std::string_view line_end, int indent) {
  std::string out;
  write_indented(out, value, IndentStyle{line_end, indent}, 0);
  return out;
}

Json parse(std::string_view text) {
  // The parser underneath skips a byte-order mark; a file that starts with one is
  // not a JSON text to us.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw ParseError("text begins with a byte-order mark");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw ParseError(e.what());
  }
}

}  // namespace core::json_text
