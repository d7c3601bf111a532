#include "core/storage/footage.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <exception>
#include <thread>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "core/digest.h"
#include "core/fileio.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/storage/fusion.h"
#include "core/storage/sei.h"
#include "core/text.h"
#include "core/utf8.h"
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
        for (const auto& d : visible) {
          if (drives::internal::fold_case(d.name) == RECENT_FOLDER_NAME) {
            found = sys.join(folder, d.name);
            return true;
          }
        }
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
          seen.insert(name);
          ++total_scanned;
          const auto modified = local_wall_micros(st.mtime_ns);
          if (modified && *modified < cutoff) {
            ++too_old;
            continue;
          }
          Json item = _eligible_item(name, full, st.size, "recent", _clip_ts(name, st));
          if (auto mc = _minute_and_camera(name)) {
            item["minute"] = mc->first;
            item["camera"] = mc->second;
          }
          eligible.push_back(std::move(item));
        }
        return false;
      },
      sys);

  Json result = EMPTY_SCAN;
  result["eligible"] = std::move(eligible);
  result["skipped"]["too_old"] = too_old;
  result["total_scanned"] = total_scanned;
  return result;
}

// ---------------------------------------------------------------------------
// Upload-set preparation

const std::string& STAGING_DIR() {
  static const std::string dir = (core::paths::data_dir() / "upload_staging").string();
  return dir;
}

std::string _sha256_file(const std::string& path) { return core::digest::sha256_file_hex(path); }

namespace {

std::mutex g_prepare_mutex;

[[noreturn]] void refuse(const std::string& what) { throw UploadSetError(what); }

// A text from the page in double quotes, control characters escaped.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json& member(const Json& object, const char* key, const std::string& where) {
  if (!object.is_object()) refuse(where + " is not an object");
  auto it = object.find(key);
  if (it == object.end()) refuse(where + " has no \"" + key + "\"");
  return *it;
}

std::string text_member(const Json& object, const char* key, const std::string& where) {
  const Json& v = member(object, key, where);
  if (!v.is_string()) refuse(where + ": \"" + key + "\" is not a text");
  return v.get<std::string>();
}

// A threshold as a number, at the comparison that needs it. A yes/no value
// compares as 1 or 0.
double threshold(const Json& value, const char* key) {
  if (core::json_text::is_number(value)) return core::json_text::to_double(value);
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  refuse(std::string("threshold \"") + key + "\" is not a number: " + value.dump());
}

// Whether a request value stands for "nothing given": null, false, zero, or an
// empty text, list or object.
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

// The hour in the stem's 12th and 13th characters (characters, not bytes), read
// as a decimal integer: white space around it and a sign are allowed.
int stem_hour(const std::string& stem) {
  auto refuse_hour = [&stem]() -> int {
    refuse("minute " + quoted(stem) + " has no hour in its 12th and 13th characters");
  };
  std::size_t begin = stem.size(), at = 0;
  for (int chars = 0; at < stem.size() && chars < 13; ++chars) {
    if (chars == 11) begin = at;
    const std::size_t len = core::utf8::decode_at(stem, at).length;
    at += len == 0 ? 1 : len;
  }
  std::string_view h = core::utf8::trim(std::string_view(stem).substr(begin, at - std::min(begin, at)));
  bool negative = false;
  if (!h.empty() && (h.front() == '+' || h.front() == '-')) {
    negative = h.front() == '-';
    h.remove_prefix(1);
  }
  if (h.empty()) return refuse_hour();
  int v = 0;
  for (char c : h) {
    if (c < '0' || c > '9') return refuse_hour();
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Not empty, not "." or "..", no separator, no drive colon and no NUL (which
// would cut the name short at the system's interface).
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::string base_name(const std::string& path, char sep) {
  const std::size_t cut = path.find_last_of(sep == '/' ? "/" : "\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The name without its last extension: the last "." that is not part of the
// name's leading dots.
std::string without_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  if (name.find_first_not_of('.') >= dot) return name;
  return name.substr(0, dot);
}

std::uint64_t file_size(const System& sys, const std::string& path) {
  platform::system::FileStatus st;
  if (auto ec = sys.status(path, st)) throw std::system_error(ec, path);
  return st.size;
}

void write_whole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

// Local midnight of the "%Y-%m-%d" date at the start of a day log's name.
std::int64_t local_midnight(const std::string& name) {
  std::tm tm{};
  if (name.size() < 10 || std::sscanf(name.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
    throw std::runtime_error("day log without a date: " + name);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// A clip of a minute that passed every check, with its telemetry.
struct KeptClip {
  std::string camera;
  std::string path;  // resolved
  std::uint64_t size;
  std::vector<core::storage::SeiMetadata> messages;
  std::string sha256;  // of the clip's bytes as its telemetry was read
};

// What one preparation has gathered so far: the result's lists and counters,
// and the GPS points of every kept minute for the day logs at the end.
struct UploadSet {
  Json clips = Json::array();
  Json sei = Json::array();
  Json fused = Json::array();
  Json verdicts = Json::array();
  std::int64_t no_valid_sei = 0;
  std::int64_t dropped_minutes = 0;
  std::vector<core::storage::sei::GpsPoint> points;
};

// The folder the set is written to, created with its parents when missing.
std::string make_target_folder(const std::optional<std::string>& staging_dir) {
  std::string target = staging_dir && !staging_dir->empty() ? *staging_dir : STAGING_DIR();
  std::filesystem::create_directories(target);
  return target;
}

// Reads every clip at `paths` once (sei::read_clip) on up to
// CLIP_READERS threads at once: the clips of a minute lie on the same drive,
// and a reader that waits for the drive leaves the processor to the others.
std::vector<core::storage::sei::ClipReading> read_clips(const std::vector<std::string>& paths) {
  constexpr std::size_t CLIP_READERS = 6;
  std::vector<core::storage::sei::ClipReading> readings(paths.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(paths.size());
  auto reader = [&] {
    for (std::size_t i; (i = next++) < paths.size();) {
      try {
        readings[i] = core::storage::sei::read_clip(paths[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < std::min(CLIP_READERS, paths.size()); ++t) threads.emplace_back(reader);
    reader();
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return readings;
}

// The clips of one minute, each checked and its telemetry extracted; none when
// any clip is refused, cannot be read or has no telemetry. Every clip is tried,
// also after one has failed, and each without telemetry counts in `no_valid_sei`.
// A malformed clip entry is refused after the entries before it have been
// judged, as if they were read one after the other.
std::optional<std::vector<KeptClip>> keep_clips(const Json& minute, const std::string& where,
                                                const Roots& roots, const System& sys,
                                                std::int64_t& no_valid_sei) {
  const Json& clip_list = member(minute, "clips", where);
  if (!clip_list.is_array()) refuse(where + ": \"clips\" is not a list");
  struct Admitted {
    std::size_t index;
    std::uint64_t size;
  };
  std::vector<Admitted> admitted;
  std::vector<std::string> paths;
  std::exception_ptr malformed;
  bool bad = false;
  for (std::size_t c = 0; c < clip_list.size(); ++c) {
    std::string path;
    try {
      path = text_member(clip_list[c], "path", where + " clip " + std::to_string(c));
    } catch (const UploadSetError&) {
      malformed = std::current_exception();
      break;
    }
    const auto resolved = safe_external_path(path, roots, Require::kRegularFile, sys);
    FileStatus st;
    if (!resolved || sys.status(*resolved, st)) {
      bad = true;
      continue;
    }
    admitted.push_back({c, st.size});
    paths.push_back(*resolved);
  }
  // One read of each clip gives its telemetry and its digest.
  std::vector<core::storage::sei::ClipReading> readings = read_clips(paths);
  std::vector<KeptClip> kept;
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    if (readings[i].records.empty()) {
      ++no_valid_sei;
      bad = true;
      continue;
    }
    const std::size_t c = admitted[i].index;
    kept.push_back({text_member(clip_list[c], "camera", where + " clip " + std::to_string(c)), paths[i],
                    admitted[i].size, std::move(readings[i].records), std::move(readings[i].sha256)});
  }
  if (malformed) std::rethrow_exception(malformed);
  if (bad) return std::nullopt;
  return kept;
}

// The clip whose telemetry speaks for the minute: the last "front" one, else the first.
const KeptClip& gps_source(const std::vector<KeptClip>& kept) {
  const KeptClip* source = &kept.front();
  for (const auto& k : kept)
    if (k.camera == "front") source = &k;
  return *source;
}

Json verdict_record(const std::string& stem, std::int64_t row_count, const std::vector<double>& samples_kmh,
                    const internal::Verdict& verdict, int hour) {
  Json record;
  record["minute"] = stem;
  record["eligible"] = verdict.eligible;
  record["row_count"] = row_count;
  record["samples_kmh"] = samples_kmh;
  record["avg_speed_kmh"] = verdict.avg_speed_kmh;
  record["hour"] = hour;
  return record;
}

// An UploadItem of an eligible minute: `ts` and `minute` are the minute's.
Json minute_item(const std::string& name, const std::string& path, std::uint64_t size_bytes,
                 const std::string& file_type, const Json& ts, const std::string& stem, const Json& camera) {
  Json item = _eligible_item(name, path, size_bytes, file_type, 0);
  item["ts"] = ts;
  item["minute"] = stem;
  item["camera"] = camera;
  return item;
}

// Writes the telemetry table of a kept clip into `target`. Answers its "sei"
// item and the table's bytes as written, read back for the fusion.
std::pair<Json, std::string> write_table(const KeptClip& clip, const Json& ts, const std::string& stem,
                                         const std::string& target, const System& sys) {
  const std::string name = without_extension(base_name(clip.path, sys.separator())) + ".sei";
  const std::string path = sys.join(target, name);
  core::storage::sei::write_sei_csv(clip.messages, path);
  Json item = minute_item(name, path, file_size(sys, path), "sei", ts, stem, clip.camera);
  std::string written = core::fileio::read_all(path);
  item["hash"] = core::digest::sha256_hex(written);
  return {std::move(item), std::move(written)};
}

// Writes the fused table of an eligible minute into `target` and answers its "fused_sei" item.
Json write_fused(const std::vector<core::storage::fusion::FusionInput>& inputs, Json cameras, const Json& ts,
                 const std::string& stem, const std::string& target, const System& sys) {
  const auto table = core::storage::fusion::fuse_sei_files(inputs);
  const std::string name = stem + ".fused.sei";
  const std::string path = sys.join(target, name);
  write_whole(path, table.data);
  Json item = minute_item(name, path, table.data.size(), "fused_sei", ts, stem, nullptr);
  item["hash"] = table.sha256;
  item["cameras"] = std::move(cameras);
  return item;
}

// The files of an eligible minute: its clips' items with their digests, one
// table per clip and the fused table, appended to `set`. Nothing is written for
// a minute whose name is not a plain file name.
void write_minute(const std::vector<KeptClip>& kept, const std::string& stem, const Json& ts,
                  const std::string& target, const System& sys, UploadSet& set) {
  if (!is_plain_file_name(stem)) refuse("minute name " + quoted(stem) + " is not a plain file name");
  std::vector<core::storage::fusion::FusionInput> inputs;
  Json cameras = Json::array();
  Json tables = Json::array();
  for (const auto& k : kept) {
    auto [item, written] = write_table(k, ts, stem, target, sys);
    tables.push_back(std::move(item));
    inputs.push_back({k.camera, std::move(written)});
    cameras.push_back(k.camera);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const KeptClip& k = kept[i];
    Json item = minute_item(base_name(k.path, sys.separator()), k.path, k.size, "recent", ts, stem, k.camera);
    item["hash"] = k.sha256;
    set.clips.push_back(std::move(item));
    set.sei.push_back(std::move(tables[i]));
  }
  set.fused.push_back(write_fused(inputs, std::move(cameras), ts, stem, target, sys));
}

// One minute of the request: dropped and counted, or judged, written when
// eligible, and its GPS points kept for the day logs.
void prepare_minute(const Json& minute, std::size_t index, const Roots& roots,
                    const internal::Thresholds& limits, const std::string& target, const System& sys,
                    UploadSet& set) {
  const std::string where = "minute " + std::to_string(index);
  const auto kept = keep_clips(minute, where, roots, sys, set.no_valid_sei);
  if (!kept) {
    ++set.dropped_minutes;
    return;
  }
  const std::string stem = text_member(minute, "stem", where);
  const Json& ts = member(minute, "ts", where);
  if (!core::json_text::is_number(ts)) refuse(where + ": \"ts\" is not a number");
  if (kept->empty()) refuse(where + " has no clips");

  const KeptClip& source = gps_source(*kept);
  const auto row_count = static_cast<std::int64_t>(source.messages.size());
  const std::vector<double> samples = core::storage::sei::speed_samples_kmh(source.messages);
  const int hour = stem_hour(stem);
  const internal::Verdict verdict = internal::judge_minute(row_count, samples, hour, limits);
  set.verdicts.push_back(verdict_record(stem, row_count, samples, verdict, hour));
  if (verdict.eligible) write_minute(*kept, stem, ts, target, sys, set);

  const core::storage::sei::TripClip trip{core::json_text::to_double(ts), source.messages};
  const auto points = core::storage::sei::sample_trip_points(std::span(&trip, 1));
  set.points.insert(set.points.end(), points.begin(), points.end());
}

// Writes the day logs of all points (ordered by time, equal times in their
// order) into `target` and answers their "gps" items, earliest day first.
Json write_gps_logs(std::vector<core::storage::sei::GpsPoint>& points, const std::string& target,
                    const System& sys) {
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  Json gps = Json::array();
  for (const std::string& log : core::storage::sei::write_day_gps_logs(points, target)) {
    const std::string name = base_name(log, sys.separator());
    Json item = _eligible_item(name, log, file_size(sys, log), "gps", local_midnight(name));
    item["hash"] = _sha256_file(log);
    gps.push_back(std::move(item));
  }
  return gps;
}

}  // namespace

namespace internal {

Thresholds read_thresholds(const Json& thresholds) {
  Thresholds limits;
  if (is_empty_value(thresholds)) return limits;
  if (!thresholds.is_object())
    refuse("thresholds must be an object (" + std::string(core::json_text::type_name(thresholds)) + " given)");
  auto take = [&thresholds](const char* key, Json& value) {
    auto it = thresholds.find(key);
    if (it != thresholds.end()) value = *it;
  };
  take("min_sei_rows_per_minute", limits.min_sei_rows_per_minute);
  take("night_start_time", limits.night_start_time);
  take("night_end_time", limits.night_end_time);
  take("min_speed_kmh", limits.min_speed_kmh);
  take("max_speed_kmh", limits.max_speed_kmh);
  return limits;
}

Verdict judge_minute(std::int64_t row_count, std::span<const double> samples_kmh, int hour,
                     const Thresholds& limits) {
  double sum = 0;
  for (double v : samples_kmh) sum += v;
  Verdict verdict;
  verdict.avg_speed_kmh =
      samples_kmh.empty() ? 0.0 : drives::internal::round_to(sum / static_cast<double>(samples_kmh.size()), 2);
  const bool night = hour >= threshold(limits.night_start_time, "night_start_time") ||
                     hour < threshold(limits.night_end_time, "night_end_time");
  verdict.eligible =
      static_cast<double>(row_count) >= threshold(limits.min_sei_rows_per_minute, "min_sei_rows_per_minute") &&
      !night && threshold(limits.min_speed_kmh, "min_speed_kmh") <= verdict.avg_speed_kmh &&
      verdict.avg_speed_kmh <= threshold(limits.max_speed_kmh, "max_speed_kmh");
  return verdict;
}

}  // namespace internal

Json prepare_upload_set(const Json& minutes, const Roots& roots,
                        const std::optional<std::string>& staging_dir, const Json& thresholds,
                        const System& sys) {
  std::lock_guard<std::mutex> serialised(g_prepare_mutex);
  const std::string target = make_target_folder(staging_dir);
  const internal::Thresholds limits = internal::read_thresholds(thresholds);
  if (!minutes.is_array()) refuse("minutes must be a list");

  UploadSet set;
  for (std::size_t m = 0; m < minutes.size(); ++m) prepare_minute(minutes[m], m, roots, limits, target, sys, set);
  Json gps = write_gps_logs(set.points, target, sys);

  Json result;
  result["clips"] = std::move(set.clips);
  result["sei"] = std::move(set.sei);
  result["fused"] = std::move(set.fused);
  result["gps"] = std::move(gps);
  result["no_valid_sei"] = set.no_valid_sei;
  result["dropped_minutes"] = set.dropped_minutes;
  result["verdicts"] = std::move(set.verdicts);
  return result;
}

}  // namespace core::storage::footage
