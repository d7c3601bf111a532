// The web-view host's costs next to the bare engine's, measured in the same run
// (under the test display: scripts/with-test-env build/bench/webview_bench).
//   RoundTrip/bridge   a no-op bridge call from page script, promise to promise
//   RoundTrip/raw      baseline: a raw WebKit script message answered by
//                      evaluating script in the same page
//   StartToFirstResult/host  process start to the first bridge result
//   StartToFirstResult/bare  baseline: a bare WebKitGTK window program
// Round trips are timed by the page (performance.now, over batches of 40 calls)
// and fed in as manual time; the counters give the median and the 99th
// percentile of the batches' per-call times in microseconds, and for the bridge
// its median's ratio to the raw round trip's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "manual_time.h"
#include "platform/webview/engine.h"
#include "platform/webview/webview.h"
#include "support/round_trips.h"
#include "support/test_paths.h"
#include "support/webview_probe.h"

extern char** environ;

namespace {

namespace webview = platform::webview;
using webview::Json;

struct Samples {
  std::vector<double> bridge_ms, raw_ms;
};

// Opens one window on the fixture page (GUI loop on a thread of its own) and
// lets its page time both kinds of round trip, interleaved.
const Samples& round_trip_samples() {
  static Samples samples = [] {
    auto api = std::make_shared<korvo_test::ProbeBridge>();
    api->add_method("noop", {}, [](const webview::BridgeObject::Args&) { return Json(); });
    webview::WindowOptions options;
    options.title = "bench";
    options.url = (korvo_test::data_dir() / "platform/webview/fixture/index.html").string();
    options.bridge = api;
    auto window = webview::create_window(options);
    std::thread([] { webview::start(); }).detach();
    window->evaluate_script("void 0");  // waits for the page's bridge
    korvo_test::install_raw_round_trip(*window);
    window->evaluate_script(korvo_test::timing_script(
        {{"bridge", "dovrel.api.noop()"}, {"raw", korvo_test::RAW_CALL}}, 300, 150, 40, "times"));
    auto times = api->wait_for("times", std::chrono::seconds(120));
    Samples s;
    if (times) {
      s.bridge_ms = (*times)["bridge"].get<std::vector<double>>();
      s.raw_ms = (*times)["raw"].get<std::vector<double>>();
    }
    return s;
  }();
  return samples;
}

void BM_RoundTrip_bridge(benchmark::State& state) {
  const Samples& s = round_trip_samples();
  korvo_bench::report_samples(state, s.bridge_ms);
  // The rule: a call that carries little stays within 1.25 times the raw round trip.
  if (!s.raw_ms.empty()) {
    state.counters["ratio_to_raw"] = korvo_bench::percentile(s.bridge_ms, 0.5) / korvo_bench::percentile(s.raw_ms, 0.5);
  }
}
void BM_RoundTrip_raw(benchmark::State& state) { korvo_bench::report_samples(state, round_trip_samples().raw_ms); }
BENCHMARK(BM_RoundTrip_bridge)->Name("RoundTrip/bridge")->UseManualTime()->Iterations(150)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_raw)->Name("RoundTrip/raw")->UseManualTime()->Iterations(150)->Unit(benchmark::kMicrosecond);

void start_to_first_result(benchmark::State& state, const char* tool) {
  const std::string path = (korvo_test::bin_dir() / tool).string();
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the tool");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool did not get its first result");
      return;
    }
  }
}

void BM_Start_host(benchmark::State& state) { start_to_first_result(state, "webview_startup_tool"); }
void BM_Start_bare(benchmark::State& state) { start_to_first_result(state, "webview_bare_tool"); }
BENCHMARK(BM_Start_host)->Name("StartToFirstResult/host")->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Start_bare)->Name("StartToFirstResult/bare")->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
