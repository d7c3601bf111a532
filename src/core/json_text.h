// The JSON text forms of the program's own files.
//
// Every file the program writes as JSON (event log, upload history, deletion flag,
// the session secret, the updater's records) goes through this one writer so that
// all of them share the same, exact form:
//   - pure ASCII: quotation mark, backslash, \n \r \t \b \f get their short escapes;
//     every other character outside 0x20..0x7E is written \uXXXX in lower-case hex,
//     a character above U+FFFF as its UTF-16 surrogate pair; "/" is not escaped;
//   - object keys in the order the value holds them;
//   - integers as integers, floating-point numbers in the shortest text that reads
//     back as the same double (5.0, 0.1, 1e-05, 1e+16; see core::numtext);
//   - `to_line`: one line, ", " between members and elements, ": " after keys;
//   - `to_indented`: one member or element per line, indented two blanks per level,
//     "," at the end of a line, ": " after keys, "[]" and "{}" for empty containers,
//     and no line end after the closing bracket.
//
// Thread-safety: pure functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_text {

using Json = nlohmann::ordered_json;

// The line end of this platform's text files.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Thrown by the writers for a value that has no JSON text: a number that is not
// finite, a string that is not valid UTF-8, a binary value, containers nested
// more than 1000 deep (the writers recurse once per level).
class UnwritableValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Thrown by `parse` for a text that is not one JSON value.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one-line form. Throws UnwritableValue.
std::string to_line(const Json& value);

// The indented form, with `line_end` between lines. Throws UnwritableValue.
std::string to_indented(const Json& value, std::string_view line_end = kLineEnd, int indent = 2);

// Appends `utf8` as a quoted, ASCII-escaped JSON string. Throws UnwritableValue
// when `utf8` is not valid UTF-8.
void append_string(std::string& out, std::string_view utf8);

// Parses one JSON text (surrounding white space allowed). Keeps key order and the
// integer / floating-point distinction ("5" stays an integer, "5.0" a double); a
// repeated key keeps its first place and its last value. A leading byte-order mark
// is refused, as are NaN and Infinity. Throws ParseError.
Json parse(std::string_view text);

}  // namespace core::json_text
