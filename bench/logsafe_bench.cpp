// Redaction throughput on a large diagnostic log and on hostile single tokens.
// Baseline: copying the same text (what any rewrite of the log costs at least).
#include <benchmark/benchmark.h>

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

const std::string& log_100mb() {
  static const std::string log = synthetic_log(100u << 20);
  return log;
}

void BM_CopyLog_Baseline(benchmark::State& state) {
  const std::string& log = log_100mb();
  for (auto _ : state) {
    std::string copy = log;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_CopyLog_Baseline)->Unit(benchmark::kMillisecond);

void BM_RedactLog100MB(benchmark::State& state) {
  const std::string& log = log_100mb();
  for (auto _ : state) benchmark::DoNotOptimize(core::logsafe::redact(log));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactLog100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One huge value: time per byte must not grow with the token's size.
void BM_RedactToken(benchmark::State& state) {
  const std::string kind = state.range(1) == 0 ? "code=" : "{\"code\": \"";
  const std::string text = kind + std::string(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(core::logsafe::redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactToken)
    ->ArgsProduct({{1 << 20, 10 << 20}, {0, 1}})
    ->ArgNames({"bytes", "unclosed_quote"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
