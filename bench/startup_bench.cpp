// The program's start next to the bare engine's, measured in the same run (under
// the test display: scripts/with-test-env build/bench/startup_bench).
//   StartToPageLoaded/Dovrel  the built installation's Dovrel (a first instance
//                             with a temporary home), from process start to its
//                             "page loaded: " log line for the main window
//   StartToPageLoaded/bare    baseline: the bare WebKitGTK window program of the
//                             web-view host's benchmark, from process start to its
//                             page's first script message
//   Memory/Dovrel, Memory/bare  the proportional set size (PSS) of the running
//                             program and its web-engine processes, 2 s after the
//                             page has loaded, in MiB (counter "pss_mib")
// The benchmark runs in a network namespace of its own, so that a Dovrel that
// runs elsewhere on the machine does not make these launches duplicates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/shell/fileio.h"
#include "base/logsafe.h"
#include "base/utf8.h"
#include "startup.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool set_up(benchmark::State& state) {
  const std::string error = korvo_test::enter_private_network();
  if (!error.empty()) state.SkipWithError(("no private network: " + error).c_str());
  return error.empty();
}

// The "page loaded: " lines of the log after its first `from` bytes.
std::size_t page_loaded_lines(const fs::path& log, std::size_t from = 0) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("  page loaded: ") != std::string::npos;
  return n;
}

// The process `root` and every process below it.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (int child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// The summed PSS of the process tree in MiB.
double tree_pss_mib(int root) {
  double kib = 0;
  for (int pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Pss:", 0) == 0) kib += std::stod(line.substr(4));
    }
  }
  return kib / 1024.0;
}

// One Dovrel launch until its page has loaded; the process is killed afterwards
// (after `hold`, when the memory is to be measured).
struct DovrelRun {
  double seconds = 0;
  double pss_mib = 0;
  bool ok = false;
};

// A diagnostic log of about `bytes` that the start-up leaves as it is: lines
// of the program's own shapes, their secrets already masked.
std::string clean_log(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "2026-03-01T14:05:09  start argv=['/opt/korvo/Dovrel'] platform=linux\n",
      "2026-03-01T14:05:10  [webview] INFO page loaded: http://127.0.0.1:39141/index.html\n",
      "2026-03-01T14:05:12  [updater] manifest https://updates.example/dovrel-manifest.json sequence 118\n",
      "2026-03-01T14:05:14  [oauth_bridge] delivered callback: 'korvo://app-open#access_token=***&state=1f0e'\n",
      "2026-03-01T14:05:15  [oauth_bridge] [frontend] session {\"id_token\": \"***\", \"user\": \"ann\"}\n",
  };
  std::string log;
  log.reserve(bytes + 256);
  for (std::size_t i = 0; log.size() < bytes; ++i) log += lines[i % lines.size()];
  return log;
}

constexpr std::size_t LARGE_LOG_BYTES = std::size_t{100} << 20;

// The 100 MB clean log, written once; each run gets a copy of it.
const fs::path& large_log_template() {
  static korvo_test::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "startup.log";
    std::ofstream(p, std::ios::binary) << clean_log(LARGE_LOG_BYTES);
    return p;
  }();
  return path;
}

// With `large_log`, the home holds the 100 MB clean log before the launch.
DovrelRun run_dovrel(bool measure_memory, bool large_log = false) {
  korvo_test::TempHome home;
  const fs::path log = home.data_dir() / "startup.log";
  std::size_t old_bytes = 0;
  if (large_log) {
    fs::create_directories(home.data_dir());
    fs::copy_file(large_log_template(), log);
    old_bytes = fs::file_size(log);
  }
  DovrelRun run;
  const auto started = Clock::now();
  korvo_test::ChildProcess dovrel(korvo_test::install_dir() / "Dovrel", {});
  while (Clock::now() - started < 60s) {
    if (page_loaded_lines(log, old_bytes) > 0) {
      run.ok = true;
      break;
    }
    if (dovrel.exited()) break;
    std::this_thread::sleep_for(1ms);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (run.ok && measure_memory) {
    std::this_thread::sleep_for(2s);
    run.pss_mib = tree_pss_mib(dovrel.pid());
  }
  dovrel.kill_now();
  dovrel.wait();
  return run;
}

// Arg: 1 when the home holds a 100 MB log with nothing to mask.
void BM_Start_Dovrel(benchmark::State& state) {
  if (!set_up(state)) return;
  // The update check finds no server at once, as on a machine without network.
  korvo_test::ScopedEnv update_url("DOVREL_UPDATE_URL", "https://127.0.0.1:9");
  for (auto _ : state) {
    const DovrelRun run = run_dovrel(false, state.range(0) == 1);
    if (!run.ok) {
      state.SkipWithError("Dovrel's page did not load");
      return;
    }
    state.SetIterationTime(run.seconds);
  }
}

void BM_Start_bare(benchmark::State& state) {
  if (!set_up(state)) return;
  for (auto _ : state) {
    const auto started = Clock::now();
    const korvo_test::RunResult bare = korvo_test::run_process(korvo_test::bin_dir() / "webview_bare_tool", {});
    if (bare.status != 0) {
      state.SkipWithError("the bare program did not get its first message");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

void BM_Memory_Dovrel(benchmark::State& state) {
  if (!set_up(state)) return;
  korvo_test::ScopedEnv update_url("DOVREL_UPDATE_URL", "https://127.0.0.1:9");
  double pss = 0;
  for (auto _ : state) {
    const DovrelRun run = run_dovrel(true);
    if (!run.ok) {
      state.SkipWithError("Dovrel's page did not load");
      return;
    }
    pss += run.pss_mib;
  }
  state.counters["pss_mib"] = benchmark::Counter(pss, benchmark::Counter::kAvgIterations);
}

void BM_Memory_bare(benchmark::State& state) {
  if (!set_up(state)) return;
  double pss = 0;
  for (auto _ : state) {
    korvo_test::ChildProcess bare(korvo_test::bin_dir() / "webview_bare_tool", {"--stay"});
    if (bare.read_line(60s) != std::optional<std::string>("loaded")) {
      state.SkipWithError("the bare program did not get its first message");
      return;
    }
    std::this_thread::sleep_for(2s);
    pss += tree_pss_mib(bare.pid());
    bare.kill_now();
    bare.wait();
  }
  state.counters["pss_mib"] = benchmark::Counter(pss, benchmark::Counter::kAvgIterations);
}

// The start-up's own step over the 100 MB clean log (startup::_scrub_existing_log,
// in this process), beside what that step did before on the same file: read the
// log whole, turn its line breaks into line feeds, redact, compare.
void BM_ScrubCleanLog(benchmark::State& state) {
  korvo_test::TempHome home;
  fs::create_directories(home.data_dir());
  const fs::path log = home.data_dir() / "startup.log";
  fs::copy_file(large_log_template(), log);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      startup::_scrub_existing_log();
    } else {
      const std::string raw = core::fileio::read_all(log);
      const std::string text = core::fileio::with_line_ends(raw, core::fileio::LineEnd::kLf);
      const bool unchanged = core::utf8::is_valid(raw) && core::logsafe::redact(text) == text;
      benchmark::DoNotOptimize(unchanged);
    }
  }
  if (fs::file_size(log) != fs::file_size(large_log_template())) state.SkipWithError("the log changed");
}

BENCHMARK(BM_ScrubCleanLog)->ArgName("whole_text")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_Dovrel)->ArgName("large_log")->Arg(0)->Arg(1)->Name("StartToPageLoaded/Dovrel")->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_bare)->Name("StartToPageLoaded/bare")->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Dovrel)->Name("Memory/Dovrel")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_bare)->Name("Memory/bare")->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
