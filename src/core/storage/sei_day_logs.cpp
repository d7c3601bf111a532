/*
 * Turns decoded telemetry messages into GPS points and speed samples, and writes GPS points as one
 * text log per local calendar day. Sampling sorts its points by time; the day writer only groups
 * them, so rows within a day keep the order the caller passed. Each day's whole text is built in
 * memory first, because its hash becomes part of the file name.
 */
#include "core/storage/sei.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/shell/digest.h"
#include "base/numtext.h"
#include "base/utf8.h"
#include "core/storage/staging_file.h"
#include "platform/local_time/local_time.h"

namespace core::storage::sei {

// ---------------------------------------------------------------------------
// GPS sampling and day logs

std::vector<GpsPoint> sample_trip_points(std::span<const TripClip> clips) {
  std::vector<GpsPoint> points;
  for (const TripClip& clip : clips) {
    // Takes one message out of SEI_FPS, starting with the first, so message i lies i / SEI_FPS
    // seconds after the clip start.
    for (std::size_t i = 0; i < clip.messages.size(); i += SEI_FPS) {
      const SeiMetadata& frame = clip.messages[i];
      if (frame.latitude_deg() == 0 && frame.longitude_deg() == 0) continue;  // no fix (-0.0 too)
      // A start of 100 s and i = 2 * SEI_FPS give 102000 ms. The negated test below also refuses
      // NaN, which fails every comparison and must not reach the integer cast.
      const double ms = (clip.start + static_cast<double>(i) / SEI_FPS) * 1000;
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!(std::fabs(ms) < 9223372036854775808.0)) throw std::out_of_range("clip start time out of range");
      const auto time = static_cast<std::int64_t>(ms);
      GpsPoint point;
      point.sys_time = time;
      point.time = time;
      point.lat = frame.latitude_deg();
      point.lon = frame.longitude_deg();
      point.speed = numtext::round_decimals(frame.vehicle_speed_mps(), 2);
      points.push_back(point);
    }
  }
  // Stable, so points with equal times keep the order of their clips and the logs come out the
  // same on every run.
  std::stable_sort(points.begin(), points.end(),
                   [](const GpsPoint& a, const GpsPoint& b) { return a.time < b.time; });
  return points;
}

std::vector<double> speed_samples_kmh(std::span<const SeiMetadata> messages) {
  std::vector<double> samples;
  if (messages.empty()) return samples;
  const std::size_t n = messages.size();
  // First, middle and last message. The indices never decrease, so comparing neighbours drops all
  // repeats: n = 1 gives one sample, n = 2 gives indices 0 and 1.
  std::size_t indices[] = {0, n / 2, n - 1};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k != 0 && indices[k] == indices[k - 1]) continue;
    const double mps = messages[indices[k]].vehicle_speed_mps();
    samples.push_back(numtext::round_decimals(mps * 3.6, 2));
  }
  return samples;
}

// The column order is the log's format. The row has no line end; the caller adds it.
std::string gps_row(const GpsPoint& p) {
  std::string row;
  auto integer = [&row](std::int64_t v) { row += std::to_string(v); };
  auto number = [&row](double v) { row += numtext::shortest_repr(v); };
  integer(p.sys_time);
  row.push_back(',');
  integer(p.time);
  row.push_back(',');
  number(p.lat);
  row.push_back(',');
  number(p.lon);
  row.push_back(',');
  integer(p.alt);
  row.push_back(',');
  number(p.speed);
  row.push_back(',');
  integer(p.climb);
  row.push_back(',');
  integer(p.hor_error);
  row.push_back(',');
  integer(p.ver_error);
  return row;
}

namespace {

// "YYYY-MM-DD" of an epoch-millisecond time in the machine's time zone.
std::string local_day(std::int64_t time_ms) {
  // Division truncates toward zero: -1 / 1000 is 0 with remainder -1, so the next line corrects it
  // to -1, while -1000 has remainder 0 and stays -1.
  std::int64_t seconds = time_ms / 1000;
  if (time_ms % 1000 < 0) --seconds;  // floor: -1 ms is the day before the epoch's second
  const auto t = static_cast<std::time_t>(seconds);
  const std::optional<std::tm> tm = platform::local_time::of(t);
  char text[32];
  if (!tm || std::strftime(text, sizeof text, "%Y-%m-%d", &*tm) == 0)
    throw std::out_of_range("GPS time outside the calendar");
  return text;
}

}  // namespace

std::vector<DayLog> write_day_logs(std::span<const GpsPoint> points, const std::string& out_dir) {
  ::tzset();  // the zone may have changed since the last call
  std::map<std::string, std::string> day_texts;  // ordered: "YYYY-MM-DD" sorts as dates
  for (const GpsPoint& point : points) {
    std::string& text = day_texts[local_day(point.time)];
    text += gps_row(point);
    text.push_back('\n');
  }
  std::vector<DayLog> logs;
  for (const auto& [day, text] : day_texts) {
    // The name depends on the rows: the same day with the same rows gets the same name again.
    const std::string name = day + "-" + digest::sha256_hex(text).substr(0, 8) + ".log";
    std::string path = (core::utf8::to_path(out_dir) / name).string();
    // Written as the exact bytes that were hashed (LF line ends everywhere).
    const staging::Written written = staging::write_file(path, text);
    logs.push_back({std::move(path), written.size, written.sha256});
  }
  return logs;
}

std::vector<std::string> write_day_gps_logs(std::span<const GpsPoint> points, const std::string& out_dir) {
  std::vector<std::string> paths;
  // Bound by non-const reference so that each path can be moved out of the temporary list, which
  // lives until the loop ends.
  for (DayLog& log : write_day_logs(points, out_dir)) paths.push_back(std::move(log.path));
  return paths;
}

}  // namespace core::storage::sei
