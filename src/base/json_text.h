// The JSON text forms of the program's own files and of the script bridge.
//
// Every file the program writes as JSON (event log, upload history, deletion flag,
// the session secret, the updater's records), and every answer the web-view host
// sends to a page, goes through this one writer so that all of them share the
// same, exact form:
//   - pure ASCII: quotation mark, backslash, \n \r \t \b \f get their short escapes;
//     every other character outside 0x20..0x7E is written \uXXXX in lower-case hex,
//     a character above U+FFFF as its UTF-16 surrogate pair; "/" is not escaped;
//   - object keys in the order the value holds them;
//   - integers as integers, floating-point numbers in the shortest text that reads
//     back as the same double (5.0, 0.1, 1e-05, 1e+16; see core::numtext);
//   - a whole number beyond the 64-bit integers as the digits it was read with
//     (see "Big integers" below);
//   - `to_line`: one line, ", " between members and elements, ": " after keys;
//   - `to_indented`: one member or element per line, indented two blanks per level,
//     "," at the end of a line, ": " after keys, "[]" and "{}" for empty containers,
//     and no line end after the closing bracket.
//
// Bytes that are not UTF-8 (a file name on a drive can be any bytes) have one
// lossless form, chosen per call (InvalidUtf8::kByteEscapes when writing,
// LoneSurrogates::kByteEscapes when reading): each byte 0x80..0xFF that is not
// part of well-formed UTF-8 is written as the \u escape of the lone surrogate
// U+DC80..U+DCFF that carries the byte in its low eight bits ("a\xFF" gives
// "a\udcff"), and read back as that byte. Well-formed UTF-8 never holds a
// surrogate, so bytes -> text -> bytes is exact for any bytes; a script that reads
// the text sees the same lone surrogates (it is the "surrogate escape" form, which
// the quoted form of log lines shows too). Sharp edge: escapes of this range that
// a script writes itself and that spell well-formed UTF-8 ("\udcc3\udca9") read
// back as that character ("\u00e9"), so the mapping is exact only for texts that
// a writer produced.
//
// Big integers. nlohmann's value has no type for a whole number that neither a
// signed nor an unsigned 64-bit integer holds. `parse` keeps such a number as the
// digits it was written with, in a binary value of the subtype BIG_INTEGER_SUBTYPE
// (a type that a JSON text never produces otherwise), and the writers write those
// digits back unchanged: "18446744073709551616" and "18446744073709552000" (what a
// script writes for 2**64) stay themselves through a record file, where a double
// would turn both into 1.8446744073709552e+19. Code that reads a number asks
// `is_number` and `to_double`, which take such a value as its nearest double;
// nlohmann's own is_number() says no to it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace core::json_text {

using Json = nlohmann::ordered_json;

// The line end of this platform's text files.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// The deepest nesting the writers take: containers inside containers up to this
// many levels (the outermost container is level 1). The writers recurse once per
// level.
inline constexpr int MAX_DEPTH = 1000;

// The binary subtype that marks a big integer's digits (see the top of this file).
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249474e;  // "BIGN"

// Thrown by the writers for a value that has no JSON text: a number that is not
// finite, a string that is not valid UTF-8 (unless written with byte escapes), a
// binary value other than a big integer, containers nested more than MAX_DEPTH
// deep.
class UnwritableValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Thrown by `parse` for a text that is not one JSON value.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by `parse` for a \u escape of a lone surrogate (one that is not half of
// a surrogate pair) that the chosen LoneSurrogates rule refuses: the text is
// JSON, but the string is no Unicode text.
class LoneSurrogateError : public ParseError {
 public:
  LoneSurrogateError(std::string escape, std::size_t at)
      : ParseError("lone surrogate " + escape + " at byte " + std::to_string(at)), escape_(std::move(escape)) {}

  // The escape as the text wrote it, such as \ud800 or \uDBFF.
  const std::string& escape() const { return escape_; }

 private:
  std::string escape_;
};

// What a writer does with a string that is not valid UTF-8.
enum class InvalidUtf8 {
  kRefuse,        // throws UnwritableValue: the form of the program's own files
  kByteEscapes,   // writes each stray byte as "\udcXX" (see the top of this file)
};

// What `parse` does with a \u escape of a lone surrogate.
enum class LoneSurrogates {
  kRefuse,        // throws LoneSurrogateError
  kByteEscapes,   // \udc80..\udcff become the bytes 0x80..0xFF (see the top of
                  // this file); any other one throws LoneSurrogateError
  kReplace,       // each becomes U+FFFD, as a browser turns such a string into
                  // UTF-8; for reading just far enough to report what was refused
};

// True when `value` holds containers nested more than MAX_DEPTH deep, which the
// writers refuse (check_depth with nothing around it). Looks no deeper than the
// limit, so any depth can be asked about; values from outside (a page's
// arguments) are checked with it before code that recurses over them (a copy, a
// conversion) sees them.
bool nested_too_deeply(const Json& value);

// The one-line form. Throws UnwritableValue.
std::string to_line(const Json& value, InvalidUtf8 invalid = InvalidUtf8::kRefuse);

// The one-line form appended to `out`, for a caller that writes it into a
// larger text without a copy. Throws UnwritableValue, and `out` then holds what
// it held before.
void append_line(std::string& out, const Json& value, InvalidUtf8 invalid = InvalidUtf8::kRefuse);

// The indented form, with `line_end` between lines. Throws UnwritableValue.
std::string to_indented(const Json& value, std::string_view line_end = LINE_END, int indent = 2,
                        InvalidUtf8 invalid = InvalidUtf8::kRefuse);

// Appends `text` as a quoted, ASCII-escaped JSON string. Throws UnwritableValue
// when `text` is not valid UTF-8 and `invalid` is kRefuse.
void append_string(std::string& out, std::string_view text, InvalidUtf8 invalid = InvalidUtf8::kRefuse);

// Throws UnwritableValue ("value is nested too deeply") when the writers would
// refuse `value` for its nesting once it stands `enclosing` containers deep in
// what is written (0: written on its own). A store that keeps a value to write it
// later inside a container of its own checks it with that container counted.
// Looks no deeper than the limit.
void check_depth(const Json& value, int enclosing = 0);

// Parses one JSON text (surrounding white space allowed). Keeps key order and the
// integer / floating-point distinction ("5" stays an integer, "5.0" a double); a
// whole number that no 64-bit integer holds keeps its digits as a big integer
// (see the top of this file); a repeated key keeps its first place and its last
// value. A leading byte-order mark is refused, as are NaN, Infinity, raw bytes
// that are not UTF-8 and numbers, whole or not, too large for a double (too small
// ones read as zero). Nesting is not limited (the parser keeps its own stack),
// but the writers refuse more than MAX_DEPTH levels. Throws ParseError.
Json parse(std::string_view text, LoneSurrogates lone = LoneSurrogates::kRefuse);

// Whether `value` is a big integer: the digits of a whole number beyond 64 bits.
bool is_big_integer(const Json& value);

// Whether `value` is a number of any kind, big integers included.
bool is_number(const Json& value);

// The number `value` as a double (a big integer as its nearest double). Throws
// std::invalid_argument when `value` is no number.
double to_double(const Json& value);

// The name of `value`'s type for messages: nlohmann's type_name, but "number" for
// a big integer.
const char* type_name(const Json& value);

}  // namespace core::json_text
