// Upload-set preparation of one realistic six-camera minute against its floor:
// SHA-256 over the same clip bytes plus telemetry extraction of every clip.
// And the same minute read from the drive rather than the page cache: its
// clips evicted first (written out, then dropped), prepared, next to `cat` of
// the six clips evicted the same way and to the warm preparation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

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

namespace {

struct Minute {
  korvo_test::TempDir tmp;
  fs::path drive;
  std::vector<std::string> paths;
  footage::Json request;
  std::uintmax_t bytes = 0;

  Minute() {
    drive = fs::canonical(tmp.path()) / "CAR";
    const fs::path rc = drive / "TeslaCam/RecentClips";
    fs::create_directories(rc);
    const std::string stem = "2024-01-05_13-04-05";
    footage::Json minute;
    minute["clips"] = footage::Json::array();
    for (std::size_t i = 0; i < clips::CAMERAS.size(); ++i) {
      const fs::path clip = rc / (stem + "-" + std::string(clips::CAMERAS[i]) + ".mp4");
      bytes += clips::write_realistic_minute(clip, static_cast<int>(i));
      paths.push_back(clip.string());
      minute["clips"].push_back({{"path", clip.string()}, {"camera", std::string(clips::CAMERAS[i])}});
    }
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mday = 5;
    tm.tm_hour = 13;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    minute["stem"] = stem;
    minute["ts"] = static_cast<std::int64_t>(std::mktime(&tm));
    request = footage::Json::array({minute});
  }
};

Minute& minute() {
  static Minute m;
  return m;
}

void BM_Sha256AndExtraction(benchmark::State& state) {
  Minute& m = minute();
  for (auto _ : state) {
    for (const auto& p : m.paths) {
      benchmark::DoNotOptimize(core::digest::sha256_file_hex(p));
      benchmark::DoNotOptimize(core::storage::sei::extract_sei_messages(p));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

void BM_PrepareUploadSet(benchmark::State& state) {
  Minute& m = minute();
  const std::string staging = (m.tmp / "staging").string();
  for (auto _ : state) {
    const auto r = footage::prepare_upload_set(m.request, {m.drive.string()}, staging);
    if (r["fused"].size() != 1) state.SkipWithError(r["verdicts"].dump().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

// Drops the minute's clips from the page cache; false (and the benchmark
// skipped) when the system refuses.
bool evict(benchmark::State& state, const Minute& m) {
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
  Minute& m = minute();
  for (auto _ : state) {
    if (!evict(state, m)) return;
    const auto start = std::chrono::steady_clock::now();
    run(m);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

void BM_CatEvicted(benchmark::State& state) {
  timed_after_eviction(state, [&state](const Minute& m) {
    std::vector<std::string> argv = {"sh", "-c", "cat \"$@\" > /dev/null", "sh"};
    argv.insert(argv.end(), m.paths.begin(), m.paths.end());
    const auto r = platform::system::run_process(argv, std::chrono::seconds(120));
    if (!r.started || r.exit_status != 0) state.SkipWithError("cat failed");
  });
}

void BM_PrepareUploadSetEvicted(benchmark::State& state) {
  timed_after_eviction(state, [&state](Minute& m) {
    const auto r = footage::prepare_upload_set(m.request, {m.drive.string()}, (m.tmp / "staging").string());
    if (r["fused"].size() != 1) state.SkipWithError(r["verdicts"].dump().c_str());
  });
}

}  // namespace

BENCHMARK(BM_CatEvicted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PrepareUploadSetEvicted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_Sha256AndExtraction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PrepareUploadSet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
