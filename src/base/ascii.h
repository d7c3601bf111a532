// ASCII letter-case helpers for protocol words, host names, file extensions and
// path components that are compared without regard to case: only A to Z and a
// to z change, so no other byte (inside a UTF-8 character too) can turn into
// one of them, whatever the process's locale. The one copy of these rules for
// every layer (core::text re-exports them).
//
// Thread-safety: pure; every function may run on several threads at once.
#pragma once

#include <string>
#include <string_view>

namespace core::ascii {

// `c` with A to Z lower-cased; every other byte unchanged.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A to Z lower-cased; every other byte unchanged.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether `a` and `b` are the same text when A to Z count as a to z.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix` when A to Z count as a to z.
constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace core::ascii
