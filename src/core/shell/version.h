// The application version held in the project file at the repository root
// ("project.toml"): a text file of project settings with exactly one line of the
// form   version = "1.4.2"   (in whatever section it stands). The build reads it
// (CMake) and stamps the installation's VERSION file from it; the program reads it
// only as the fallback when the installation has no readable VERSION file; the
// tool tools/stamp_version.cpp rewrites and increments it.
//
// A version line is any line that matches  ^version\s*=\s*"([^"]*)"  in
// multi-line mode: "version" at the very start of a line, optional white space,
// "=", optional white space, then a text between double quotes holding no double
// quote, which is the version, unchanged. The file is read and written whole; on
// reading, CR LF and CR become LF; on writing, LF is the platform's line end.
//
// Thread-safety: no shared state; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

inline constexpr std::string_view PROJECT_FILE = "project.toml";

// The project file's bare name: the file in the current working directory.
std::filesystem::path _default_path();

// Every version text that the pattern finds in `text`; throws
// std::invalid_argument unless there is exactly one:
// expected exactly one top-level `version = "..."` line in project.toml, found N
std::vector<std::string> _matches(std::string_view text);

// The file's one version text. Throws std::filesystem::filesystem_error when the
// file cannot be read, std::invalid_argument as _matches.
std::string read(const std::optional<std::filesystem::path>& path = std::nullopt);

// Replaces the file's one version line, from its start to the closing quote, with
// version = "<version>" (one blank each side of "="); the rest of that line and
// every other line stay. Nothing is written when _matches fails. Throws like read,
// and std::filesystem::filesystem_error when the file cannot be written.
void write(std::string_view new_version,
           const std::optional<std::filesystem::path>& path = std::nullopt);

// The version with its last component (after the last ".", or the whole text
// when there is none) increased by one: 1.4.2 -> 1.4.3, 1.4.09 -> 1.4.10,
// 2.0 -> 2.1, 7 -> 8. The component is read as a decimal integer of any size
// (white space around it and a sign accepted); throws std::invalid_argument when
// it is not one.
std::string bump_patch(std::string_view version);

}  // namespace version
