// Small helpers that lay out file trees for storage tests (beside files.h).
#pragma once

#include <filesystem>

#include "support/files.h"

namespace korvo_test {

// Writes a one-byte file, creating the folders above it.
void write_file(const std::filesystem::path& file);

// Sets the modification time of `file` (not following a final link) to
// `seconds` after the epoch. Throws std::runtime_error on failure.
void set_mtime(const std::filesystem::path& file, double seconds);

}  // namespace korvo_test
