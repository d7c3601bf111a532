// The process-wide table from file extensions to content types that the host's
// loopback page server consults for every file it serves.
//
// It starts from a small built-in table overlaid with the system's own table
// (/etc/mime.types where present); entries can be replaced at any time and hold
// for the rest of the process.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview {

class ContentTypes {
 public:
  // The content type of a file named `file_name`, by its extension (compared
  // without regard to case); none when the table has no entry.
  std::optional<std::string> type_of(std::string_view file_name) const;

  // Sets the content type of `extension` (with its leading dot, e.g. ".js").
  void set(std::string_view extension, std::string content_type);

 private:
  friend ContentTypes& content_types();
  ContentTypes();

  mutable std::mutex mu_;
  std::map<std::string, std::string> by_extension_;
};

// The one table of the process.
ContentTypes& content_types();

}  // namespace platform::webview
