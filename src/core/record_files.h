// File helpers shared by the page's record stores (upload history, deletion flag,
// event log, legacy session file).
//
// Thread-safety: no state; callers serialise access to a file where they need to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace core::record_files {

// The permissions the record files are created with, less the umask: like any file
// the user makes (the stores hold nothing secret).
inline constexpr mode_t kFileMode = 0666;

// The data folder (core::paths::data_dir), created when missing. Only that one
// folder is made, not its parents. Throws std::system_error when it cannot be
// made (parent missing, a file of that name, no permission) and what data_dir
// throws when there is no home folder.
std::filesystem::path ensure_data_folder();

// Removes a file, or a link itself (never its target). A missing file is no error;
// a folder is not removed. Throws std::system_error.
void remove_file(const std::filesystem::path& path);

}  // namespace core::record_files
