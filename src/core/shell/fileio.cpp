/*
 * Turns the platform layer's error values into filesystem_error exceptions that carry the path and
 * the system's error, and converts line ends in memory. Reading and replacing both end in fail
 * when the platform call reports an error.
 */
#include "core/shell/fileio.h"

#include <system_error>

#include "platform/file/file.h"
#include "platform/os.h"

namespace core::fileio {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, std::error_code error) {
  throw std::filesystem::filesystem_error(what, path, error);
}

}  // namespace

std::string read_all(const std::filesystem::path& path, Links links) {
  platform::file::OpenError error;
  platform::file::InputFile file = platform::file::InputFile::open(path, links, error);
  if (!file.is_open()) {
    // fail never returns, so no case runs into the one after it.
    switch (error.step) {
      case platform::file::OpenStep::kOpen:
        fail("cannot open", path, error.error);
      case platform::file::OpenStep::kStatus:
        fail("cannot read", path, error.error);
      case platform::file::OpenStep::kType:
        fail("not a regular file", path, error.error);
    }
  }
  std::string bytes;
  // Bytes gathered before a failed read are dropped with the exception; a caller never gets a
  // partial file.
  if (const std::error_code read_error = file.read_rest(bytes)) fail("cannot read", path, read_error);
  return bytes;
}

void replace_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const platform::file::ReplaceError error =
      platform::file::replace_file(path, bytes, static_cast<std::filesystem::perms>(mode));
  if (!error.error) return;
  fail(error.step == platform::file::ReplaceStep::kCreateTemporary ? "cannot create a temporary file beside"
                                                                      : "cannot replace",
       path, error.error);
}

LineEnd platform_line_end() {
  return platform::current_os() == platform::OsFamily::kWindows ? LineEnd::kCrLf : LineEnd::kLf;
}

std::string with_line_ends(std::string_view text, LineEnd end) {
  const std::string_view eol = end == LineEnd::kCrLf ? "\r\n" : "\n";
  std::string out;
  // Room for one extra byte per 32 of text, so 3200 bytes reserve 3300. This is just a starting
  // capacity; more line breaks make the string grow.
  out.reserve(text.size() + (end == LineEnd::kCrLf ? text.size() / 32 : 0));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // Skips the LF of a CR LF pair so that it counts as one break: "a\r\nb\rc" becomes "a\nb\nc"
      // for kLf.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append(eol);
    } else if (c == '\n') {
      out.append(eol);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace core::fileio
