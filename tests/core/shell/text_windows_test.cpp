// Letter case on Windows, by the system's own case tables (LCMapStringEx in
// the invariant locale): the names the rules meet map as on Linux; the letters
// whose upper case is several letters stay as they are here.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/shell/text.h"

namespace {

TEST(WindowsUpperCase, OneForOneMappingAndIllFormedBytesKept) {
  const struct {
    std::string text;
    std::string upper;
  } cases[] = {
      {"mp4", "MP4"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},               // été
      {"\xCF\x83\xCF\x82\xCE\xB1", "\xCE\xA3\xCE\xA3\xCE\x91"},  // σςα: both sigmas give Σ
      {"\xD0\xB6\xD1\x83\xD1\x80", "\xD0\x96\xD0\xA3\xD0\xA0"},  // Cyrillic
      {"i\xC4\xB1", "II"},                                       // i and dotless i, in every locale
      {"\xC3\x9F", "\xC3\x9F"},                                  // ß: no one-letter upper case on Windows
      {"\xEF\xAC\x81le", "\xEF\xAC\x81LE"},                      // the fi ligature stays
      {"ÉTÉ 42_-", "ÉTÉ 42_-"},
      {"", ""},
      {"\xFF" "\xC3\xA9", "\xFF" "\xC3\x89"},
      {"a\xC0\xAF" "b", "A\xC0\xAF" "B"},                       // overlong form
      {"a\xED\xA0\x80" "b", "A\xED\xA0\x80" "B"},               // an encoded surrogate
      {"\xF0\x9F\x9A\x97x", "\xF0\x9F\x9A\x97X"},               // beyond U+FFFF, kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::upper_case(c.text), c.upper) << c.text;
}

TEST(WindowsLowerCase, OneForOneExceptTheDottedCapitalI) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"TeslaCam", "teslacam"},
      {"RECENTCLIPS", "recentclips"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final form
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                 // İ: i and a combining dot above
      {"\xE2\x84\xAA", "k"},                                   // the Kelvin sign
      {"\xC3\x9F", "\xC3\x9F"},
      {"\xC1\x94" "ESLA", "\xC1\x94" "esla"},                  // an overlong "T" never becomes one
      {"\xF8\x88\x80\x80\x80", "\xF8\x88\x80\x80\x80"},        // a five-byte form
      {"\xF0\x9F\x9A\x97X", "\xF0\x9F\x9A\x97x"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::lower_case(c.text), c.lower) << c.text;
}

// The user's language does not change a name: Turkish upper-cases i as a
// dotted capital I.
TEST(WindowsUpperCase, TheUsersLanguageDoesNotMatter) {
  const LCID before = ::GetThreadLocale();
  ASSERT_TRUE(::SetThreadLocale(MAKELCID(MAKELANGID(LANG_TURKISH, SUBLANG_TURKISH_TURKEY), SORT_DEFAULT)));
  EXPECT_EQ(core::text::upper_case("mini"), "MINI");
  EXPECT_EQ(core::text::lower_case("MINI"), "mini");
  ::SetThreadLocale(before);
}

}  // namespace
