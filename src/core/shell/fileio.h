// File and text helpers shared by the modules that read small files and logs and
// write files that must never be left half-written.
//
// Thread-safety: no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file/file.h"

namespace core::fileio {

// Whether a final link is followed (kFollow) or refused (kRefuse).
using Links = platform::file::FinalLink;

// The bytes of a regular file. Anything else (a folder, a pipe, a device, and with
// Links::kRefuse a symbolic link, whose target is then never opened) fails without
// blocking. Throws std::filesystem::filesystem_error carrying the system's error
// (missing file, not a regular file, no permission, a failed read).
std::string read_all(const std::filesystem::path& path, Links links = Links::kFollow);

// Replaces the file at `path` with `bytes` so that a reader finds either the old
// or the whole new content, never a part: the file's one temporary file beside
// it (a dot, the file's name, ".tmp"; given `mode`, 0600 by default, less the
// process's umask) is written, flushed to disk and renamed over `path`. On
// failure the temporary file is removed, `path` is left as it was and
// std::filesystem::filesystem_error is thrown. A writer killed part-way leaves
// only that temporary file, which the next replacement takes over; concurrent
// writers, also in other processes, take turns (platform::file::replace_file).
void replace_atomically(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0600);

enum class LineEnd { kLf, kCrLf };

// CR LF on Windows, LF elsewhere.
LineEnd platform_line_end();

// `text` with every line break (CR LF, a lone CR, LF) written as `end`.
std::string with_line_ends(std::string_view text, LineEnd end);

}  // namespace core::fileio
