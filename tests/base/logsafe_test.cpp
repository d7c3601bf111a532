#include "base/logsafe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using core::logsafe::redact;

struct Case {
  const char* given;
  const char* returned;
};

TEST(Redact, WorkedExamples) {
  const Case cases[] = {
      {"opening /cb?code=x&state=y", "opening /cb?code=***&state=y"},
      {"app-open#access_token=x&state=y", "app-open#access_token=***&state=y"},
      {"state=x&oid=y&hotp=z&otp=w", "state=x&oid=***&hotp=***&otp=***"},
      {"id_token=x&refresh_token=y", "id_token=***&refresh_token=***"},
      {"RESETPASSCODE=x", "RESETPASSCODE=***"},
      {"code=x y", "code=*** y"},
      {"code=x#y", "code=***#y"},
      {"code==x", "code=***"},
      {"x-code=y", "x-code=***"},
      {"barcode=x", "barcode=x"},
      {"my_password=x", "my_password=x"},
      {"codes=x", "codes=x"},
      {"code=&state=y", "code=&state=y"},
      {R"({"access_token": "x", "state": "y"})", R"({"access_token": "***", "state": "y"})"},
      {R"({'oid': 'x', 'resetPassCode': 'y'})", R"({'oid': '***', 'resetPassCode': '***'})"},
      {R"({"code" :  "x"})", R"({"code" :  "***"})"},
      {R"({"code": ""})", R"({"code": "***"})"},
      {R"({"code": 5})", R"({"code": 5})"},
      {R"({'code': "x'y"})", R"({'code': "***"})"},
      {R"({"code": "a=1&code=x"})", R"({"code": "***"})"},
      {R"({'url': '/cb?code=x&state=y'})", R"({'url': '/cb?code=***&state=y'})"},
      {R"("xcode": "y")", R"("xcode": "y")"},
      {"code=***", "code=***"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(c.given), c.returned) << "given: " << c.given;
    EXPECT_EQ(redact(c.returned), c.returned) << "masking again changed: " << c.returned;
  }
}

// Word boundaries, white space and letter case are Unicode's, not ASCII's.
TEST(Redact, UnicodeClassesAndEdges) {
  const Case cases[] = {
      // A letter of another script is a word character: no boundary before "code".
      {"\xC3\xA9"
       "code=x",
       "\xC3\xA9"
       "code=x"},
      {"\xD0\xB6"
       "oid=x",
       "\xD0\xB6"
       "oid=x"},
      // A digit of another script too (Arabic-Indic one).
      {"\xD9\xA1"
       "code=x",
       "\xD9\xA1"
       "code=x"},
      // Punctuation of another script is not: the boundary holds.
      {"\xC2\xBF"
       "code=x",
       "\xC2\xBF"
       "code=***"},
      // No-break space and ideographic space end a value.
      {"code=x\xC2\xA0"
       "rest",
       "code=***\xC2\xA0"
       "rest"},
      {"code=x\xE3\x80\x80"
       "rest",
       "code=***\xE3\x80\x80"
       "rest"},
      // White space is the program's (U+001C to U+001F and U+0085 are, U+180E
      // is not), around the colon as in values.
      {"code=ab\x1F"
       "cd",
       "code=***\x1F"
       "cd"},
      {"code=ab\xC2\x85"
       "cd",
       "code=***\xC2\x85"
       "cd"},
      {"code=ab\xE1\xA0\x8E"
       "cd&x=1",
       "code=***&x=1"},
      {"{\"otp\"\x1C:\x1D\"1\"}", "{\"otp\"\x1C:\x1D\"***\"}"},
      {"{\"otp\"\xE1\xA0\x8E: \"1\"}", "{\"otp\"\xE1\xA0\x8E: \"1\"}"},
      // Non-ASCII value characters are part of the value.
      {"code=\xC3\xA9t\xC3\xA9&x=1", "code=***&x=1"},
      // Case variants beyond ASCII: long s (U+017F) and the Kelvin sign (U+212A).
      {"acce\xC5\xBF\xC5\xBF_token=x", "acce\xC5\xBF\xC5\xBF_token=***"},
      {"re\xC5\xBF"
       "etPa\xC5\xBF\xC5\xBF"
       "Code=x&y",
       "re\xC5\xBF"
       "etPa\xC5\xBF\xC5\xBF"
       "Code=***&y"},
      {"REFRE\xC5\xBFH_TO\xE2\x84\xAA"
       "EN=x",
       "REFRE\xC5\xBFH_TO\xE2\x84\xAA"
       "EN=***"},
      {"{'id_to\xE2\x84\xAA"
       "en': 'x'}",
       "{'id_to\xE2\x84\xAA"
       "en': '***'}"},
      // The dotted capital I (U+0130) and the dotless i (U+0131) are case
      // variants of i.
      {"o\xC4\xB0"
       "d=x&y",
       "o\xC4\xB0"
       "d=***&y"},
      {"\xC4\xB1"
       "d_token=x",
       "\xC4\xB1"
       "d_token=***"},
      {"{'O\xC4\xB1"
       "D': 'x'}",
       "{'O\xC4\xB1"
       "D': '***'}"},
      // Mixed case names, name case kept.
      {"Access_Token=abc", "Access_Token=***"},
      {R"({"PassWord": "hunter2"})", R"({"PassWord": "***"})"},
      // The colon's white space may span lines; the value may not.
      {"{\"otp\"\n:\n\"1234\"}", "{\"otp\"\n:\n\"***\"}"},
      {"{\"otp\": \"12\n34\"}", "{\"otp\": \"12\n34\"}"},
      // A carriage return does not end the quoted value; only a line feed does.
      {"{\"otp\": \"12\r34\"}", "{\"otp\": \"***\"}"},
      // Value at the very end and at the very start of the text.
      {"password=p", "password=***"},
      {"", ""},
      // A byte that is not UTF-8 is one character that is neither a word
      // character nor white space: it belongs to a value and leaves a boundary.
      {"\xFF"
       "code=x\xFE",
       "\xFF"
       "code=***"},
      {"\xFF"
       "{'code': '\xFE'}",
       "\xFF"
       "{'code': '***'}"},
      {"code=ab\xFF"
       "cd&e=1",
       "code=***&e=1"},
      {"\xC3"
       "code=x",
       "\xC3"
       "code=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.given), c.returned) << "given: " << c.given;
}

TEST(Redact, HostileInputStaysLinearAndMasked) {
  const std::string token(10 * 1024 * 1024, 'x');
  EXPECT_EQ(redact("code=" + token + "&a=1"), "code=***&a=1");
  EXPECT_EQ(redact("{\"code\": \"" + token + "\"}"), "{\"code\": \"***\"}");
  // An opening quote whose closing one never comes, and long runs of almost-names.
  const std::string unclosed = "{\"code\": \"" + token;
  EXPECT_TRUE(redact(unclosed) == unclosed);
  std::string near_names;
  while (near_names.size() < 10 * 1024 * 1024) near_names += "codecode\"code\": codes= x";
  EXPECT_TRUE(redact(near_names) == near_names);
  // Openers back to back: each one's value closes at the next one's quote.
  std::string openers, masked;
  for (int i = 0; i < 500000; ++i) {
    openers += "\"code\": '\"code\": '";
    masked += "\"code\": '***'";
  }
  EXPECT_TRUE(redact(openers) == masked);
}

}  // namespace
