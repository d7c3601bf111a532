/*
 * Resolves a file name's last extension to a content type through one map keyed by lower-case
 * extensions with their dot. The constructor fills the map before it is shared; afterwards set()
 * and type_of() take the same mutex, so a replaced entry shows in the next lookup.
 */
#include "platform/webview/content_types.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace platform::webview {
namespace {

using core::ascii::lower;

// Lines of "type ext ext ..."; '#' starts a comment.
void read_system_table(const char* path, std::map<std::string, std::string>& table) {
  // A file that cannot be opened ends the loop at once, leaving the built-in entries.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    // Assignment overrides: "image/jpeg jpeg JPG" sets both ".jpeg" and ".jpg".
    for (std::string ext; words >> ext;) table["." + lower(ext)] = type;
  }
}

}  // namespace

ContentTypes::ContentTypes()
    : by_extension_{
          {".html", "text/html"},        {".htm", "text/html"},
          {".js", "text/javascript"},    {".mjs", "text/javascript"},
          {".css", "text/css"},          {".json", "application/json"},
          {".map", "application/json"},  {".svg", "image/svg+xml"},
          {".png", "image/png"},         {".jpg", "image/jpeg"},
          {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
          {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
          {".woff", "font/woff"},        {".woff2", "font/woff2"},
          {".ttf", "font/ttf"},          {".txt", "text/plain"},
          {".wasm", "application/wasm"},
      } {
  read_system_table("/etc/mime.types", by_extension_);
}

std::optional<std::string> ContentTypes::type_of(std::string_view file_name) const {
  std::size_t slash = file_name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = base.find_last_of('.');
  // "a.tar.gz" looks up ".gz"; a dot file such as ".html" has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = by_extension_.find(lower(base.substr(dot)));
  // An entry set to an empty type counts as none.
  if (it == by_extension_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void ContentTypes::set(std::string_view extension, std::string content_type) {
  std::lock_guard lock(mu_);
  // The dot is not added here: "js" would make a key that type_of() never looks up.
  by_extension_[lower(extension)] = std::move(content_type);
}

ContentTypes& content_types() {
  // Concurrent first callers wait while one builds the table.
  static ContentTypes* table = new ContentTypes();  // lives as long as the process
  return *table;
}

}  // namespace platform::webview
