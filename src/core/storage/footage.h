// Footage on a car drive: the scan of its recent clips and the preparation of
// upload sets (telemetry tables, fused tables, GPS day logs) in the staging folder.
//
// Records are JSON objects with their keys in a fixed order:
//   UploadItem     name, path, size, size_bytes, type, ts, minute, camera
//                  (+ hash for prepared items, + cameras for fused items)
//   ScanResult     eligible, skipped {too_old, encrypted, no_valid_sei}, total_scanned
//
// Thread-safety: nothing mutable is shared; every function may run on several
// threads at once. Clip names are read as local time, so results depend on the
// process's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/storage/drives.h"

namespace core::storage::footage {

using drives::Json;
using drives::Roots;
using platform::system::System;

// A clip modified more than this many days before the scan is too old.
inline constexpr int MAX_AGE_DAYS = 31;
// The only clip extension scanned (compared in lower case).
inline constexpr std::string_view VIDEO_EXT = ".mp4";
// The folder the scan looks for, compared with lower-cased folder names.
inline constexpr std::string_view RECENT_FOLDER_NAME = "recentclips";
// Lower-case names of folders the search for RECENT_FOLDER_NAME never enters.
inline constexpr std::string_view EXCLUDED_FOLDER_NAMES[] = {"sentryclips", "savedclips"};

// The ScanResult with nothing in it. Results are fresh copies; this never changes.
extern const Json EMPTY_SCAN;

// The eligible clips of the first RecentClips folder on the drive (walk order),
// with skip counts. Never fails for an unsafe or unsuitable drive: the empty
// result answers those.
Json scan_footage(std::string_view drive_path, const Roots& roots,
                  const System& sys = platform::system::host());

// ---- Module internals, exposed for upload-set preparation and tests ----

// The first RecentClips folder below `drive_path` (walk order; hidden, SentryClips
// and SavedClips subtrees skipped), or none.
std::optional<std::string> _find_recent_clips_root(const std::string& drive_path,
                                                   const System& sys = platform::system::host());

// The capture time in epoch seconds: the name's leading "%Y-%m-%d_%H-%M-%S" read
// as local time, else the modification time truncated.
std::int64_t _clip_ts(std::string_view name, const platform::system::FileStatus& st);

// The minute stem and camera of "YYYY-MM-DD_HH-MM-SS-<camera>.<ext>", or none.
std::optional<std::pair<std::string, std::string>> _minute_and_camera(std::string_view name);

// A new UploadItem with minute and camera null.
Json _eligible_item(const std::string& name, const std::string& path, std::uint64_t size_bytes,
                    const std::string& file_type, std::int64_t ts);

}  // namespace core::storage::footage
