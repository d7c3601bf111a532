/*
 * Runs patterns over UTF-8 text, mostly through one helper that gathers the matched texts, and
 * compares them with expected lists. Two tests go beyond fixed examples: one tries the white space
 * class on each code point that UTF-8 can encode, the other compares two searches for the same
 * pattern on generated texts. Malformed bytes are mixed in because a match must neither fail on
 * them nor split a character.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/utf8.h"

namespace {

using core::regex::Anchor;
using core::regex::Match;
using core::regex::Mode;
using core::regex::Regex;

// Collects the matched texts in order. The callback returns true to keep the search going, so the
// list runs to the last match; positions are not recorded.
std::vector<std::string> all_matches(const Regex& re, std::string_view text) {
  std::vector<std::string> found;
  re.for_each(text, [&](const Match& m) {
    found.emplace_back(m.group(0));
    return true;
  });
  return found;
}

TEST(Regex, UnicodeClassesAndInvalidBytes) {
  const Regex word("\\b\\w+\\b");
  EXPECT_EQ(all_matches(word, "caf\xC3\xA9 \xD0\xB6\xD0\xB8\xD0\xB2 x1"),
            (std::vector<std::string>{"caf\xC3\xA9", "\xD0\xB6\xD0\xB8\xD0\xB2", "x1"}));
  // An invalid byte is one character: no word character, no space, no line break.
  EXPECT_EQ(all_matches(word,
                        "ab\xFF"
                        "cd"),
            (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(all_matches(Regex("a.b"),
                        "a\xFF"
                        "b a\nb"),
            (std::vector<std::string>{"a\xFF"
                                      "b"}));
  EXPECT_EQ(all_matches(Regex("\\s"), "\xC2\xA0\xE3\x80\x80\xFF"),
            (std::vector<std::string>{"\xC2\xA0", "\xE3\x80\x80"}));
}

// The white space class holds exactly the characters that utf8::is_space names.
TEST(Regex, SpaceClassIsTheProgramsWhiteSpace) {
  // The constant holds only the inside of a character class, so the brackets are added here.
  const Regex space("[" + std::string(core::regex::SPACE_CHARS) + "]");
  for (std::uint32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form, so there is no character to test.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    if (c < 0x80) {
      // The braces build a one-character string even for code point 0, where a C string would come
      // out empty.
      text = {static_cast<char>(c)};
    } else if (c < 0x800) {
      // U+00A0 gives C2 A0: the lead byte takes the bits above the low six.
      text = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      // U+3000 gives E3 80 80.
      text = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      text = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    // The text is a single character, so a match at its start is a verdict on that character. The
    // first mismatch ends the test and prints the code point in hex.
    ASSERT_EQ(space.matches_at_start(text), core::utf8::is_space(c)) << std::hex << c;
  }
}

TEST(Regex, MultiLineAnchorsAndEmptyMatches) {
  // The third x follows y on its line, so it is not found.
  EXPECT_EQ(all_matches(Regex("^x", Mode::MultiLine), "x\nx\r\nyx"),
            (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(all_matches(Regex("^x"), "x\nx"), (std::vector<std::string>{"x"}));
  // Empty matches advance by one whole character.
  EXPECT_EQ(all_matches(Regex("z*"), "\xC3\xA9z").size(), 3u);
  EXPECT_EQ(Regex("b").replace_all("abcb", [](const Match&, std::string& out) { out += "[]"; }),
            "a[]c[]");
  EXPECT_TRUE(Regex("\\p{Zs}").matches_at_start("\xC2\xA0x"));
  // The same character one place later does not count: the match must begin at the first byte.
  EXPECT_FALSE(Regex("\\p{Zs}").matches_at_start("x\xC2\xA0"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

// An anchored search gives exactly the matches of a plain one.
TEST(Regex, AnchorChangesNoMatch) {
  // A value runs to the next & or white space and may itself hold names and equals signs:
  // "ab=kd=x&s_c=x" gives "ab=kd=x" and "s_c=x".
  const std::string pattern = "(?i)\\b(ab|s_c|kd)=[^&\\s]+";
  const Regex plain(pattern);
  const Regex anchored(pattern, Mode::Default, Anchor{'=', 6});
  // Long s and the Kelvin sign match s and k when case is ignored, yet take two and three bytes,
  // so a name's byte length varies.
  const std::vector<std::string> fragments = {"ab",
                                              "AB",
                                              "s_c",
                                              "\xC5\xBF_c",
                                              "kd",
                                              "\xE2\x84\xAA"
                                              "d",
                                              "=",
                                              "&",
                                              " ",
                                              "x",
                                              "_",
                                              "\xFF",
                                              "\xC3\xA9",
                                              "==",
                                              "a"};
  // The fixed seed yields the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to 23 fragments, so the empty text occurs too.
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += fragments[random() % fragments.size()];
    ASSERT_EQ(all_matches(anchored, text), all_matches(plain, text)) << text;
  }
}

}  // namespace
