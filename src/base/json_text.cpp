#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/numtext.h"
#include "base/utf8.h"

namespace core::json_text {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Containers nested deeper than MAX_DEPTH are refused rather than written: the
// writers recurse once per level, and a value a few ten thousand levels deep (a
// crafted record or legacy file) would otherwise overflow the thread's stack.
// `depth` is 0 for the outermost container.
void check_level(int depth) {
  if (depth >= MAX_DEPTH) throw UnwritableValue("value is nested too deeply");
}

void check_nesting(const Json& value, int depth) {
  if (!value.is_object() && !value.is_array()) return;
  check_level(depth);
  for (const Json& member : value) check_nesting(member, depth + 1);
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(HEX[(unit >> 12) & 0xF]);
  out.push_back(HEX[(unit >> 8) & 0xF]);
  out.push_back(HEX[(unit >> 4) & 0xF]);
  out.push_back(HEX[unit & 0xF]);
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

void append_scalar(std::string& out, const Json& value, InvalidUtf8 invalid) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), invalid);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, value);
      return;
    case Json::value_t::binary:
      if (!is_big_integer(value)) break;
      out.append(value.get_binary().begin(), value.get_binary().end());
      return;
    default:
      break;
  }
  throw UnwritableValue("value has no JSON text");
}

void write_line(std::string& out, const Json& value, InvalidUtf8 invalid, int depth) {
  if (value.is_object() || value.is_array()) check_level(depth);
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      append_string(out, key, invalid);
      out += ": ";
      write_line(out, member, invalid, depth + 1);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_line(out, element, invalid, depth + 1);
    }
    out.push_back(']');
  } else {
    append_scalar(out, value, invalid);
  }
}

struct IndentStyle {
  std::string_view line_end;
  int width;
  InvalidUtf8 invalid;
};

void write_indented(std::string& out, const Json& value, const IndentStyle& style, int depth) {
  const bool container = value.is_object() || value.is_array();
  if (!container || value.empty()) {
    write_line(out, value, style.invalid, depth);  // scalars, "[]" and "{}"
    return;
  }
  check_level(depth);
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
      append_string(out, it.key(), style.invalid);
      out += ": ";
    }
    write_indented(out, *it, style, depth + 1);
  }
  out += style.line_end;
  out.append(outer, ' ');
  out.push_back(object ? '}' : ']');
}

}  // namespace

void append_string(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters that stand for themselves goes in at once.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] <= 0x7E && text[run] != '"' &&
           text[run] != '\\')
      ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    std::uint32_t cp = static_cast<unsigned char>(text[i]);
    if (cp < 0x80) {
      ++i;
    } else {
      const core::utf8::Decoded d = core::utf8::decode_at(text, i);
      if (d.length == 0) {
        if (invalid == InvalidUtf8::kRefuse) throw UnwritableValue("string is not valid UTF-8");
        // One stray byte: the lone surrogate that carries it. Well-formed UTF-8
        // never decodes to a surrogate, so the escape cannot stand for a character.
        append_u_escape(out, 0xDC00 | cp);
        ++i;
        continue;
      }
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

bool nested_too_deeply(const Json& value) {
  try {
    check_nesting(value, 0);
    return false;
  } catch (const UnwritableValue&) {
    return true;
  }
}

void check_depth(const Json& value, int enclosing) { check_nesting(value, enclosing); }

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

bool is_number(const Json& value) { return value.is_number() || is_big_integer(value); }

double to_double(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!is_big_integer(value)) throw std::invalid_argument(std::string("not a number: ") + value.type_name());
  const Json::binary_t& digits = value.get_binary();
  const char* const first = reinterpret_cast<const char*>(digits.data());
  double result = 0;
  std::from_chars(first, first + digits.size(), result);  // in range: parse made sure
  return result;
}

const char* type_name(const Json& value) { return is_big_integer(value) ? "number" : value.type_name(); }

std::string to_line(const Json& value, InvalidUtf8 invalid) {
  std::string out;
  write_line(out, value, invalid, 0);
  return out;
}

void append_line(std::string& out, const Json& value, InvalidUtf8 invalid) {
  const std::size_t before = out.size();
  try {
    write_line(out, value, invalid, 0);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

std::string to_indented(const Json& value, std::string_view line_end, int indent, InvalidUtf8 invalid) {
  std::string out;
  write_indented(out, value, IndentStyle{line_end, indent, invalid}, 0);
  return out;
}

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number text that no double can hold is too small for one rather than
// too large: the decimal exponent of its first significant digit is negative.
bool underflows(std::string_view number) {
  if (number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;  // zero: never out of range
  long long exponent = first < point ? static_cast<long long>(point - first) - 1
                                     : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    std::string_view written = number.substr(e + 1);
    const bool negative = written.front() == '-';
    if (written.front() == '-' || written.front() == '+') written.remove_prefix(1);
    long long value = 0;  // saturated: past a billion only its sign matters
    for (const char c : written) value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    exponent += negative ? -value : value;
  }
  return exponent < 0;
}

// One JSON text into a Json value. Containers are read with a stack of their
// own rather than by recursion, so that no nesting can overflow the thread's stack.
class Parser {
 public:
  Parser(std::string_view text, LoneSurrogates lone) : text_(text), lone_(lone) {}

  Json run() {
    if (text_.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) {
      throw ParseError("text begins with a byte-order mark");
    }
    Json root;
    std::vector<Json*> open;  // containers whose members are being read, innermost last
    Json* slot = &root;       // where the next value goes
    for (;;) {
      if (read_value(*slot)) {
        open.push_back(slot);
        slot = first_slot(*slot);
        if (slot) continue;
        open.pop_back();  // it was empty
      }
      // After a value: close what ends here, or go on with the next member.
      for (;;) {
        skip_space();
        if (open.empty()) {
          if (pos_ != text_.size()) fail("text goes on after the value");
          return root;
        }
        Json& container = *open.back();
        const char close = container.is_object() ? '}' : ']';
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          slot = next_slot(container);
          break;
        }
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        fail(container.is_object() ? "',' or '}' expected" : "',' or ']' expected");
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError(what + " at byte " + std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  // Reads one value into `slot`; for an object or array reads only its opening
  // bracket, makes `slot` an empty one and returns true.
  bool read_value(Json& slot) {
    skip_space();
    if (pos_ == text_.size()) fail("value expected");
    switch (text_[pos_]) {
      case '{':
        ++pos_;
        slot = Json::object();
        return true;
      case '[':
        ++pos_;
        slot = Json::array();
        return true;
      case '"':
        slot = read_string();
        return false;
      case 't':
        read_word("true");
        slot = true;
        return false;
      case 'f':
        read_word("false");
        slot = false;
        return false;
      case 'n':
        read_word("null");
        slot = nullptr;
        return false;
      default:
        slot = read_number();
        return false;
    }
  }

  // The slot of the first member of a container just opened; null when it is empty
  // (its closing bracket is then read).
  Json* first_slot(Json& container) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == (container.is_object() ? '}' : ']')) {
      ++pos_;
      return nullptr;
    }
    return next_slot(container);
  }

  Json* next_slot(Json& container) {
    if (container.is_array()) return &container.emplace_back();
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '"') fail("object key expected");
    std::string key = read_string();
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != ':') fail("':' expected");
    ++pos_;
    return &container[std::move(key)];  // a repeated key: its first place, the value that follows
  }

  void read_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) fail("unknown word");
    pos_ += word.size();
  }

  Json read_number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t first = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == first) fail("digit expected");
    };
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;  // no further digits after a leading zero
    } else {
      digits();
    }
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      digits();
      integer = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      digits();
      integer = false;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    const char* const first = number.data();
    const char* const last = first + number.size();
    // Integers as the signed or unsigned 64-bit integer they fit; beyond that as
    // their digits, as long as a double can stand for them where a number is read.
    if (integer && negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    } else if (integer) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    }
    double value = 0;
    if (std::from_chars(first, last, value).ec == std::errc()) {
      if (!integer) return value;
      return Json::binary(Json::binary_t::container_type(number.begin(), number.end()), BIG_INTEGER_SUBTYPE);
    }
    if (underflows(number)) return negative ? -0.0 : 0.0;
    pos_ = start;
    fail("number too large for a double");
  }

  std::uint32_t read_hex4() {
    if (text_.size() - pos_ < 4) fail("four hex digits expected");
    std::uint32_t unit = 0;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, unit, 16);
    if (ec != std::errc() || end != text_.data() + pos_ + 4) fail("four hex digits expected");
    pos_ += 4;
    return unit;
  }

  std::string read_string() {
    ++pos_;  // the opening quotation mark
    std::string out;
    for (;;) {
      // A run of bytes that stand for themselves goes in at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++run;
      }
      out.append(text_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ == text_.size()) fail("string not closed");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        read_escape(out);
      } else if (c < 0x20) {
        fail("control character in a string");
      } else {
        const core::utf8::Decoded d = core::utf8::decode_at(text_, pos_);
        if (d.length == 0) fail("string is not valid UTF-8");
        out.append(text_.substr(pos_, d.length));
        pos_ += d.length;
      }
    }
  }

  void read_escape(std::string& out) {
    const std::size_t at = pos_;
    pos_ += 1;
    if (pos_ == text_.size()) fail("string not closed");
    const char kind = text_[pos_++];
    switch (kind) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default:
        pos_ = at;
        fail("unknown escape");
    }
    const std::uint32_t unit = read_hex4();
    if (unit < 0xD800 || unit > 0xDFFF) {
      core::utf8::append(out, unit);
      return;
    }
    if (unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      // A high surrogate: a character when a low one follows.
      const std::size_t high_end = pos_;
      pos_ += 2;
      const std::uint32_t low = read_hex4();
      if (low >= 0xDC00 && low <= 0xDFFF) {
        core::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      pos_ = high_end;  // the next escape stands on its own
    }
    switch (lone_) {
      case LoneSurrogates::kByteEscapes:
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
          out.push_back(static_cast<char>(unit & 0xFF));
          return;
        }
        break;
      case LoneSurrogates::kReplace:
        out.append("\xEF\xBF\xBD");
        return;
      case LoneSurrogates::kRefuse:
        break;
    }
    throw LoneSurrogateError(std::string(text_.substr(at, 6)), at);
  }

  const std::string_view text_;
  const LoneSurrogates lone_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse(std::string_view text, LoneSurrogates lone) { return Parser(text, lone).run(); }

}  // namespace core::json_text
