#include "core/shell/text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace {

TEST(AsciiLower, ChangesAsciiLettersOnly) {
  EXPECT_EQ(core::text::ascii_lower("HTTPS://Example.COM/Ab-Z@[`{"), "https://example.com/ab-z@[`{");
  // Letters outside ASCII, the dotted capital I and the Kelvin sign included, stay.
  EXPECT_EQ(core::text::ascii_lower("ÀÉ\xC4\xB0\xE2\x84\xAA.MP4"), "ÀÉ\xC4\xB0\xE2\x84\xAA.mp4");
  EXPECT_EQ(core::text::ascii_lower(std::string("A\0B\xFF", 4)), std::string("a\0b\xFF", 4));
  EXPECT_EQ(core::text::ascii_lower('Q'), 'q');
  EXPECT_EQ(core::text::ascii_lower('\xC3'), '\xC3');
}

TEST(UpperCase, FullMappingAndIllFormedBytesKept) {
  const struct {
    std::string text;
    std::string upper;
  } cases[] = {
      {"mp4", "MP4"},
      {"été", "ÉTÉ"},
      {"ß", "SS"},                          // one letter becomes two
      {"\xEF\xAC\x81le", "FILE"},           // the fi ligature
      {"\xC5\x89", "\xCA\xBC" "N"},         // n preceded by apostrophe
      {"\xC7\x85\xC7\x86", "\xC7\x84\xC7\x84"},  // title-case and small dz with caron
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},  // iota with dialytika and tonos: three characters
      {"i\xC4\xB1", "II"},                  // i and dotless i, in every locale
      {"ÉTÉ 42_-", "ÉTÉ 42_-"},
      {"", ""},
      // Bytes that are not UTF-8 stay byte for byte; the characters around them still change.
      {"\xFF" "é", "\xFF" "É"},
      {"é\xC3", "É\xC3"},
      {"a\xC0\xAF" "b", "A\xC0\xAF" "B"},   // overlong form
      {"a\xED\xA0\x80" "b", "A\xED\xA0\x80" "B"},  // an encoded surrogate
      {"\x80\x80ß", "\x80\x80SS"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::upper_case(c.text), c.upper) << c.text;
}

TEST(LowerCase, OneForOneExceptTheDottedCapitalIAndIllFormedBytesKept) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"TeslaCam", "teslacam"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final form, as on Windows
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                 // İ: i and a combining dot above
      {"A\xC4\xB0\xC4\xB0" "B", "ai\xCC\x87i\xCC\x87" "b"},
      {"\xE2\x84\xAA", "k"},                                   // the Kelvin sign
      {"SS\xC3\x9F", "ss\xC3\x9F"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret, beyond U+FFFF
      // Ill-formed bytes stay and never turn into the character they would spell.
      {"\xC1\x94" "ESLA", "\xC1\x94" "esla"},                  // an overlong "T"
      {"a\xED\xA0\x80" "B", "a\xED\xA0\x80" "b"},               // an encoded surrogate
      {"\xF8\x88\x80\x80\x80Z", "\xF8\x88\x80\x80\x80z"},        // a five-byte form
      {"\xC3", "\xC3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::lower_case(c.text), c.lower) << c.text;
}

// Turkish upper-cases i as a dotted capital I; names must not change with the
// user's language.
TEST(UpperCase, TheUsersLanguageDoesNotMatter) {
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(core::text::upper_case("mini"), "MINI");
  EXPECT_EQ(core::text::lower_case("MINI"), "mini");
  icu::Locale::setDefault(before, status);
}

}  // namespace
