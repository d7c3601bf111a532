// Upload-set preparation of one realistic six-camera minute against its floor:
// SHA-256 over the same clip bytes plus telemetry extraction of every clip.
// And the same minutes (1 and 4) read from the drive rather than the page
// cache: their clips evicted first (written out, then dropped), prepared, next
// to `cat` of the same clips evicted the same way and to the warm preparation
// (the baseline is the larger of the two). BM_ReadClipsEvicted measures the
// clip reading alone with 1 to 6 readers at once and each read-ahead hint, the
// choice behind footage::internal::CLIP_READS.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>

#include "core/shell/digest.h"
#include "core/storage/footage.h"
#include "core/storage/sei.h"
#include "platform/file/file.h"
#include "platform/system/system.h"
#include "support/clip_writer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace footage = core::storage::footage;
namespace clips = korvo_test::clips;
using platform::file::ReadAhead;

namespace {

// `count` consecutive minutes of six realistic clips each.
struct Minutes {
  korvo_test::TempDir tmp;
  fs::path drive;
  std::vector<std::string> paths;
  footage::Json request = footage::Json::array();
  std::uintmax_t bytes = 0;

  explicit Minutes(int count) {
    drive = fs::canonical(tmp.path()) / "CAR";
    const fs::path rc = drive / "TeslaCam/RecentClips";
    fs::create_directories(rc);
    for (int m = 0; m < count; ++m) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "2024-01-05_13-%02d-05", 4 + m);
      footage::Json minute;
      minute["clips"] = footage::Json::array();
      for (std::size_t i = 0; i < clips::CAMERAS.size(); ++i) {
        const fs::path clip = rc / (std::string(stem) + "-" + std::string(clips::CAMERAS[i]) + ".mp4");
        bytes += clips::write_realistic_minute(clip, static_cast<int>(i));
        paths.push_back(clip.string());
        minute["clips"].push_back({{"path", clip.string()}, {"camera", std::string(clips::CAMERAS[i])}});
      }
      std::tm tm{};
      tm.tm_year = 124;
      tm.tm_mday = 5;
      tm.tm_hour = 13;
      tm.tm_min = 4 + m;
      tm.tm_sec = 5;
      tm.tm_isdst = -1;
      minute["stem"] = stem;
      minute["ts"] = static_cast<std::int64_t>(std::mktime(&tm));
      request.push_back(minute);
    }
  }

  footage::Json prepare() const {
    return footage::prepare_upload_set(request, {drive.string()}, (tmp / "staging").string());
  }
};

Minutes& minutes(int count) {
  static std::map<int, Minutes> made;
  return made.try_emplace(count, count).first->second;
}

bool prepared_all(benchmark::State& state, const Minutes& m, const footage::Json& r) {
  if (r["fused"].size() == m.request.size()) return true;
  state.SkipWithError(r["verdicts"].dump().c_str());
  return false;
}

void BM_Sha256AndExtraction(benchmark::State& state) {
  Minutes& m = minutes(1);
  for (auto _ : state) {
    for (const auto& p : m.paths) {
      benchmark::DoNotOptimize(core::digest::sha256_file_hex(p));
      benchmark::DoNotOptimize(core::storage::sei::extract_sei_messages(p));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

// The warm preparation: every clip in the page cache.
void BM_PrepareUploadSet(benchmark::State& state) {
  Minutes& m = minutes(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (!prepared_all(state, m, m.prepare())) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

// Drops the clips from the page cache; false (and the benchmark skipped) when
// the system refuses.
bool evict(benchmark::State& state, const Minutes& m) {
  for (const auto& p : m.paths) {
    if (const std::error_code error = platform::file::evict_from_page_cache(p)) {
      state.SkipWithError(("cannot evict " + p + ": " + error.message()).c_str());
      return false;
    }
  }
  return true;
}

// Times `run` after every eviction; only the run counts.
template <typename Run>
void timed_after_eviction(benchmark::State& state, Run&& run) {
  Minutes& m = minutes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!evict(state, m)) return;
    const auto start = std::chrono::steady_clock::now();
    run(m);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

void BM_CatEvicted(benchmark::State& state) {
  timed_after_eviction(state, [&state](const Minutes& m) {
    std::vector<std::string> argv = {"sh", "-c", "cat \"$@\" > /dev/null", "sh"};
    argv.insert(argv.end(), m.paths.begin(), m.paths.end());
    const auto r = platform::system::run_process(argv, std::chrono::seconds(120));
    if (!r.started || r.exit_status != 0) state.SkipWithError("cat failed");
  });
}

void BM_PrepareUploadSetEvicted(benchmark::State& state) {
  timed_after_eviction(state, [&state](const Minutes& m) { prepared_all(state, m, m.prepare()); });
}

// Arguments: minutes, readers at once, read-ahead hint (ReadAhead as a number).
void BM_ReadClipsEvicted(benchmark::State& state) {
  const footage::internal::ClipReads how{static_cast<std::size_t>(state.range(1)),
                                         static_cast<ReadAhead>(state.range(2))};
  timed_after_eviction(state, [&](const Minutes& m) {
    const auto readings = footage::internal::read_clips(m.paths, how);
    if (readings.empty() || readings.front().reading.records.empty()) state.SkipWithError("no telemetry");
  });
}

void reader_matrix(benchmark::internal::Benchmark* b) {
  b->ArgNames({"minutes", "readers", "hint"});
  for (int minutes : {1, 4})
    for (int readers : {1, 2, 3, 6})
      for (ReadAhead hint : {ReadAhead::kNormal, ReadAhead::kSequential, ReadAhead::kWhole})
        b->Args({minutes, readers, static_cast<int>(hint)});
}

}  // namespace

// Cold and warm, one after the other for each size, so that the ratio compares
// figures taken under the same load.
BENCHMARK(BM_CatEvicted)->Arg(1)->Arg(4)->ArgName("minutes")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PrepareUploadSetEvicted)->Arg(1)->Arg(4)->ArgName("minutes")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PrepareUploadSet)->Arg(1)->Arg(4)->ArgName("minutes")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadClipsEvicted)->Apply(reader_matrix)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Sha256AndExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
