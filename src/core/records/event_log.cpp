#include "core/records/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/shell/paths.h"
#include "core/records/record_files.h"
#include "platform/file/file.h"

namespace core::event_log {
namespace {

std::filesystem::path g_log_path;

}  // namespace

namespace internal {

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - secs;
  if (micros.count() < 0) {  // before 1970: keep the fraction positive
    secs -= seconds(1);
    micros += seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  ::tzset();  // follow a changed time zone, as a new local time would
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw std::runtime_error("local time unavailable");

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (micros.count() != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros.count()));
    out.append(buf, static_cast<std::size_t>(n));
  }
  long offset = tm.tm_gmtoff;
  out.push_back(offset < 0 ? '-' : '+');
  offset = std::labs(offset);
  n = std::snprintf(buf, sizeof buf, "%02ld:%02ld", offset / 3600, (offset / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
  if (offset % 60 != 0) {
    n = std::snprintf(buf, sizeof buf, ":%02ld", offset % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace internal

void set_up() { g_log_path = core::paths::data_dir() / "event_log.jsonl"; }

const std::filesystem::path& LOG_PATH() { return g_log_path; }

void record(const Json& event) noexcept {
  try {
    const std::filesystem::path& path = g_log_path;
    if (path.empty()) return;
    platform::file::create_folders(path.parent_path());
    const std::string stamp = internal::local_timestamp(std::chrono::system_clock::now());
    if (!event.is_object()) return;

    Json entry = Json::object();
    entry["at"] = stamp;
    for (const auto& [key, value] : event.items()) entry[key] = value;  // an own "at" keeps first place

    std::string line = core::record_files::to_line(entry);
    line += core::json_text::LINE_END;
    // One append of the whole line, so that lines of concurrent calls never
    // interleave, on a line of its own even after a write that a full disk cut
    // short; anything but a regular file is left alone without waiting.
    platform::file::append_line(path, line, core::json_text::LINE_END,
                                static_cast<std::filesystem::perms>(core::record_files::FILE_MODE));
  } catch (...) {
    // An event that cannot be logged must not disturb the flow it narrates.
  }
}

}  // namespace core::event_log
