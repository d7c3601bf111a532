// Where the program keeps its per-user files.
//
// Thread-safety: every function is safe to call from any thread; nothing is cached,
// so a changed home directory or LOCALAPPDATA takes effect at the next call.
#pragma once

#include <filesystem>
#include <string_view>

namespace core::paths {

inline constexpr std::string_view DIR_NAME = ".dovrel";

// The per-user data folder: the home directory joined with ".dovrel". Not created.
// Throws std::runtime_error when no home directory can be determined.
std::filesystem::path data_dir();

// The one diagnostic log, "startup.log". Creates nothing.
std::filesystem::path diag_log_path();

}  // namespace core::paths
