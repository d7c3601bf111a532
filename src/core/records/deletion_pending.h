// The pending-deletion flag: remembers on this device that the user asked for their
// account to be deleted and the deletion has not yet taken effect. One slot per
// installation, holding the user name, in "deletion_pending.json" in the data
// folder, apart from the session so that signing out leaves it in place.
//
// File format: {"username": "<name>"} on one line, no line end, pure ASCII
// (core::record_files::to_line). The file is replaced whole through
// core::fileio::replace_atomically (its temporary file is
// ".deletion_pending.json.tmp" beside it), so a write that fails part-way, or a
// process killed during it, leaves the earlier flag in place and at most that
// one temporary file, which the next write takes over.
//
// Thread-safety: each operation holds the module's own mutex (not the history's)
// for its whole run; any thread may call them. Nothing is cached.
#pragma once

#include <filesystem>
#include <mutex>

#include "base/json_text.h"

namespace core::deletion_pending {

using Json = core::json_text::Json;

// {"username": <text>} when the file holds an object whose "username" is a
// non-empty string (other members are not returned); null otherwise. Never fails.
Json get_deletion_pending();

// Replaces the flag with one holding `username`, stored as given without checks (a
// value other than a non-empty string then reads back as null). Never fails.
void set_deletion_pending(const Json& username);

// Deletes the flag's file. Never fails.
void clear_deletion_pending();

namespace internal {

// Guards every access to the file from this process. Not recursive.
extern std::mutex LOCK;

// The file's path after creating the data folder (that one folder, not its
// parents). Throws when the folder cannot be made.
std::filesystem::path _path();

}  // namespace internal
}  // namespace core::deletion_pending
