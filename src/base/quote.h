// The quoted form in which log lines show a value or an error text.
//
// Thread-safety: pure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace core::quote {

// Call it qualified (core::quote::quoted): with a std::string argument an
// unqualified call also finds std::quoted by argument-dependent lookup.
//
// `text` in quoted form: enclosed in quotes with quotes, backslashes, control and
// non-printable characters escaped, so that a value's edges are visible in a log line.
//
// The quotes are single ones, or double ones when the text holds a single quote
// and no double quote. Inside: a backslash as "\\", the enclosing quote after a
// backslash, tab, line feed and carriage return as "\t", "\n", "\r", other
// characters below U+0020 and U+007F as "\x" and two lower-case hex digits;
// other non-printable characters (Unicode control, format, surrogate,
// private-use, unassigned and separator characters except the space) as "\x"
// with two, "\u" with four or "\U" with eight hex digits, the shortest that
// fits. Every other character stands unchanged. A byte that is not part of
// well-formed UTF-8 shows as "\udc" and its two hex digits (0x80 to 0xff).
// For example, it's gives "it's", and a, a tab and b give 'a\tb'.
std::string quoted(std::string_view text);

// How the type of an error is named in described_error.
enum class TypeName {
  kQualified,    // with its namespaces: core::updater::UpdateError
  kUnqualified,  // the class's own name: UpdateError
};

// How a log line shows an error: the name of its dynamic type as C++ writes it
// (core::demangled_type_name), then
// its message in quoted form in parentheses, or nothing in them for an empty
// message, e.g. core::updater::UpdateError('update fetch exceeded its total deadline')
// (or UpdateError('...') with TypeName::kUnqualified).
std::string described_error(const std::exception& error, TypeName type_name = TypeName::kQualified);

}  // namespace core::quote
