/*
 * Pins down how core::json_text turns JSON values into text and back, as GoogleTest cases that
 * mostly run tables of inputs through a loop. The writers are checked for exact output in a
 * one-line and an indented layout, the parser for the kind and value it yields or the error it
 * throws. Many cases go both ways, since text from the writer has to read back as the same value.
 * The modes for ill-formed UTF-8 and lone surrogates, the depth limit and integers beyond 64 bits
 * get tests of their own. The tests share helpers and case types but no mutable state, so they can
 * run in any order.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using core::json_text::Json;
namespace jt = core::json_text;

// One row of the writer table: `value` is written on one line and must equal `text` exactly, while
// `name` only labels a failure.
struct LineCase {
  const char* name;
  Json value;
  const char* text;
};

// The one-line form, case by case from the files' text-form rules.
TEST(JsonText, OneLineForm) {
  // Expected texts are raw literals, so a backslash in them is a real character of the output. The
  // inputs are ordinary literals whose escapes become bytes. The NUL case passes a length of 3
  // because a plain C string would end after "a". Floats stay recognisable as floats: 5.0 keeps
  // its ".0", and 1e16 gets an exponent with a sign.
  const LineCase cases[] = {
      {"accented letter", "caf\xC3\xA9", R"("caf\u00e9")"},
      {"emoji as surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"short escapes", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"printable ASCII kept", " ~", R"(" ~")"},
      {"integer", 5, "5"},
      {"negative integer", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"whole float", 5.0, "5.0"},
      {"small float", 1e-05, "1e-05"},
      {"large float", 1e16, "1e+16"},
      {"fraction", 0.1, "0.1"},
      {"negative zero", -0.0, "-0.0"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"null", nullptr, "null"},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"nesting and separators", Json::parse(R"({"z": [1, {"b": []}], "a": {}, "k": "v"})"),
       R"({"z": [1, {"b": []}], "a": {}, "k": "v"})"},
      {"escaped key", Json::parse(R"({"\u00e9": 1})"), R"({"\u00e9": 1})"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(jt::to_line(c.value), c.text) << c.name;
}

TEST(JsonText, IndentedForm) {
  EXPECT_EQ(jt::to_indented(Json::array()), "[]");
  EXPECT_EQ(jt::to_indented(Json::parse("[1]")), "[\n  1\n]");

  // Covers in one value what the indented form must tell apart: empty containers stay closed on
  // their line as {} or [], while filled ones put each element on its own line, two spaces deeper
  // per level.
  const Json value = Json::parse(
      R"([{"file": "a/b.mp4", "size": 5.0, "tags": ["x", "\u00e9"], "meta": {}, "list": [],
          "deep": {"k": [{"x": null}]}}, 7])");
  EXPECT_EQ(jt::to_indented(value),
            "[\n"
            "  {\n"
            "    \"file\": \"a/b.mp4\",\n"
            "    \"size\": 5.0,\n"
            "    \"tags\": [\n"
            "      \"x\",\n"
            "      \"\\u00e9\"\n"
            "    ],\n"
            "    \"meta\": {},\n"
            "    \"list\": [],\n"
            "    \"deep\": {\n"
            "      \"k\": [\n"
            "        {\n"
            "          \"x\": null\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  7\n"
            "]");
  // The second argument replaces the line break only; the indent stays at two spaces per level,
  // and no break follows the closing brace.
  EXPECT_EQ(jt::to_indented(Json::parse(R"({"a": [1]})"), "\r\n"), "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
}

// `depth` arrays, each holding the next.
Json nested(int depth) { return jt::parse(std::string(depth, '[') + std::string(depth, ']')); }

TEST(JsonText, ValuesWithoutJsonTextAreRefused) {
  // Deep values come from `nested`, which goes through the parser, so the parser itself must
  // accept nesting far beyond what the writers allow.
  const Json cases[] = {
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      Json::array({1, -std::numeric_limits<double>::infinity()}),
      "\xC3",              // cut-off sequence
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      Json::binary({1, 2}),
      nested(1001),    // one level past the limit
      nested(200000),  // deep enough to overflow a recursive writer's stack
  };
  for (const Json& value : cases) {
    // Only the type name goes into the failure message, so reporting a failure never needs text
    // for a value that has none.
    EXPECT_THROW(jt::to_line(value), jt::UnwritableValue) << value.type_name();
    EXPECT_THROW(jt::to_indented(value), jt::UnwritableValue) << value.type_name();
  }
  // 1000 opening and 1000 closing brackets make 2000 characters: each array holds at most one
  // element, so no separator or space is added.
  EXPECT_EQ(jt::to_line(nested(1000)).size(), 2000u) << "nesting up to the limit is written";
  EXPECT_NO_THROW(jt::to_indented(nested(1000)));
  // The byte is a digit, yet the value is still refused: a binary value counts as a big integer by
  // its subtype, not by its content.
  EXPECT_THROW(jt::to_line(Json::binary({'1'}, 7)), jt::UnwritableValue) << "binary of another subtype";

  // Keys must obey the same UTF-8 rule as string values, so one bad byte in a key makes the whole
  // object unwritable.
  Json bad_key = Json::object();
  bad_key["\xFF"] = 1;
  EXPECT_THROW(jt::to_line(bad_key), jt::UnwritableValue);
}

// check_depth refuses exactly what the writers would refuse for nesting, with
// the containers around the value counted.
TEST(JsonText, CheckDepthAgreesWithTheWriters) {
  struct DepthCase {
    int levels;     // of the value itself
    int enclosing;  // containers around it
  };
  // The sums sit on both sides of the limit: 999 in 1 and 1 in 999 make 1000 and pass, while 1000
  // in 1 and 1 in 1000 make 1001 and are refused.
  for (const DepthCase c : {DepthCase{1, 0}, DepthCase{1000, 0}, DepthCase{1001, 0}, DepthCase{999, 1},
                            DepthCase{1000, 1}, DepthCase{1, 999}, DepthCase{1, 1000}, DepthCase{200000, 1}}) {
    const Json value = nested(c.levels);
    bool writable = true;
    try {
      // The writer's verdict is the reference. Extra arrays stand in for the enclosing containers,
      // so check_depth must reach the same answer from the inner value and a count alone.
      jt::to_line(nested(c.levels + c.enclosing));  // the value inside its containers
    } catch (const jt::UnwritableValue&) {
      writable = false;
    }
    // Ties the writer to MAX_DEPTH first, so that a mismatch there is not mistaken for one in
    // check_depth.
    EXPECT_EQ(writable, c.levels + c.enclosing <= jt::MAX_DEPTH) << c.levels << " in " << c.enclosing;
    if (writable) {
      EXPECT_NO_THROW(jt::check_depth(value, c.enclosing)) << c.levels << " in " << c.enclosing;
    } else {
      // Caught by hand rather than with EXPECT_THROW because the message is checked too;
      // ADD_FAILURE reports the case where nothing is thrown.
      try {
        jt::check_depth(value, c.enclosing);
        ADD_FAILURE() << c.levels << " in " << c.enclosing << ": not refused";
      } catch (const jt::UnwritableValue& e) {
        EXPECT_STREQ(e.what(), "value is nested too deeply");
      }
    }
  }
  EXPECT_NO_THROW(jt::check_depth(Json(5), jt::MAX_DEPTH)) << "a scalar has no nesting of its own";
  // The deepest path decides: object, array "a", object, empty array "b" make four levels, and the
  // shallower "c" adds none. An empty container still counts as a level, so MAX_DEPTH - 4 around
  // it just fits and MAX_DEPTH - 3 is one too many.
  const Json four_levels = jt::parse(R"({"a": [1, {"b": []}], "c": {}})");
  EXPECT_NO_THROW(jt::check_depth(four_levels, jt::MAX_DEPTH - 4));
  EXPECT_THROW(jt::check_depth(four_levels, jt::MAX_DEPTH - 3), jt::UnwritableValue);
}

TEST(JsonText, ParseKeepsOrderAndNumberKinds) {
  // An exponent makes a number a double even when it is whole, so 1E5 comes back as 100000.0,
  // whereas -0 is an integer and loses its sign.
  const Json value = jt::parse(R"( {"z": 5, "a": 5.0, "m": 1e-05, "z2": [1E5, -0]} )");
  EXPECT_EQ(jt::to_line(value), R"({"z": 5, "a": 5.0, "m": 1e-05, "z2": [100000.0, 0]})");
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_TRUE(value["a"].is_number_float());

  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(jt::to_line(jt::parse(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");

  // The writer's output reads back as the same value, text for text.
  const char* texts[] = {R"({"s": "\u00e9\ud83d\ude00\u0001/", "n": [0.1, 1e+16, -0.0, 18446744073709551615]})",
                         "[]", "{}", "null"};
  // Comparing text for text works only because these inputs are already in the writer's own form,
  // with its spacing, lowercase hex and exponent style.
  for (const char* text : texts) EXPECT_EQ(jt::to_line(jt::parse(text)), text);
}

TEST(JsonText, ParseRefusesWhatIsNotOneJsonText) {
  // Besides broken syntax, this holds numbers whose value exceeds a double. The value decides, not
  // the look of the exponent: 0.0001e400 is 1e396 and still too large. A byte order mark, a raw
  // tab inside a string and a second value after the first are refused as well.
  const char* cases[] = {"",        "   ",        "\xEF\xBB\xBF[]", "[1, 2",     "{\"a\": 1",
                         "NaN",     "[Infinity]", "[1] [2]",       "'a'",       "\"\xC3\x28\"",
                         "[1e400]", "{a: 1}",     "01",            "1.",        ".5",
                         "+1",      "-",          "1e",            "1e+",       "[1,]",
                         "{\"a\" 1}", "[1 2]",      "{\"a\": 1,}",   "\"\\x\"",   "\"a\tb\"",
                         "\"\\u12\"", "\"\\u12G4\"", "\"open",        "tru",       "nul",
                         "[",       "{",          "]",             "\"\\",     "-1e99999",
                         "0.0001e400"};
  for (const char* text : cases) EXPECT_THROW(jt::parse(text), jt::ParseError) << text;
}

// One row for both directions: `bytes` written with byte escapes gives `text`, and `text` parsed
// with byte escapes gives `bytes`.
struct BytesCase {
  const char* name;
  std::string bytes;
  const char* text;
};

// Each byte that is not part of well-formed UTF-8 on its own, whatever breaks the
// sequence; well-formed characters stay characters.
TEST(JsonText, ByteEscapesWriteStrayBytesOneByOne) {
  const BytesCase cases[] = {
      {"two-byte character", "caf\xC3\xA9", R"("caf\u00e9")"},
      {"three-byte character", "\xE2\x82\xAC", R"("\u20ac")"},
      {"four-byte character", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"stray bytes between text", "a\xFF b\xC3", R"("a\udcff b\udcc3")"},
      {"lone continuation byte", "\x80", R"("\udc80")"},
      {"overlong slash", "\xC0\xAF", R"("\udcc0\udcaf")"},
      {"overlong three-byte form", "\xE0\x80\xAF", R"("\udce0\udc80\udcaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
      {"encoded byte-range surrogate", "\xED\xB3\xBF", R"("\udced\udcb3\udcbf")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"cut off at the end", "ok\xE2\x82", R"("ok\udce2\udc82")"},
      {"cut off before a character", "\xE2\x82\xC3\xA9", R"("\udce2\udc82\u00e9")"},
      {"controls keep their escapes", std::string("\x01\n\xFE", 3), R"("\u0001\n\udcfe")"},
  };
  for (const BytesCase& c : cases) {
    EXPECT_EQ(jt::to_line(c.bytes, jt::InvalidUtf8::kByteEscapes), c.text) << c.name;
    EXPECT_EQ(jt::parse(c.text, jt::LoneSurrogates::kByteEscapes), c.bytes) << c.name;
  }
  // Keys and both layouts; the default still refuses.
  Json value = Json::object();
  // Puts a stray byte in a key and another in a nested string, to show that the rule reaches both.
  value["\xFF"] = Json::array({"x\xC3"});
  EXPECT_EQ(jt::to_line(value, jt::InvalidUtf8::kByteEscapes), R"({"\udcff": ["x\udcc3"]})");
  // The rule is the last parameter, so the line break and indent width before it have to be
  // spelled out, here as "\n" and 2.
  EXPECT_EQ(jt::to_indented(value, "\n", 2, jt::InvalidUtf8::kByteEscapes),
            "{\n  \"\\udcff\": [\n    \"x\\udcc3\"\n  ]\n}");
  EXPECT_THROW(jt::to_line(value), jt::UnwritableValue);
}

// Any bytes written with byte escapes read back as exactly those bytes.
TEST(JsonText, ByteEscapesRoundTripAnyBytes) {
  // A fixed seed makes the same strings on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  // Mostly bytes that make or nearly make UTF-8 sequences, so that every kind of
  // ill-formed sequence turns up, with some plain bytes between them.
  const unsigned char pool[] = {'a', '"', '\\', 0x00, 0x1F, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int n = 0; n < 5000; ++n) {
    // Lengths run from 0 to 23, so the empty string and sequences cut off at the end both occur.
    std::string bytes(random() % 24, '\0');
    for (char& b : bytes) {
      // About one byte in four is drawn from all 256 values, the rest from the pool.
      b = static_cast<char>(random() % 4 == 0 ? random() % 256 : pool[random() % std::size(pool)]);
    }
    const std::string text = jt::to_line(bytes, jt::InvalidUtf8::kByteEscapes);
    // The output must be printable ASCII whatever the input. A byte above 0x7E fails whether char
    // is signed or not: as a negative number it misses the lower bound, otherwise the upper one.
    // ASSERT ends the test at the first bad string instead of reporting thousands.
    for (const char c : text) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << text;
    ASSERT_EQ(jt::parse(text, jt::LoneSurrogates::kByteEscapes), bytes) << text;
  }
}

// One escape text and its outcome under the two lenient rules; the default rule must refuse every
// row.
struct LoneCase {
  const char* text;
  const char* as_bytes;  // nullptr: refused with byte escapes
  // Each lone surrogate turns into one U+FFFD, the bytes EF BF BD.
  const char* replaced;
};

TEST(JsonText, LoneSurrogatesByRule) {
  const LoneCase cases[] = {
      {R"("\udc80")", "\x80", "\xEF\xBF\xBD"},
      {R"("a\uDCFFb")", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {R"("\udc7f")", nullptr, "\xEF\xBF\xBD"},  // just below the byte range
      {R"("\udd00")", nullptr, "\xEF\xBF\xBD"},  // just above it
      {R"("\udc00")", nullptr, "\xEF\xBF\xBD"},
      {R"("\ud800")", nullptr, "\xEF\xBF\xBD"},
      {R"("\udbff\u0041")", nullptr, "\xEF\xBF\xBD" "A"},   // a high one before no low one
      {R"("\ud800\ud800\udc00")", nullptr, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const LoneCase& c : cases) {
    EXPECT_THROW(jt::parse(c.text), jt::LoneSurrogateError) << c.text;
    if (c.as_bytes) {
      EXPECT_EQ(jt::parse(c.text, jt::LoneSurrogates::kByteEscapes), c.as_bytes) << c.text;
    } else {
      EXPECT_THROW(jt::parse(c.text, jt::LoneSurrogates::kByteEscapes), jt::LoneSurrogateError) << c.text;
    }
    EXPECT_EQ(jt::parse(c.text, jt::LoneSurrogates::kReplace), c.replaced) << c.text;
  }
  // A pair is a character under every rule, also when its low half lies in the
  // byte range.
  for (auto rule : {jt::LoneSurrogates::kRefuse, jt::LoneSurrogates::kByteEscapes, jt::LoneSurrogates::kReplace}) {
    // The halves d800 and dc80 combine to U+10080, so the low half must not be taken for the byte
    // 0x80 even under kByteEscapes.
    EXPECT_EQ(jt::parse(R"("\ud800\udc80")", rule), "\xF0\x90\x82\x80");
    EXPECT_EQ(jt::parse(R"({"\udbff\udfff": "\uD83D\uDE00"})", rule), Json({{"\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80"}}));
  }
  try {
    jt::parse(R"({"k": ["x\ud800"]})");
    ADD_FAILURE() << "no error";
  } catch (const jt::LoneSurrogateError& e) {
    // The position counts bytes from zero and points at the backslash: {"k": ["x takes up bytes 0
    // to 8.
    EXPECT_STREQ(e.what(), "lone surrogate \\ud800 at byte 9");
    EXPECT_EQ(e.escape(), "\\ud800");
  }
}

TEST(JsonText, ParseReadsEveryKindOfValue) {
  const Json value = jt::parse(" \t\r\n{\"s\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\", \"t\": true, \"f\": false, "
                               "\"n\": null, \"e\": {}, \"a\": [[], [1]]} \n");
  // The length 11 is needed because the string holds a NUL; it counts nine single characters and
  // the two bytes of the accented letter.
  EXPECT_EQ(value["s"], std::string("\"\\/\b\f\n\r\t\0\xC3\xA9", 11));
  // Reading accepts \/ for a slash, but writing gives the plain slash, so this text differs from
  // the input there.
  EXPECT_EQ(jt::to_line(value), R"({"s": "\"\\/\b\f\n\r\t\u0000\u00e9", "t": true, "f": false, "n": null, "e": {}, "a": [[], [1]]})");
  EXPECT_EQ(jt::parse("\"caf\xC3\xA9 \xF0\x9F\x98\x80\""), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

// A number's spelling picks its kind: no point or exponent means an integer, stored unsigned,
// signed or, beyond 64 bits, as a binary value holding its digits.
TEST(JsonText, ParseNumbers) {
  struct NumberCase {
    std::string text;
    Json::value_t kind;
    std::string written;
  };
  // Too small and too large are treated differently. 100000e-330 is 1e-325, below the smallest
  // double, and becomes zero with its sign kept, while a value above the double range is an error.
  // That also bounds big integers: a 1 with 308 zeros is kept, one with 309 is refused.
  const NumberCase cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_integer, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      // Whole numbers beyond 64 bits keep their digits; written with a point or
      // an exponent they are doubles like any other.
      {"18446744073709551616", Json::value_t::binary, "18446744073709551616"},
      {"18446744073709552000", Json::value_t::binary, "18446744073709552000"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::binary, "-9223372036854775809"},
      {"123456789012345678901234567890", Json::value_t::binary, "123456789012345678901234567890"},
      {"1" + std::string(308, '0'), Json::value_t::binary, "1" + std::string(308, '0')},
      {"18446744073709551616.0", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"1.8446744073709552e+19", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809e0", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"1.5E+3", Json::value_t::number_float, "1500.0"},
      {"2e-3", Json::value_t::number_float, "0.002"},
      {"1e308", Json::value_t::number_float, "1e+308"},
      {"4.9e-324", Json::value_t::number_float, "5e-324"},
      {"1e-400", Json::value_t::number_float, "0.0"},  // below the smallest double: zero
      {"-0.000001e-330", Json::value_t::number_float, "-0.0"},
      {"100000e-330", Json::value_t::number_float, "0.0"},
  };
  for (const NumberCase& c : cases) {
    const Json value = jt::parse(c.text);
    EXPECT_EQ(value.type(), c.kind) << c.text;
    // Also the check on the sign of zero, which the to_double comparison further down cannot see
    // because -0.0 == 0.0.
    EXPECT_EQ(jt::to_line(value), c.written) << c.text;
    EXPECT_EQ(jt::to_indented(Json::array({value})), "[\n  " + c.written + "\n]") << c.text;
    EXPECT_EQ(jt::is_big_integer(value), c.kind == Json::value_t::binary) << c.text;
    EXPECT_TRUE(jt::is_number(value)) << c.text;
    // Callers see "number" even for a big integer, whose own type_name() would reveal the binary
    // storage.
    EXPECT_STREQ(jt::type_name(value), "number") << c.text;
    EXPECT_EQ(jt::to_double(value), std::strtod(c.text.c_str(), nullptr)) << c.text;
  }
  // An integer too large for a double is refused like any such number.
  EXPECT_THROW(jt::parse("1" + std::string(309, '0')), jt::ParseError);
}

// What reads numbers sees a big integer as a number, and nothing else as one.
TEST(JsonText, BigIntegersAreNumbersToTheirReaders) {
  const Json big = jt::parse("[18446744073709551616, -18446744073709551616]");
  // Exact equality is fair here, since 2^64 is a power of two and a double holds it without
  // rounding.
  EXPECT_EQ(jt::to_double(big[0]), 18446744073709551616.0);
  EXPECT_EQ(jt::to_double(big[1]), -18446744073709551616.0);
  EXPECT_EQ(big[0], jt::parse("18446744073709551616"));
  // Both integers round to the same double, being only 384 apart where doubles lie 4096 apart, so
  // a comparison by value as doubles would wrongly call them equal.
  EXPECT_NE(big[0], jt::parse("18446744073709552000")) << "digits compare as written";
  // The near misses matter most: a string "1" and binary values with the digit '1' but no subtype,
  // or subtype 7, must not pass for numbers.
  for (const Json& other : {Json("1"), Json(true), Json(nullptr), Json::array(), Json::binary({'1'}),
                            Json::binary({'1'}, 7)}) {
    EXPECT_FALSE(jt::is_number(other)) << other.type_name();
    EXPECT_FALSE(jt::is_big_integer(other)) << other.type_name();
    EXPECT_THROW(jt::to_double(other), std::invalid_argument) << other.type_name();
    // For anything but a big integer the name matches the JSON library's own.
    EXPECT_STREQ(jt::type_name(other), other.type_name());
  }
}

}  // namespace
