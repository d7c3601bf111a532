/*
 * Finds a drive's recent-clips folder and lists the clips in it that are young enough to upload,
 * as JSON records with skip counts. A scan first checks the drive path, then searches for the
 * folder, checks that folder again, and walks it, putting each entry through the admission test
 * before using it. A clip's age comes from its modification time, while its timestamp comes from
 * its name where that can be parsed. Both pass through local time, so the process's time zone
 * affects which clips are kept and what time they carry. The date helpers at the top serve these
 * two paths and hold no state.
 */
#include "core/storage/footage.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "core/shell/text.h"
#include "platform/local_time/local_time.h"

namespace core::storage::footage {

using drives::Require;
using drives::safe_external_path;
using platform::system::FileStatus;
using platform::system::FolderEntry;

namespace {

Json make_empty_scan() {
  Json skipped;
  skipped["too_old"] = 0;
  skipped["encrypted"] = 0;
  skipped["no_valid_sei"] = 0;
  Json r;
  r["eligible"] = Json::array();
  r["skipped"] = std::move(skipped);
  r["total_scanned"] = 0;
  return r;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // the shifted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads "%Y-%m-%d_%H-%M-%S" from the first 19 characters, strictly.
std::optional<std::tm> parse_stamp(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  static constexpr std::string_view SHAPE = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    const char c = text[i];
    if (SHAPE[i] == 'd' ? (c < '0' || c > '9') : c != SHAPE[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = 0; i < len; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes DAYS on the next line.
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  return tm;
}

// A local wall-clock moment as microseconds on a naive scale, for comparing
// local date-times the way the calendar reads them.
std::int64_t wall_micros(const std::tm& tm, std::int64_t micros) {
  const std::int64_t days = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  return ((days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000) + micros;
}

std::optional<std::int64_t> local_wall_micros(std::int64_t ns) {
  // Division truncates towards zero, so times before the epoch need a borrow to keep the fraction
  // non-negative: ns = -1 gives secs 0 and rem -1, corrected to secs -1 and rem 999999999.
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    --secs;
    rem += 1000000000;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  const std::optional<std::tm> tm = platform::local_time::of(t);
  if (!tm) return std::nullopt;
  return wall_micros(*tm, rem / 1000);
}

// Now on the local calendar and clock, MAX_AGE_DAYS days earlier.
std::int64_t cutoff_wall_micros() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto wall = local_wall_micros(static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
  // The subtraction is 31 calendar days at the same wall-clock time, so across a clock change the
  // real span differs from 31 * 24 hours by the shift. If the current time cannot be converted,
  // the cutoff lands 31 days before 1970 and practically no clip counts as too old.
  return wall.value_or(0) - static_cast<std::int64_t>(MAX_AGE_DAYS) * 86400 * 1000000;
}

}  // namespace

const Json EMPTY_SCAN = make_empty_scan();

std::int64_t _clip_ts(std::string_view name, const FileStatus& st) {
  if (auto tm = parse_stamp(name)) {
    // mktime answers -1 both for an error and for the second before the epoch:
    // only an error leaves the weekday unset. A valid date that the local-time
    // conversion cannot place falls back to the modification time.
    tm->tm_wday = -1;
    const std::time_t t = std::mktime(&*tm);
    if (t != static_cast<std::time_t>(-1) || tm->tm_wday != -1) return static_cast<std::int64_t>(t);
  }
  return st.mtime_ns / 1000000000;
}

std::optional<std::pair<std::string, std::string>> _minute_and_camera(std::string_view name) {
  const std::string_view ext = drives::internal::extension(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  // A length of at least 21 guarantees the dash at index 19 and one or more camera characters
  // after it. "2024-05-01_12-30-00-front.mp4" yields "2024-05-01_12-30-00" and "front"; a name
  // ending right after the dash yields none.
  if (!parse_stamp(stem) || stem.size() < 21 || stem[19] != '-') return std::nullopt;
  return std::make_pair(std::string(stem.substr(0, 19)), std::string(stem.substr(20)));
}

Json _eligible_item(const std::string& name, const std::string& path, std::uint64_t size_bytes,
                    const std::string& file_type, std::int64_t ts) {
  Json item;
  item["name"] = name;
  item["path"] = path;
  item["size"] = drives::fmt_size(size_bytes);
  item["size_bytes"] = size_bytes;
  item["type"] = file_type;
  item["ts"] = ts;
  item["minute"] = nullptr;
  item["camera"] = nullptr;
  return item;
}

std::optional<std::string> _find_recent_clips_root(const std::string& drive_path,
                                                   const System& sys) {
  std::optional<std::string> found;
  drives::internal::walk(
      drive_path,
      [&](const std::string& folder, std::vector<FolderEntry>& dirs, std::vector<FolderEntry>&) {
        std::vector<FolderEntry> visible;
        for (auto& d : dirs)
          if (!d.name.empty() && d.name.front() != '.') visible.push_back(std::move(d));
        // All visible subfolders are compared before any is entered, so a match directly in this
        // folder wins over one nested inside a sibling. The path keeps the folder's spelling as
        // found on the drive.
        for (const auto& d : visible) {
          if (drives::internal::fold_case(d.name) == RECENT_FOLDER_NAME) {
            found = sys.join(folder, d.name);
            return true;
          }
        }
        // The walk descends into what is left in dirs, so rebuilding the list here is what prunes
        // hidden and excluded subtrees.
        dirs.clear();
        for (auto& d : visible) {
          const std::string folded = drives::internal::fold_case(d.name);
          if (std::find(std::begin(EXCLUDED_FOLDER_NAMES), std::end(EXCLUDED_FOLDER_NAMES),
                        folded) == std::end(EXCLUDED_FOLDER_NAMES))
            dirs.push_back(std::move(d));
        }
        return false;
      },
      sys);
  return found;
}

Json scan_footage(std::string_view drive_path, const Roots& roots, const System& sys) {
  const auto drive = safe_external_path(drive_path, roots, Require::kAnything, sys);
  // An unsafe drive, a missing folder and a folder without clips all give equal results; a caller
  // cannot tell them apart.
  if (!drive) return EMPTY_SCAN;
  const auto recent = _find_recent_clips_root(*drive, sys);
  // The search may end at a link or inside a junction: nothing in there is
  // admitted. Checked once here, so that the walk below only asks about the
  // entries themselves.
  if (!recent || !safe_external_path(*recent, roots, Require::kAnything, sys)) return EMPTY_SCAN;

  const std::int64_t cutoff = cutoff_wall_micros();
  const drives::internal::AdmittedBelow admitted(roots, sys);
  Json eligible = Json::array();
  std::int64_t too_old = 0;
  std::int64_t total_scanned = 0;
  // Clip names already counted, across all subfolders and compared exactly. The first admitted
  // file of a name wins, and later ones are left out of every count.
  std::set<std::string> seen;
  auto by_name = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };

  drives::internal::walk(
      *recent,
      [&](const std::string& folder, std::vector<FolderEntry>& dirs, std::vector<FolderEntry>& files) {
        std::vector<FolderEntry> kept;
        for (auto& d : dirs) {
          if (d.name.empty() || d.name.front() == '.') continue;
          if (admitted.admits(sys.join(folder, d.name), d.own, Require::kAnything)) kept.push_back(std::move(d));
        }
        // Sorting folders and files by name makes the result order, and the winner among files of
        // the same name, independent of the order in which the drive lists them.
        std::sort(kept.begin(), kept.end(), by_name);
        dirs = std::move(kept);

        std::sort(files.begin(), files.end(), by_name);
        for (const auto& f : files) {
          const std::string& name = f.name;
          if (name.empty() || name.front() == '.') continue;
          if (core::text::ascii_lower(drives::internal::extension(name)) != VIDEO_EXT) continue;
          if (seen.count(name) != 0) continue;
          std::string full = sys.join(folder, name);
          if (!admitted.admits(full, f.own, Require::kRegularFile)) continue;
          const FileStatus& st = f.own;
          // Recorded only after admission, so a refused file does not hide an admissible one of
          // the same name elsewhere. A too-old clip is recorded too, and does hide later ones.
          seen.insert(name);
          ++total_scanned;
          const auto modified = local_wall_micros(st.mtime_ns);
          // A clip exactly at the cutoff is kept, as is one whose modification time cannot be
          // converted to local time.
          if (modified && *modified < cutoff) {
            ++too_old;
            continue;
          }
          Json item = _eligible_item(name, full, st.size, "recent", _clip_ts(name, st));
          // A clip whose name does not match stays eligible, with minute and camera null.
          if (auto mc = _minute_and_camera(name)) {
            item["minute"] = mc->first;
            item["camera"] = mc->second;
          }
          eligible.push_back(std::move(item));
        }
        return false;
      },
      sys);

  // Starting from the empty result leaves encrypted and no_valid_sei at 0, since no clip is opened
  // here. Every scanned clip is either too old or eligible, so those two counts add up to
  // total_scanned.
  Json result = EMPTY_SCAN;
  result["eligible"] = std::move(eligible);
  result["skipped"]["too_old"] = too_old;
  result["total_scanned"] = total_scanned;
  return result;
}

}  // namespace core::storage::footage
