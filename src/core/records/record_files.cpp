#include "core/records/record_files.h"

#include <system_error>

#include "platform/file/file.h"

namespace core::record_files {

namespace json_text = core::json_text;

namespace {

[[noreturn]] void fail(std::error_code error, const char* what) { throw std::system_error(error, what); }

}  // namespace

void remove_file(const std::filesystem::path& path) {
  const std::error_code error = platform::file::remove_file(path);
  if (error && error != std::errc::no_such_file_or_directory) fail(error, "unlink");
}

std::string to_line(const json_text::Json& value) {
  return json_text::to_line(value, json_text::InvalidUtf8::kByteEscapes);
}

std::string to_indented(const json_text::Json& value) {
  return json_text::to_indented(value, json_text::LINE_END, 2, json_text::InvalidUtf8::kByteEscapes);
}

json_text::Json parse(std::string_view text) { return json_text::parse(text, json_text::LoneSurrogates::kByteEscapes); }

}  // namespace core::record_files
