#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/shell/digest.h"
#include "core/shell/paths.h"
#include "base/quote.h"
#include "core/storage/footage.h"
#include "core/shell/fileio.h"
#include "base/json_text.h"
#include "core/storage/fusion.h"
#include "core/storage/sei.h"
#include "core/storage/staging_file.h"
#include "platform/file/file.h"
#include "base/utf8.h"

namespace core::storage::footage {

using drives::Require;
using drives::safe_external_path;
using platform::system::FileStatus;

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
    refuse("minute " + core::quote::quoted(stem) + " has no hour in its 12th and 13th characters");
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
  std::unique_ptr<const core::storage::sei::Table> table;  // its telemetry table, made by its reader
  std::vector<core::storage::fusion::Row> rows;  // the table's cells as the fusion's rows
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
  platform::file::create_folders(core::utf8::to_path(target));
  return target;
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
  // One read of each clip gives its telemetry, its digest and its table.
  internal::ClipReads how = internal::CLIP_READS;
  how.tables = true;
  std::vector<internal::ClipRead> readings = internal::read_clips(paths, how);
  std::vector<KeptClip> kept;
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    if (readings[i].reading.records.empty()) {
      ++no_valid_sei;
      bad = true;
      continue;
    }
    const std::size_t c = admitted[i].index;
    kept.push_back({text_member(clip_list[c], "camera", where + " clip " + std::to_string(c)), paths[i],
                    admitted[i].size, std::move(readings[i].reading.records),
                    std::move(readings[i].reading.sha256), std::move(readings[i].table),
                    std::move(readings[i].rows)});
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

// The cells of a table as the fusion's rows: each column under its name.
std::vector<core::storage::fusion::Row> fusion_rows(const core::storage::sei::TableCells& cells) {
  namespace fusion = core::storage::fusion;
  std::vector<std::size_t> column_of;  // fusion column of each table column (FIELDS.size(): none)
  for (std::string_view name : cells.names) {
    const auto it = std::find(fusion::internal::FIELDS.begin(), fusion::internal::FIELDS.end(), name);
    column_of.push_back(static_cast<std::size_t>(it - fusion::internal::FIELDS.begin()));
  }
  std::vector<fusion::Row> rows(cells.records());
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < column_of.size(); ++c)
      if (column_of[c] < fusion::internal::FIELDS.size()) rows[r][column_of[c]] = cells.cell(r, c);
  return rows;
}

// Writes the telemetry table of a kept clip into `target`. Answers its "sei" item.
Json write_table(const KeptClip& clip, const Json& ts, const std::string& stem, const std::string& target,
                 const System& sys) {
  const std::string name = without_extension(base_name(clip.path, sys.separator())) + ".sei";
  const std::string path = sys.join(target, name);
  const staging::Written written = staging::write_file(path, clip.table->text);
  Json item = minute_item(name, path, written.size, "sei", ts, stem, clip.camera);
  item["hash"] = written.sha256;
  return item;
}

// Writes the fused table of an eligible minute into `target` and answers its "fused_sei" item.
Json write_fused(const std::vector<core::storage::fusion::LabeledRows>& tables, Json cameras, const Json& ts,
                 const std::string& stem, const std::string& target, const System& sys) {
  const std::string name = stem + ".fused.sei";
  const std::string path = sys.join(target, name);
  // The table goes to the file as the fusion makes it, never whole in memory.
  staging::StagedFile file(path);
  core::storage::fusion::fuse_rows(tables, [&file](std::string_view piece) { file.write(piece); });
  const staging::Written written = file.close();
  Json item = minute_item(name, path, written.size, "fused_sei", ts, stem, nullptr);
  item["hash"] = written.sha256;
  item["cameras"] = std::move(cameras);
  return item;
}

// The files of an eligible minute: its clips' items with their digests, one
// table per clip and the fused table, appended to `set`. Nothing is written for
// a minute whose name is not a plain file name.
void write_minute(const std::vector<KeptClip>& kept, const std::string& stem, const Json& ts,
                  const std::string& target, const System& sys, UploadSet& set) {
  if (!is_plain_file_name(stem)) refuse("minute name " + core::quote::quoted(stem) + " is not a plain file name");
  // The fusion takes the cells as they were written, not the tables' text again.
  std::vector<core::storage::fusion::LabeledRows> labeled;
  Json cameras = Json::array();
  for (const KeptClip& k : kept) {
    labeled.push_back({k.rows, k.camera});
    cameras.push_back(k.camera);
  }
  // The clips' tables are written on threads of their own while the fused
  // table is made and written here; a failure is reported as if they had been
  // written one after the other, the fused table last.
  std::vector<Json> tables(kept.size());
  std::vector<std::exception_ptr> failures(kept.size() + 1);
  Json fused;
  {
    std::vector<std::jthread> writers;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      writers.emplace_back([&, i] {
        try {
          tables[i] = write_table(kept[i], ts, stem, target, sys);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    try {
      fused = write_fused(labeled, std::move(cameras), ts, stem, target, sys);
    } catch (...) {
      failures.back() = std::current_exception();
    }
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const KeptClip& k = kept[i];
    Json item = minute_item(base_name(k.path, sys.separator()), k.path, k.size, "recent", ts, stem, k.camera);
    item["hash"] = k.sha256;
    set.clips.push_back(std::move(item));
    set.sei.push_back(std::move(tables[i]));
  }
  set.fused.push_back(std::move(fused));
}

// What reading a minute's clips gave: the kept clips (none: the minute is
// dropped) and the number of its clips without telemetry.
struct MinuteClips {
  std::optional<std::vector<KeptClip>> kept;
  std::int64_t no_valid_sei = 0;
};

MinuteClips read_minute(const Json& minute, std::size_t index, const Roots& roots, const System& sys) {
  MinuteClips clips;
  clips.kept = keep_clips(minute, "minute " + std::to_string(index), roots, sys, clips.no_valid_sei);
  return clips;
}

// One minute of the request, its clips read: dropped and counted, or judged,
// written when eligible, and its GPS points kept for the day logs.
void prepare_minute(const Json& minute, std::size_t index, MinuteClips clips,
                    const internal::Thresholds& limits, const std::string& target, const System& sys,
                    UploadSet& set) {
  const std::string where = "minute " + std::to_string(index);
  set.no_valid_sei += clips.no_valid_sei;
  const std::optional<std::vector<KeptClip>>& kept = clips.kept;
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
  for (const auto& log : core::storage::sei::write_day_logs(points, target)) {
    const std::string name = base_name(log.path, sys.separator());
    Json item = _eligible_item(name, log.path, log.size, "gps", local_midnight(name));
    item["hash"] = log.sha256;
    gps.push_back(std::move(item));
  }
  return gps;
}

}  // namespace

namespace internal {

std::vector<ClipRead> read_clips(const std::vector<std::string>& paths, ClipReads how) {
  std::vector<ClipRead> readings(paths.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(paths.size());
  auto reader = [&] {
    for (std::size_t i; (i = next++) < paths.size();) {
      try {
        ClipRead& read = readings[i];
        read.reading = core::storage::sei::read_clip(paths[i], how.read_ahead);
        if (how.tables && !read.reading.records.empty()) {
          // The table stays where it is made: the rows point into it.
          read.table = std::make_unique<const core::storage::sei::Table>(
              core::storage::sei::format_table(read.reading.records));
          read.rows = fusion_rows(read.table->cells);
        }
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < std::min(std::max<std::size_t>(how.readers, 1), paths.size()); ++t)
      threads.emplace_back(reader);
    reader();
  }
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return readings;
}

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
  // Each minute's clips are read while the minute before it is judged and
  // written: the drive never waits for the tables.
  const auto read_ahead = [&](std::size_t m) {
    return std::async(std::launch::async, [&, m] { return read_minute(minutes[m], m, roots, sys); });
  };
  std::future<MinuteClips> next;
  if (!minutes.empty()) next = read_ahead(0);
  for (std::size_t m = 0; m < minutes.size(); ++m) {
    MinuteClips clips = next.get();
    if (m + 1 < minutes.size()) next = read_ahead(m + 1);
    prepare_minute(minutes[m], m, std::move(clips), limits, target, sys, set);
  }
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
