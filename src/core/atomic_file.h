// Replacing a whole file so that a failed or interrupted write never costs the
// content it held before.
//
// `replace` writes the new content to a temporary file in the same folder (a dot,
// the file's name and ".tmp"), flushes it to the disk and then renames it over the
// target in one step: readers see the old file or the complete new one, never a
// truncated mix. When anything fails the temporary file is removed and the target
// is left as it was.
//
// Thread-safety: the temporary file's name is fixed per target, so callers must not
// replace the same target from two threads at once (each store here holds its own
// lock). Different targets may be replaced concurrently.
#pragma once

#include <filesystem>
#include <string_view>

namespace core::atomic_file {

enum class Access {
  // A new file gets the process's default permissions (0666 less the umask); a file
  // that already exists keeps its permission bits.
  kKeepOrDefault,
  // Owner read and write only (0600), set before the file takes its place.
  kOwnerOnly,
};

// The temporary file used for `target`: a dot, the file name and ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` with `content`. The target's folder must exist. A link at the
// target's place is replaced itself; its target is not written. Throws
// std::system_error on failure, with the target unchanged.
void replace(const std::filesystem::path& target, std::string_view content, Access access);

}  // namespace core::atomic_file
