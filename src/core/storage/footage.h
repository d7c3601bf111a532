// Footage on a car drive: the scan of its recent clips (footage_scan.cpp) and
// the preparation of upload sets (telemetry tables, fused tables, GPS day logs)
// in the staging folder (upload_set.cpp).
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
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/drives.h"
#include "core/storage/fusion.h"
#include "core/storage/sei.h"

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

// ---- Upload-set preparation ----

// Defaults of the eligibility thresholds (keys of the same names in lower case).
inline constexpr int MIN_SEI_ROWS_PER_MINUTE = 100;
inline constexpr int MIN_SPEED_KMH = 5;
inline constexpr int MAX_SPEED_KMH = 65;
inline constexpr int NIGHT_START_TIME = 22;
inline constexpr int NIGHT_END_TIME = 5;

// The staging folder: the data folder joined with "upload_staging". Fixed at
// the first call (start-up calls it during module set-up); not created here.
// Throws std::runtime_error when no home directory can be determined.
// Named as the constant it is; a function so that it is computed once, at the first call.
const std::string& STAGING_DIR();

// A request from the page that cannot be prepared (missing keys, values of the
// wrong type, a minute name that is not a plain file name).
class UploadSetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns the page's minutes into an upload set in `staging_dir` (null or empty:
// STAGING_DIR(), created with its parents when missing).
//
// `minutes` is a list of PendingMinute {clips: [{path, camera}], stem, ts};
// `thresholds` an object whose present keys override the defaults unchanged,
// or a value that stands for none (see internal::read_thresholds). Returns the
// UploadSetResult
//   {clips, sei, fused, gps, no_valid_sei, dropped_minutes, verdicts}
// with MinuteVerdict {minute, eligible, row_count, samples_kmh, avg_speed_kmh, hour}.
//
// A minute with a clip that is refused, unreadable or without telemetry is
// dropped and counted. Each clip is read once, front to back: its telemetry
// and its digest come from the same bytes; a clip whose telemetry cannot be
// read counts as one without telemetry. Throws UploadSetError for a malformed
// request or a threshold that is not a number where it is compared, and
// std::system_error / std::filesystem::filesystem_error when a clip with
// telemetry cannot be read to its end for its digest, or a staging file cannot
// be written; files written before the error stay. Every staging file's size and
// digest come from the bytes as they were written (never read back), and the
// fusion takes the tables' cells as they were written. Calls are serialised:
// two preparations never write the staging folder at the same time.
Json prepare_upload_set(const Json& minutes, const Roots& roots,
                        const std::optional<std::string>& staging_dir = std::nullopt,
                        const Json& thresholds = nullptr,
                        const System& sys = platform::system::host());

// ---- Module internals, exposed for upload-set preparation and tests ----

// SHA-256 of a file's bytes as 64 lower-case hex digits. Throws std::system_error.
std::string _sha256_file(const std::string& path);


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

namespace internal {

// How the clips of a minute are read: by how many threads at once, and with
// which read-ahead hint for each open clip.
struct ClipReads {
  std::size_t readers = 1;
  platform::file::ReadAhead read_ahead = platform::file::ReadAhead::kNormal;
  bool tables = false;  // each reader also makes its clip's telemetry table and fusion rows
};

// How prepare_upload_set reads them: six at once (the clips of a minute), with
// the system's own read-ahead. bench/prepare_upload_set_bench measures the
// other choices on a cold cache (BM_ReadClipsEvicted).
inline constexpr ClipReads CLIP_READS = {6, platform::file::ReadAhead::kNormal};

// One clip as read_clips reads it. With `tables`, its reader has also made
// the clip's table, at a place of its own where the rows' texts point, and the
// table's cells as the fusion's rows.
struct ClipRead {
  core::storage::sei::ClipReading reading;
  std::unique_ptr<const core::storage::sei::Table> table;
  std::vector<core::storage::fusion::Row> rows;
};

// Reads every clip at `paths` once (sei::read_clip) on up to `how.readers`
// threads at once; answers the readings in the order of `paths`. Rethrows the
// first failure in that order after every clip was tried.
std::vector<ClipRead> read_clips(const std::vector<std::string>& paths, ClipReads how = CLIP_READS);

// The eligibility thresholds of one preparation: each the page's value, used
// unchanged (no conversion, no range check), or its default. A value that is
// not a number fails only when a comparison needs it (see judge_minute).
struct Thresholds {
  Json min_sei_rows_per_minute = MIN_SEI_ROWS_PER_MINUTE;
  Json night_start_time = NIGHT_START_TIME;
  Json night_end_time = NIGHT_END_TIME;
  Json min_speed_kmh = MIN_SPEED_KMH;
  Json max_speed_kmh = MAX_SPEED_KMH;
};

// The thresholds of a request. A value that stands for none (null, false, 0,
// or an empty text, list or object) gives every default; an object overrides
// the defaults key by key, a key present with null included. Any other value
// throws UploadSetError.
Thresholds read_thresholds(const Json& thresholds);

// How one kept minute is judged.
struct Verdict {
  bool eligible = false;
  double avg_speed_kmh = 0;  // the samples' mean rounded to two places (ties to even); 0 for none
};

// Judges a minute from the row count and speed samples of its GPS-source clip
// and the hour of its name. Eligible when the rows reach min_sei_rows_per_minute,
// the hour is not night (at or after night_start_time, or else before
// night_end_time; the two bounds are never compared with each other, so a start
// at or below the end makes every hour night) and the rounded average lies from
// min_speed_kmh to max_speed_kmh, both included. The night is decided first
// (night_end_time read only when the hour is below night_start_time); then the
// tests run in the order above and stop at the first that fails. A threshold
// that is not a number (yes/no counts as 1 or 0) throws UploadSetError when a
// comparison reads it, and only then. Pure.
Verdict judge_minute(std::int64_t row_count, std::span<const double> samples_kmh, int hour,
                     const Thresholds& thresholds);

}  // namespace internal

}  // namespace core::storage::footage
