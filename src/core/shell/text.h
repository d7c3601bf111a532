// Letter-case helpers shared by the program's modules.
//
// Two kinds of text need two kinds of case change: protocol words, host names
// and file extensions that the program compares change ASCII letters only (so
// that no other character can turn into one of them), while texts shown to the
// user change with Unicode's case mappings, as any letter would. The case
// tables are the system's (platform/letter_case): on Windows a letter whose
// upper case is several letters ("ß") stays as it is.
//
// Thread-safety: pure; every function may run on several threads at once.
#pragma once

#include <string>
#include <string_view>

namespace core::text {

// `c` with A to Z lower-cased; every other byte unchanged.
char ascii_lower(char c);

// `text` with A to Z lower-cased; every other byte, inside a UTF-8 character
// too, unchanged.
std::string ascii_lower(std::string_view text);

// `text` upper-cased with Unicode's upper-case mapping, the same in every
// locale. On Linux the full mapping: a letter may become several ("ß" gives
// "SS", "ŉ" gives "ʼN"), so the result can be longer than `text`; on Windows
// those letters stay as they are. Bytes that are not well-formed UTF-8 stay as
// they are, byte for byte, and the characters around them are still mapped.
std::string upper_case(std::string_view text);

// `text` lower-cased for comparing and sorting names without regard to case,
// the same in every locale and on every system: one character for one
// (Unicode's simple mapping), except "İ" (U+0130), which gives "i" and a
// combining dot above (its full mapping), so that it never folds together with
// a plain "I". Bytes that are not well-formed UTF-8 (overlong forms, encoded
// surrogates) stay as they are, byte for byte, and never turn into the
// character they would spell.
std::string lower_case(std::string_view text);

}  // namespace core::text
