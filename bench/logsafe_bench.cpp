// Redaction throughput on diagnostic logs of 6, 25 and 100 MB and on hostile
// single tokens. Baseline: copying the same text into fresh memory (what any
// rewrite of the log costs at least). The machine is shared: run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true and
// compare the medians.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/logsafe.h"

namespace {

// About `bytes` of log lines in the program's own shapes; one line in eight
// holds a secret in one of the two masked forms.
std::string synthetic_log(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "2026-03-01T14:05:09  start argv=['/opt/korvo/Dovrel'] platform=linux\n",
      "2026-03-01T14:05:09  [oauth_bridge] callback relay listening on 127.0.0.1:41873\n",
      "2026-03-01T14:05:10  [webview] INFO page loaded: http://127.0.0.1:39141/index.html\n",
      "2026-03-01T14:05:11  [oauth_bridge] [frontend] upload session opened for 42 files, "
      "password policy ok, codes refreshed\n",
      "2026-03-01T14:05:12  [updater] manifest https://updates.example/dovrel-manifest.json "
      "sequence 118 for prod\n",
      "2026-03-01T14:05:13  [webview] WARNING console: Failed to load resource: the server "
      "responded with a status of 404 (Not Found)\n",
      "2026-03-01T14:05:14  [oauth_bridge] delivered Google callback: "
      "'korvo://app-open#access_token=ya29.a0AfH6SMBx3c9Q&state=1f0e&token_type=Bearer'\n",
      "2026-03-01T14:05:15  [oauth_bridge] [frontend] session {\"id_token\": \"eyJhbGciOi\", "
      "\"refresh_token\": \"1//0gLq\", \"user\": \"ann\"}\n",
  };
  std::string log;
  log.reserve(bytes + 256);
  for (std::size_t i = 0; log.size() < bytes; ++i) log += lines[(i * 5) % lines.size()];
  return log;
}

// Every buffer of a megabyte or more gets pages of its own from the system, as
// the start-up's rewrite of the log does in a new process: without this the
// allocator hands the smaller logs' copies the same warm pages again. Set when
// the first benchmark runs, after the process's own set-up (bench/main.cpp).
bool fresh_pages() {
  static const bool set = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
  return set;
}

// Arg: the log's size in MB (6, 25 or 100).
const std::string& log_of(std::int64_t mb) {
  static std::map<std::int64_t, std::string> logs;
  auto [at, added] = logs.try_emplace(mb);
  if (added) at->second = synthetic_log(static_cast<std::size_t>(mb) << 20);
  return at->second;
}

void BM_CopyLog_Baseline(benchmark::State& state) {
  const std::string& log = log_of(state.range(0));
  if (!fresh_pages()) state.SkipWithError("the allocator's threshold cannot be set");
  for (auto _ : state) {
    std::string copy = log;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_CopyLog_Baseline)->Arg(6)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_RedactLog(benchmark::State& state) {
  const std::string& log = log_of(state.range(0));
  if (!fresh_pages()) state.SkipWithError("the allocator's threshold cannot be set");
  for (auto _ : state) benchmark::DoNotOptimize(core::logsafe::redact(log));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactLog)->Arg(6)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One huge value: time per byte must not grow with the token's size.
void BM_RedactToken(benchmark::State& state) {
  const std::string kind = state.range(1) == 0 ? "code=" : "{\"code\": \"";
  const std::string text = kind + std::string(static_cast<std::size_t>(state.range(0)), 'x');
  if (!fresh_pages()) state.SkipWithError("the allocator's threshold cannot be set");
  for (auto _ : state) benchmark::DoNotOptimize(core::logsafe::redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactToken)
    ->ArgsProduct({{1 << 20, 10 << 20}, {0, 1}})
    ->ArgNames({"bytes", "unclosed_quote"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
