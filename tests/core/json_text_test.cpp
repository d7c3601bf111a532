/*
 * Checks the JSON writers and the parser against fixed texts. One-line and indented output are
 * compared character by character, and values that have no JSON text must throw UnwritableValue.
 * The parser tests lean on to_line: they parse a text and write it out again, so that key order
 * and number kinds show in the result. Input that is not exactly one JSON value must throw
 * ParseError. The tests share no state, so their order does not matter.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using core::json_text::Json;
namespace jt = core::json_text;

struct LineCase {
  const char* name;
  Json value;
  const char* text;
};

// The one-line form, case by case from the files' text-form rules.
TEST(JsonText, OneLineForm) {
  // The string with a NUL is built with an explicit length, because a plain literal would end at
  // the NUL and lose the last two bytes of "a\0b". The float rows pin that a whole double keeps
  // its ".0", so 5.0 never comes out as the integer 5.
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
  // A single element already opens the multi-line form, and no line break follows the last
  // bracket.
  EXPECT_EQ(jt::to_indented(Json::parse("[1]")), "[\n  1\n]");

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
  // The second argument replaces the line break only. The indent stays at two spaces per level, so
  // the 1, two levels down, has four.
  EXPECT_EQ(jt::to_indented(Json::parse(R"({"a": [1]})"), "\r\n"), "{\r\n  \"a\": [\r\n    1\r\n  ]\r\n}");
}

// `depth` arrays, each holding the next.
Json nested(int depth) { return jt::parse(std::string(depth, '[') + std::string(depth, ']')); }

TEST(JsonText, ValuesWithoutJsonTextAreRefused) {
  // nested() builds its value with jt::parse, so the parser has to accept 200000 levels for this
  // table to exist; the depth limit tested here is the writers' own. The array holding -infinity
  // shows that a bad number is also found below the top level.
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
    EXPECT_THROW(jt::to_line(value), jt::UnwritableValue) << value.type_name();
    EXPECT_THROW(jt::to_indented(value), jt::UnwritableValue) << value.type_name();
  }
  // 1000 opening and 1000 closing brackets, with no separators because no array holds more than
  // one element, give exactly 2000 characters.
  EXPECT_EQ(jt::to_line(nested(1000)).size(), 2000u) << "nesting up to the limit is written";
  EXPECT_NO_THROW(jt::to_indented(nested(1000)));

  // Keys need valid UTF-8 just as string values do, and the byte 0xFF occurs nowhere in UTF-8.
  Json bad_key = Json::object();
  bad_key["\xFF"] = 1;
  EXPECT_THROW(jt::to_line(bad_key), jt::UnwritableValue);
}

TEST(JsonText, ParseKeepsOrderAndNumberKinds) {
  // The spelling decides the number kind. 1E5 has an exponent, so it is a float and comes back as
  // 100000.0; -0 has neither fraction nor exponent, so it comes back as the integer 0 without its
  // sign. Blanks around the value are accepted.
  const Json value = jt::parse(R"( {"z": 5, "a": 5.0, "m": 1e-05, "z2": [1E5, -0]} )");
  EXPECT_EQ(jt::to_line(value), R"({"z": 5, "a": 5.0, "m": 1e-05, "z2": [100000.0, 0]})");
  EXPECT_TRUE(value["z"].is_number_integer());
  EXPECT_TRUE(value["a"].is_number_float());

  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(jt::to_line(jt::parse(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");

  // The writer's output reads back as the same value, text for text.
  const char* texts[] = {R"({"s": "\u00e9\ud83d\ude00\u0001/", "n": [0.1, 1e+16, -0.0, 18446744073709551615]})",
                         "[]", "{}", "null"};
  // This holds only for texts already in the writer's own form; 1E5, for example, would come back
  // spelled differently.
  for (const char* text : texts) EXPECT_EQ(jt::to_line(jt::parse(text)), text);
}

TEST(JsonText, ParseRefusesWhatIsNotOneJsonText) {
  // "\xC3\x28" is the first byte of a two-byte sequence without its continuation byte, and 1e400
  // is beyond the range of a double.
  const char* cases[] = {"",        "   ",       "\xEF\xBB\xBF[]", "[1, 2",      "{\"a\": 1",
                         "NaN",     "[Infinity]", "[1] [2]",       "'a'",        "\"\xC3\x28\"",
                         "[1e400]", "{a: 1}"};
  for (const char* text : cases) EXPECT_THROW(jt::parse(text), jt::ParseError) << text;
}

}  // namespace
