// File helpers shared by the page's record stores (upload history, deletion flag,
// event log, session secret and its legacy file), and the one JSON text form
// they all write and read.
//
// Record text: core::json_text's pure-ASCII form, with text that is not UTF-8 in
// its lossless form. The page's records carry file names, and a name on a drive
// can be any bytes: each stray byte is written as the escape "\udcXX" of the lone
// surrogate that carries it, and such an escape is read back as the byte. A
// record of valid text is written byte for byte as before; a stored record that
// holds any other lone surrogate (\ud800 alone) is no JSON text for the stores
// and reads as unusable, like any other damaged file.
//
// Thread-safety: no state; callers serialise access to a file where they need to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace core::record_files {

// The permissions the record files are created with, less the umask: like any file
// the user makes (the stores hold nothing secret).
inline constexpr mode_t FILE_MODE = 0666;

// Removes a file, or a link itself (never its target). A missing file is no error;
// a folder is not removed. Throws std::system_error.
void remove_file(const std::filesystem::path& path);

// The record text of `value` on one line (core::json_text::to_line) or indented
// (core::json_text::to_indented with the platform's line end). Throw
// core::json_text::UnwritableValue for a value with no JSON text (a number that
// is not finite, nesting deeper than 1000 levels); every string has one.
std::string to_line(const core::json_text::Json& value);
std::string to_indented(const core::json_text::Json& value);

// Reads a record text. Throws core::json_text::ParseError (a LoneSurrogateError
// for a lone surrogate outside \udc80..\udcff).
core::json_text::Json parse(std::string_view text);

}  // namespace core::record_files
