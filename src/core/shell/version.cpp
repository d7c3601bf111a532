/*
 * Finds, rewrites and increments the version line of a project file. Reading and writing share one
 * pattern and one check that exactly one line matches, and both work on text whose line ends are
 * already LF. The increment works on decimal digits held as text, so the size of a component is
 * not bound by an integer type.
 */
#include "core/shell/version.h"

#include <stdexcept>
#include <system_error>

#include "core/shell/fileio.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "platform/file/file.h"

namespace version {
namespace {

// The version line's pattern (see version.h); its white space is the program's
// (regex::SPACE_CHARS), not PCRE2's \s.
const core::regex::Regex& version_re() {
  // Both statics are built once, on the first call, and reused afterwards.
  static const std::string space = "[" + std::string(core::regex::SPACE_CHARS) + "]*";
  static const core::regex::Regex re("^version" + space + "=" + space + R"re("([^"]*)")re",
                                     core::regex::Mode::MultiLine);
  return re;
}

std::filesystem::path chosen(const std::optional<std::filesystem::path>& path) {
  return path ? *path : _default_path();
}

// The file's text with every line end read as LF.
std::string read_text(const std::filesystem::path& path) {
  return core::fileio::with_line_ends(core::fileio::read_all(path), core::fileio::LineEnd::kLf);
}

// One more than the decimal number `digits` (no sign).
std::string add_one(std::string digits) {
  // The test reads i before lowering it, so the loop covers index 0 and stops without wrapping the
  // unsigned counter. "199" turns into "190", "100", then "200".
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  // Reached when all digits were 9: "99" has become "00" and the carry makes "100".
  return "1" + digits;
}

// One less than the decimal number `digits` (no sign, above zero).
std::string subtract_one(std::string digits) {
  // Borrows from the right: "100" becomes "099". The width stays, so the caller strips leading
  // zeros. Zero must not be passed, as it would wrap to nines.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '0') {
      --digits[i];
      break;
    }
    digits[i] = '9';
  }
  return digits;
}

std::string without_leading_zeros(const std::string& digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // Text made up of zeros alone keeps one of them.
  return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

std::filesystem::path _default_path() { return core::utf8::to_path(PROJECT_FILE); }

std::vector<std::string> _matches(std::string_view text) {
  std::vector<std::string> found;
  version_re().for_each(text, [&](const core::regex::Match& m) {
    found.emplace_back(m.group(1));
    return true;
  });
  if (found.size() != 1)
    throw std::invalid_argument("expected exactly one top-level `version = \"...\"` line in " +
                                std::string(PROJECT_FILE) + ", found " +
                                std::to_string(found.size()));
  return found;
}

std::string read(const std::optional<std::filesystem::path>& path) {
  return _matches(read_text(chosen(path))).front();
}

void write(std::string_view new_version, const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file = chosen(path);
  const std::string text = read_text(file);
  // Called for its exception alone: it must run before the file is written, so that a file with no
  // version line, or with several, stays untouched.
  _matches(text);
  std::string replaced;
  bool done = false;
  replaced = version_re().replace_all(text, [&](const core::regex::Match&, std::string& out) {
    if (done) return;
    out += "version = \"";
    out += new_version;
    out += '"';
    done = true;
  });
  const std::string bytes =
      core::fileio::with_line_ends(replaced, core::fileio::platform_line_end());
  if (const std::error_code error = platform::file::write_file(file, bytes, platform::file::DEFAULT_FILE_MODE))
    throw std::filesystem::filesystem_error("cannot write the project file", file, error);
}

std::string bump_patch(std::string_view version) {
  const std::size_t dot = version.rfind('.');
  // The head keeps its dot, so "1.4.2" splits into "1.4." and "2", and joining at the end needs no
  // separator.
  const std::string_view head = dot == std::string_view::npos ? "" : version.substr(0, dot + 1);
  const std::string_view last =
      core::utf8::trim(dot == std::string_view::npos ? version : version.substr(dot + 1));
  std::string_view digits = last;
  bool negative = false;
  // One sign at most is taken off; in "+-3" the remaining "-" fails the digit test below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument("the last component of version " + std::string(version) +
                                " is not an integer");
  std::string magnitude = without_leading_zeros(std::string(digits));
  std::string number;
  // "-0" is treated as zero and gives "1", not a negative result.
  if (!negative || magnitude == "0") {
    number = add_one(magnitude);
  } else {
    // Adding one to a negative number shrinks its magnitude: "-10" goes through "09" to "-9", and
    // "-1" ends as "0" without a sign.
    magnitude = without_leading_zeros(subtract_one(magnitude));
    number = magnitude == "0" ? "0" : "-" + magnitude;
  }
  return std::string(head) + number;
}

}  // namespace version
