// A compiled PCRE2 pattern with the options every pattern of the program uses:
// UTF-8 text, Unicode classes and word boundaries (\w, \s, \b over all scripts),
// "." stopping only at a line feed, and the JIT when the machine offers it.
// Text that is not valid UTF-8 is searched too: each byte that is not part of a
// well-formed sequence behaves as one character that is neither a word
// character, nor white space, nor a line break (as an undecodable byte does once
// text is decoded), and match offsets and groups refer to the text as given.
//
// Thread-safety: a Regex is immutable once built; any number of threads may
// search with the same object at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::regex {

// Flags added to the defaults above.
enum class Mode { Default, MultiLine };

// The members of a character class of white space, to stand inside "[...]" or
// "[^...]": the characters of utf8::is_space. PCRE2's own \s leaves out U+001C to
// U+001F and takes U+180E, which is no white space; patterns whose white space
// must be the program's use this class instead.
inline constexpr std::string_view SPACE_CHARS =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// One match: the subject it was found in and the offsets of its groups.
class Match {
 public:
  Match(std::string_view subject, const std::size_t* ovector, int groups)
      : subject_(subject), ovector_(ovector), groups_(groups) {}

  // Group `n` (0 is the whole match); empty when the group did not take part.
  std::string_view group(int n) const;
  std::size_t begin() const { return ovector_[0]; }
  std::size_t end() const { return ovector_[1]; }

 private:
  std::string_view subject_;
  const std::size_t* ovector_;
  int groups_;
};

// A promise about every match that lets a search skip most of a large text: the
// match holds `byte`, and the first occurrence of `byte` at or after the match's
// start lies at most `max_lead` bytes after that start.
struct Anchor {
  char byte;
  std::size_t max_lead;
  // Optional, a quick test that rules out an occurrence of `byte` at `at` in
  // the searched text: false only when no match can have its first `byte`
  // there. The text it sees has every byte that is not part of well-formed
  // UTF-8 replaced by U+0001.
  bool (*may_match_at)(std::string_view text, std::size_t at) = nullptr;
};

class Regex {
 public:
  // Compiles `pattern`; throws std::invalid_argument with PCRE2's message when it
  // does not compile. With an anchor, searches try only the starts that the
  // anchor allows (same matches, far fewer attempts when `byte` is rare).
  explicit Regex(std::string_view pattern, Mode mode = Mode::Default,
                 std::optional<Anchor> anchor = std::nullopt);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Calls `on_match` for every match, left to right and without overlap (after an
  // empty match the search goes on one character further). Stops early when
  // `on_match` returns false. Throws std::runtime_error when the engine gives up
  // (out of memory), which the program's patterns never make it do on its own.
  // A caller that searches one text with several patterns and knows it to be
  // valid UTF-8 says so (`subject_is_utf8`), and the text is not checked again.
  void for_each(std::string_view subject, const std::function<bool(const Match&)>& on_match,
                bool subject_is_utf8 = false) const;

  // `subject` with every match replaced by what `replace` appends to its second
  // argument; text between matches is copied unchanged. Throws like for_each.
  std::string replace_all(std::string_view subject,
                          const std::function<void(const Match&, std::string&)>& replace) const;

  // Whether the pattern matches `subject` at its very start (an anchored match).
  bool matches_at_start(std::string_view subject) const;

 private:
  // Returns the match count (>0), 0 for no match; throws on engine errors.
  int match(std::string_view subject, std::size_t offset, unsigned options, void* match_data,
            void* match_context) const;

  void* code_ = nullptr;
  void* match_context_ = nullptr;
  bool jit_ = false;
  std::optional<Anchor> anchor_;
};

}  // namespace core::regex
