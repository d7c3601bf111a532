// Small helpers that lay out file trees for storage tests.
#pragma once

#include <filesystem>
#include <string>

namespace korvo_test {

// Writes `content` to `file`, creating the folders above it.
void write_file(const std::filesystem::path& file, const std::string& content = "x");

// Sets the modification time of `file` to `seconds` after the epoch.
void set_mtime(const std::filesystem::path& file, double seconds);

// Reads a whole file.
std::string read_file(const std::filesystem::path& file);

}  // namespace korvo_test
