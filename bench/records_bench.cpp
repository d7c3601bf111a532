// The page's record stores against their plain counterparts, measured in one run:
//   - JSON text writer vs nlohmann's own dump of the same value;
//   - record_upload (read, parse, append, write to a temporary file, fsync,
//     rename) vs a plain truncate-and-write of the same text;
//   - event_log::record vs a raw append of a line of the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "core/records/event_log.h"
#include "core/records/history.h"
#include "base/json_text.h"
#include "support/temp_home.h"

namespace {

using core::json_text::Json;

Json sample_record(int i) {
  return Json{{"minute", "2026-03-01_12-" + std::to_string(i % 60)},
              {"files", Json::array({"front.mp4", "back.mp4", "left_repeater.mp4"})},
              {"bytes", 73400320 + i},
              {"ratio", 0.125 * i},
              {"owner", "Zo\xC3\xAB"}};
}

Json sample_history(int n) {
  Json records = Json::array();
  for (int i = 0; i < n; ++i) records.push_back(sample_record(i));
  return records;
}

void BM_JsonTextIndented(benchmark::State& state) {
  const Json records = sample_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(core::json_text::to_indented(records));
}
BENCHMARK(BM_JsonTextIndented)->Arg(1000);

void BM_Baseline_NlohmannDump(benchmark::State& state) {
  const Json records = sample_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(records.dump(2, ' ', true));
}
BENCHMARK(BM_Baseline_NlohmannDump)->Arg(1000);

void BM_RecordUpload(benchmark::State& state) {
  korvo_test::TempHome home;
  core::history::save_history(sample_history(static_cast<int>(state.range(0))));
  const Json record = sample_record(1);
  for (auto _ : state) {
    state.PauseTiming();
    core::history::save_history(sample_history(static_cast<int>(state.range(0))));
    state.ResumeTiming();
    core::history::record_upload(record);
  }
}
BENCHMARK(BM_RecordUpload)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Baseline_PlainRewrite(benchmark::State& state) {
  korvo_test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  const std::filesystem::path file = home.data_dir() / "plain.json";
  const std::string text = core::json_text::to_indented(sample_history(static_cast<int>(state.range(0)) + 1));
  for (auto _ : state) std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}
BENCHMARK(BM_Baseline_PlainRewrite)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_EventLogRecord(benchmark::State& state) {
  korvo_test::TempHome home;
  core::event_log::set_up();
  const Json event = sample_record(3);
  for (auto _ : state) core::event_log::record(event);
}
BENCHMARK(BM_EventLogRecord);

void BM_Baseline_RawAppend(benchmark::State& state) {
  korvo_test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  const std::string path = (home.data_dir() / "raw.jsonl").string();
  const std::string line = "{\"at\": \"2026-03-01T12:00:00.123456+00:00\", " +
                           core::json_text::to_line(sample_record(3)).substr(1) + "\n";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_Baseline_RawAppend);

}  // namespace
