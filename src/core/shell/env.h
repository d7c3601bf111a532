// The backend environment this build was made for: "dev", "stage" or "prod".
//
// A packaged build carries a BUILD_ENV file beside its executable; a development
// run without one falls back to the DOVREL_ENV variable and then to "dev". A
// value that is present but not one of the three names is an error, never
// replaced by a default. Nothing is cached: every call reads the folders, the
// file and the variable again.
//
// Depends on nothing else of the program but the quoted form and the process
// facts, so that any module (the updater among them) can use it.
//
// Thread-safety: no shared state; callable from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::env {

inline constexpr std::array<std::string_view, 3> ENVS = {"dev", "stage", "prod"};

// The build environment: the first BUILD_ENV file that is not empty after white
// space is removed at both ends (searched in _search_dirs' order), else DOVREL_ENV
// trimmed, else "dev". Throws std::invalid_argument for a value that is not one
// of ENVS (naming its source) and for a BUILD_ENV file that is not UTF-8.
std::string current_env();

// `value` when it is one of ENVS (exact, case-sensitive); else throws
// std::invalid_argument: `source` is <value quoted>, expected one of dev/stage/prod
// (e.g. "the bundled BUILD_ENV file is 'prd', expected one of dev/stage/prod").
std::string _validate(std::string_view value, std::string_view source);

// Folders where a BUILD_ENV file may stand, in order, duplicates kept: the
// one-file unpack folder (only when running from such a package), the folder of
// the first command-line argument (made absolute against the working directory,
// links followed; left out when it holds no "/", that is when the program was
// found through PATH), the running executable's folder (links followed).
std::vector<std::filesystem::path> _search_dirs();

// The stamped value of a packaged build, or nullopt in a development run.
std::optional<std::string> _bundled_env();

// The same on given folders and a given variable lookup.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> _bundled_env(const std::vector<std::filesystem::path>& dirs);
std::string current_env(const std::vector<std::filesystem::path>& dirs, const EnvLookup& env);

}  // namespace core::env
