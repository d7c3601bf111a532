// The upload history: the page's own record of what it has uploaded, kept in
// "upload_history.json" in the data folder.
//
// File format: one JSON array of the records the page handed to `record_upload`,
// oldest first, each stored exactly as received (core::record_files::to_indented:
// two-blank indent, pure ASCII, no line end after the closing bracket; an empty
// history is "[]"). Every write replaces the file whole through
// core::fileio::replace_atomically (its temporary file is
// ".upload_history.json.tmp" beside it), so a write that fails part-way, or a
// process killed during it, leaves the previous history in place and at most
// that one temporary file, which the next write takes over.
//
// Thread-safety: every public operation holds the module's one mutex for its whole
// run, so concurrent calls from any number of threads never lose a record. There is
// no lock between processes (the program runs as a single instance): two
// processes that record at once would each write a whole file, and the record of
// the one that renames first may be lost; the file is never broken. Nothing is
// cached: every call reads or writes the file.
#pragma once

#include <filesystem>
#include <mutex>

#include "base/json_text.h"

namespace core::history {

using Json = core::json_text::Json;

// The stored history; an empty array when there is no file or it cannot be used
// (unreadable, not JSON, not an array, a data folder that cannot be made). Never
// fails.
Json load_history();

// Replaces the whole file with `records`. Never fails; a failed write is dropped
// and the previous file stays.
void save_history(const Json& records);

// Appends `record`, unchanged and unchecked, and writes the file before returning.
// Never fails. An unusable file counts as an empty history and is replaced.
void record_upload(const Json& record);

// Deletes the file. Never fails.
void clear_history();

namespace internal {

// Guards every access to the file from this process. Not recursive.
extern std::mutex LOCK;

// The file's path after creating the data folder (that one folder, not its
// parents). Throws when the folder cannot be made.
std::filesystem::path _history_path();

// The caller holds LOCK. Never fail.
Json _load_history_unlocked() noexcept;
void _save_history_unlocked(const Json& records) noexcept;

}  // namespace internal
}  // namespace core::history
