// The script bridge's costs next to their baselines, measured in the same run
// (as root under the test display: scripts/with-test-env build/bench/api_bench).
//   RoundTrip/get_cpu_core_count   a bridge method from page script, promise to promise
//   RoundTrip/noop                 the host's no-op bridge call
//   RoundTrip/raw                  baseline: a raw WebKit script message answered by
//                                  evaluating script in the same page
//   ListFiles1000/bridge           list_files of a 1,000-entry folder from page script
//   ListFiles1000/direct           baseline: Api::list_files in C++ (drive detection included),
//                                  timed in C++ as bridge_without_result's method runs it
//                                  among the page's calls (each call a sample)
//   ListFiles1000/direct_alone     the same call timed alone in a loop of its own after the
//                                  page's loop (not in the budget: its conditions differ)
//   ListFiles1000/json_text        the result's JSON text as the host writes it
//   ListFiles1000/page_parse       the page parsing an answer like the result's
//   ListFiles1000/noop             the no-op round trip, in the same loop
//   ListFiles1000/bridge_without_result  the same work from page script with only a
//                                  count sent back, in the same loop
//   ListFiles1000/text             a ready text as long as the result's JSON text,
//                                  from page script: the host carrying that much
//   ScanFootage10000/...           the same for scan_footage of 10,000 clips
// The folders lie on an ext4 image mounted through a loop device at
// /media/<user>/KORVOBENCH (in the process's private mounts), so that the drive
// detection admits them as it would a car drive; without mounting rights the
// listing benchmarks report an error.
// Counters: RoundTrip/get_cpu_core_count and RoundTrip/noop give their median's
// ratio to the raw round trip's; each /bridge benchmark gives the budget (direct
// call, no-op round trip, JSON text written and parsed) with its median's ratio
// to it, and the same ratio with the host's carrying of the text counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "base/json_text.h"
#include "manual_time.h"
#include "platform/webview/webview.h"
#include "support/bridge_page.h"
#include "support/loop_drive.h"
#include "support/private_mounts.h"
#include "support/round_trips.h"

namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using webview::Json;
using korvo_bench::percentile;

struct Samples {
  std::string error;  // why the listing benchmarks could not run
  std::map<std::string, std::vector<double>> ms;
};

// Milliseconds per call of `run`, one sample per batch of `per_batch` calls.
template <class Run>
std::vector<double> time_direct(int batches, int per_batch, Run run) {
  std::vector<double> out;
  for (int b = 0; b < batches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) benchmark::DoNotOptimize(run());
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                  per_batch);
  }
  return out;
}

// Names of 10,000 clips: six cameras per minute, the minutes one after another.
std::vector<std::string> clip_names(int count) {
  const char* const cameras[] = {"front", "back", "left_repeater", "right_repeater", "left_pillar", "right_pillar"};
  std::vector<std::string> names;
  std::time_t minute = 1704459845;  // 2024-01-05 13:04:05 UTC
  for (int i = 0; names.size() < static_cast<std::size_t>(count); ++i, minute += 60) {
    std::tm tm{};
    ::gmtime_r(&minute, &tm);
    char stem[32];
    std::strftime(stem, sizeof stem, "%Y-%m-%d_%H-%M-%S", &tm);
    for (const char* camera : cameras) {
      if (names.size() == static_cast<std::size_t>(count)) break;
      names.push_back(std::string(stem) + "-" + camera + ".mp4");
    }
  }
  return names;
}

// Opens the program's main window with a real Api (GUI loop on a thread of its
// own), mounts the drive, and measures everything once.
const Samples& samples() {
  static Samples s = [] {
    Samples out;
    // The drive goes into this process's private mounts, entered before the
    // window starts its threads; a refusal is reported by the mount below.
    korvo_test::enter_private_mounts();
    static korvo_test::BridgePage page;  // lives on with the GUI thread
    page.set_up_modules();
    page.api->add_method("noop", {}, [](const webview::BridgeObject::Args&) { return Json(); });
    // The same work as a listing method with only a count sent back: the bridge's
    // cost apart from carrying the result, measured in the same loop. Its own
    // run is the direct call, timed here as it runs among the page's calls.
    static std::mutex direct_lock;
    static std::map<std::string, std::vector<double>> direct_ms;  // by method
    page.api->add_method("count", {{"method", {}}, {"path", {}}}, [](const webview::BridgeObject::Args& a) {
      const std::string method = a[0].get<std::string>(), path = a[1].get<std::string>();
      const auto start = std::chrono::steady_clock::now();
      const std::size_t count =
          method == "list_files" ? page.api->list_files(path).size() : page.api->scan_footage(path)["eligible"].size();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::lock_guard hold(direct_lock);
      direct_ms[method].push_back(ms);
      return Json(count);
    });
    // A ready text of `bytes` bytes: what the host's carrying of an answer costs.
    page.api->add_method("text", {{"bytes", {}}}, [](const webview::BridgeObject::Args& a) {
      static std::map<std::size_t, Json> texts;  // one per size, made before the timing starts
      static std::mutex lock;
      std::lock_guard hold(lock);
      const std::size_t bytes = a[0].get<std::size_t>();
      auto it = texts.find(bytes);
      if (it == texts.end()) it = texts.emplace(bytes, Json(std::string(bytes, 'x'))).first;
      return it->second;
    });
    page.open_main_window();
    std::thread([] { webview::start(); }).detach();
    page.main_window->evaluate_script("void 0");  // waits for the page's bridge
    korvo_test::install_raw_round_trip(*page.main_window);

    const auto page_times = [&](const std::vector<std::pair<std::string, std::string>>& calls, int warmup,
                                int batches, int per_batch, const std::string& label) {
      page.main_window->evaluate_script(korvo_test::timing_script(calls, warmup, batches, per_batch, label));
      const auto times = page.reports.wait_for(label, std::chrono::minutes(10));
      if (!times) return;
      for (const auto& [name, values] : times->items())
        out.ms[label + "/" + name] = values.get<std::vector<double>>();
    };
    page_times({{"get_cpu_core_count", "dovrel.api.get_cpu_core_count()"},
                {"noop", "dovrel.api.noop()"},
                {"raw", korvo_test::RAW_CALL}},
               300, 150, 40, "RoundTrip");

    const fs::path root = fs::path("/media") / korvo_test::user_name() / "KORVOBENCH";
    auto drive = korvo_test::LoopDrive::mount(root, 128, out.error);
    if (!drive) return out;
    const fs::path folder = root / "listing";
    fs::create_directories(folder);
    for (int i = 0; i < 1000; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".jpg")) << "jpeg";
    const fs::path clips = root / "TeslaCam/RecentClips";
    fs::create_directories(clips);
    for (const std::string& name : clip_names(10000)) std::ofstream(clips / name) << "clip";

    const auto json_text = [](const Json& value) {
      return core::json_text::to_line(value, core::json_text::InvalidUtf8::kByteEscapes);
    };
    const Json listing = page.api->list_files(folder.string());
    const Json scan = page.api->scan_footage(root.string());
    if (listing.size() != 1000 || scan["eligible"].size() != 10000) out.error = "the drive's listings are incomplete";
    out.ms["ListFiles1000/bytes"] = {static_cast<double>(json_text(listing).size())};
    out.ms["ScanFootage10000/bytes"] = {static_cast<double>(json_text(scan).size())};

    // Each call of the group in turn: the method, the same work without its
    // result, the no-op, a ready text as long as the result's JSON text, and the
    // page parsing an answer like the method's.
    const auto group = [&](const std::string& label, const std::string& method, const fs::path& path, int batches,
                           int per_batch) {
      const std::string args = korvo_test::BridgePage::js(path.string());
      const std::string call = "dovrel.api." + method + "(" + args + ")";
      const std::string bytes = std::to_string(static_cast<std::size_t>(out.ms[label + "/bytes"][0]));
      const std::string answer = "window.__answer_" + method;
      page.main_window->evaluate_script(answer + " = " + call + ".then(value => JSON.stringify({ok: true, value}));" +
                                        "dovrel.api.text(" + bytes + ");");
      {
        std::lock_guard hold(direct_lock);
        direct_ms.erase(method);
      }
      page_times({{"bridge", call},
                  {"bridge_without_result", "dovrel.api.count('" + method + "', " + args + ")"},
                  {"noop", "dovrel.api.noop()"},
                  {"text", "dovrel.api.text(" + bytes + ")"},
                  {"page_parse", answer + ".then(text => JSON.parse(text))"}},
                 2, batches, per_batch, label);
      std::lock_guard hold(direct_lock);
      out.ms[label + "/direct"] = direct_ms[method];
    };
    group("ListFiles1000", "list_files", folder, 40, 5);
    group("ScanFootage10000", "scan_footage", root, 15, 1);

    out.ms["ListFiles1000/direct_alone"] = time_direct(40, 5, [&] { return page.api->list_files(folder.string()); });
    out.ms["ListFiles1000/json_text"] = time_direct(40, 5, [&] { return json_text(listing); });
    out.ms["ScanFootage10000/direct_alone"] = time_direct(15, 1, [&] { return page.api->scan_footage(root.string()); });
    out.ms["ScanFootage10000/json_text"] = time_direct(15, 1, [&] { return json_text(scan); });
    return out;
  }();
  return s;
}

const std::vector<double>& series(const std::string& name) {
  static const std::vector<double> none;
  const auto it = samples().ms.find(name);
  return it == samples().ms.end() ? none : it->second;
}

double median(const std::string& name) { return percentile(series(name), 0.5); }

void BM_Series(benchmark::State& state, const std::string& name) {
  if (name.rfind("RoundTrip/", 0) != 0 && !samples().error.empty()) {
    state.SkipWithError(samples().error.c_str());
    return;
  }
  korvo_bench::report_samples(state, series(name));
  const std::string group = name.substr(0, name.find('/'));
  if (name == "RoundTrip/get_cpu_core_count" || name == "RoundTrip/noop") {
    state.counters["ratio_to_raw"] = median(name) / median("RoundTrip/raw");
  } else if (name.size() > 7 && name.compare(name.size() - 7, 7, "/bridge") == 0) {
    const auto m = [&](const char* part) { return median(group + "/" + part); };
    // The rule: the bridge adds at most the no-op round trip and the result's JSON
    // text, written by the program and parsed by the page.
    const double budget = m("direct") + m("noop") + m("json_text") + m("page_parse");
    state.counters["budget_us"] = budget * 1000;
    state.counters["ratio_to_budget"] = median(name) / budget;
    // The same with the host's carrying of that much text counted, all measured
    // in the page's loop.
    const double carried = m("bridge_without_result") + (m("text") - m("noop")) + m("json_text") + m("page_parse");
    state.counters["carrying_us"] = (m("text") - m("noop")) * 1000;
    state.counters["ratio_with_carrying"] = median(name) / carried;
    state.counters["result_bytes"] = series(group + "/bytes").empty() ? 0 : series(group + "/bytes")[0];
  }
}

// One iteration per sample (the numbers of batches above).
int series_length(const std::string& name) {
  if (name.rfind("RoundTrip/", 0) == 0) return 150;
  // The direct calls timed in the page's loop: every call, the two of the warm-up too.
  if (name == "ListFiles1000/direct") return 40 * 5 + 2;
  if (name == "ScanFootage10000/direct") return 15 + 2;
  if (name.rfind("ListFiles1000/", 0) == 0) return 40;
  return 15;
}

void register_all() {
  const char* const names[] = {
      "RoundTrip/get_cpu_core_count", "RoundTrip/noop",           "RoundTrip/raw",
      "ListFiles1000/bridge",     "ListFiles1000/bridge_without_result",    "ListFiles1000/text",
      "ListFiles1000/noop",       "ListFiles1000/page_parse",               "ListFiles1000/direct",
      "ListFiles1000/json_text",  "ListFiles1000/direct_alone",             "ScanFootage10000/bridge",                "ScanFootage10000/bridge_without_result",
      "ScanFootage10000/text",    "ScanFootage10000/noop",                  "ScanFootage10000/page_parse",
      "ScanFootage10000/direct",  "ScanFootage10000/json_text",             "ScanFootage10000/direct_alone",
  };
  for (const char* name : names) {
    benchmark::RegisterBenchmark(name, BM_Series, std::string(name))
        ->UseManualTime()
        ->Iterations(series_length(name))
        ->Unit(benchmark::kMicrosecond);
  }
}

const bool registered = (register_all(), true);

}  // namespace
