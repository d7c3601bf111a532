#include "base/quote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

struct Case {
  std::string text;
  std::string expected;
};

TEST(Quoted, QuotesBackslashesControlAndNonAscii) {
  const Case cases[] = {
      {"", "''"},
      {"prd", "'prd'"},
      // The enclosing quote: double only for a single quote without a double one.
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"\"'\"", "'\"\\'\"'"},
      // Backslashes are doubled, also before a quote.
      {"a\\b", "'a\\\\b'"},
      {"\\'", "\"\\\\'\""},
      // Control characters.
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
      {"\xC2\x80\xC2\x9F", "'\\x80\\x9f'"},
      // Printable non-ASCII characters stay as they are.
      {"caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "'caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80'"},
      // Separators other than the space, format, private-use and unassigned
      // characters: the shortest escape that holds the code point.
      {"\xC2\xA0", "'\\xa0'"},        // no-break space
      {"\xC2\xAD", "'\\xad'"},        // soft hyphen
      {"\xE3\x80\x80", "'\\u3000'"},  // ideographic space
      {"\xE2\x80\x8B", "'\\u200b'"},  // zero-width space
      {"\xE2\x80\xA8", "'\\u2028'"},  // line separator
      {"\xEE\x80\x80", "'\\ue000'"},  // private use
      {"\xCD\xB8", "'\\u0378'"},      // unassigned
      {"\xEF\xBB\xBF"
       "prod",
       "'\\ufeffprod'"},                      // byte-order mark
      {"\xF3\xB0\x80\x80", "'\\U000f0000'"},  // supplementary private use
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},  // noncharacter
      // Bytes that are not UTF-8 show as the surrogates that stand for them.
      {"a\xFF"
       "b",
       "'a\\udcffb'"},
      {"\xC3", "'\\udcc3'"},
      {"\xED\xA0\x80", "'\\udced\\udca0\\udc80'"},  // an encoded surrogate is no character
      {"\xC0\xAF", "'\\udcc0\\udcaf'"},             // overlong form
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::quote::quoted(c.text), c.expected) << "text: " << c.text;
}

namespace described {
// A type of the program's own, to show that the name is the full one.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};
template <typename Cause>
struct Wrapped : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace described

TEST(DescribedError, TypeNameAndQuotedMessage) {
  EXPECT_EQ(core::quote::described_error(std::runtime_error("it's\n")), "std::runtime_error(\"it's\\n\")");
  EXPECT_EQ(core::quote::described_error(std::invalid_argument("bad\tvalue")), "std::invalid_argument('bad\\tvalue')");
  EXPECT_EQ(core::quote::described_error(std::logic_error("")), "std::logic_error()");
  EXPECT_EQ(core::quote::described_error(described::Refused("no")), "(anonymous namespace)::described::Refused('no')");
}

// The form of the start-up's and the updater's failure lines ("--apply-update
// FAILED: UpdateError('...')"): the class's own name. An empty message leaves
// the parentheses empty there too.
TEST(DescribedError, UnqualifiedNameIsTheClassOwn) {
  const struct {
    std::exception_ptr error;
    const char* expected;
  } cases[] = {
      {std::make_exception_ptr(described::Refused("Update file not found: /x")), "Refused('Update file not found: /x')"},
      {std::make_exception_ptr(described::Refused("it's")), "Refused(\"it's\")"},
      {std::make_exception_ptr(described::Refused("")), "Refused()"},
      {std::make_exception_ptr(std::runtime_error("")), "runtime_error()"},
      // Template arguments keep their namespaces: only the name before them is cut.
      {std::make_exception_ptr(described::Wrapped<std::logic_error>("x")),
       "Wrapped<std::logic_error>('x')"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(core::quote::described_error(e, core::quote::TypeName::kUnqualified), c.expected);
    }
  }
}

}  // namespace
