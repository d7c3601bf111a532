// Where the program keeps its per-user files.
//
// Thread-safety: every function is safe to call from any thread; nothing is cached,
// so a changed home directory or LOCALAPPDATA takes effect at the next call.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process/process.h"

namespace core::paths {

inline constexpr std::string_view DIR_NAME = ".dovrel";
inline constexpr std::string_view LOG_NAME = "startup.log";
// The diagnostic log's own folder on Windows, under LOCALAPPDATA.
inline constexpr std::string_view WINDOWS_LOG_DIR_NAME = "Dovrel";

// The per-user data folder: the home directory joined with ".dovrel". Not created.
// Throws std::runtime_error when no home directory can be determined.
std::filesystem::path data_dir();

// The data folder, created when missing. Only that one folder is made, not its
// parents. Throws std::system_error when it cannot be made (parent missing, a
// file of that name, no permission) and what data_dir throws when there is no
// home folder.
std::filesystem::path ensure_data_folder();

// The one diagnostic log, "startup.log". Creates nothing.
std::filesystem::path diag_log_path();

// The same rules on the given host's facts (any operating system's branch can be
// run anywhere this way):
//  - home: on Windows USERPROFILE, else HOMEDRIVE followed by HOMEPATH; elsewhere
//    HOME, else the account database's entry. A variable set to the empty text
//    counts as unset, and so does an empty HOMEDRIVE and HOMEPATH pair. Throws
//    std::runtime_error when none gives a home.
//  - log: on Windows LOCALAPPDATA (the home when unset or empty), "Dovrel",
//    "startup.log"; elsewhere the data folder, "startup.log".
std::filesystem::path home_dir(const platform::process::HostFacts& host);
std::filesystem::path data_dir(const platform::process::HostFacts& host);
std::filesystem::path diag_log_path(const platform::process::HostFacts& host);

}  // namespace core::paths
