// The event log: an append-only file of the events the page reports while it runs
// its upload flow, "event_log.jsonl" in the data folder.
//
// File format: one JSON object per line (core::record_files::to_line, pure ASCII),
// oldest first, each line ended by the platform's line end. The first key of every
// line is "at": the local time the line was made, ISO 8601 with microseconds and
// the UTC offset ("2026-03-01T14:05:09.123456+01:00"; the fraction is left out at a
// whole second), unless the event carried an "at" of its own, whose value then
// takes that first place. The event's other keys follow in the order it sent them.
// Nothing reads, rotates or prunes the file.
//
// A line that a full disk cut short stays unfinished; the next line starts on
// a line of its own (a line end goes first), so that every later event stays
// whole.
//
// Thread-safety: `record` may run on any number of threads at once. It takes no
// lock of this process: each call appends its one line with a single write to a
// file opened for appending, so concurrent lines stay whole; the file's own
// advisory lock is held only for that write and the look at the file's last
// byte before it. `set_up` runs once at start-up, before any `record`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json_text.h"

namespace core::event_log {

using Json = core::json_text::Json;

// Fixes LOG_PATH: the data folder joined with "event_log.jsonl". The start-up
// sequence calls it once; throws what core::paths::data_dir throws.
void set_up();

// The log's path as fixed by `set_up`; empty before it.
// Named as the constant it is; a function so that it is computed once, by set_up.
const std::filesystem::path& LOG_PATH();

// Appends one line made from `event` (a JSON object), creating the data folder and
// its missing parents first. Never fails: an event that is not an object, a folder
// that cannot be made, a file that cannot be opened or written, a log path that is
// not a regular file (a pipe is never waited on), a value with no JSON text, or a
// call before `set_up` writes nothing and returns normally.
void record(const Json& event) noexcept;

namespace internal {

// The "at" text for `when` in the local time zone, with its offset from UTC.
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace internal
}  // namespace core::event_log
