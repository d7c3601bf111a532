// The artifact download over loopback HTTPS: `download` (SHA-256 in the same
// pass, written to the "updates" folder) against the curl command-line tool
// (`curl -o`) fetching the same artifact from the same server into a file. The
// peak resident memory that one download adds is reported for 64 MiB and
// 256 MiB artifacts: it must not grow with the artifact.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/shell/digest.h"
#include "core/updater/updater.h"
#include "platform/system/system.h"
#include "support/temp_home.h"
#include "support/update_channel.h"

namespace fs = std::filesystem;
namespace updater = core::updater;
using korvo_test::TlsServer;
using korvo_test::UpdateChannel;

namespace {

struct Setup {
  korvo_test::TempHome home;
  UpdateChannel channel{"dev", /*keep_bodies=*/false};
  std::map<std::int64_t, std::string> sha256;  // of the filler artifact of each size

  // Serves "/channel/<size>.bin": `size` filler bytes with their Content-Length.
  const std::string& publish(std::int64_t size) {
    auto [at, added] = sha256.try_emplace(size);
    if (added) {
      core::digest::Sha256 digest;
      std::string block(1 << 20, '\0');
      for (std::int64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - done));
        for (std::size_t i = 0; i < n; ++i) block[i] = TlsServer::filler_byte(static_cast<std::uint64_t>(done) + i);
        digest.update(block.data(), n);
        done += static_cast<std::int64_t>(n);
      }
      at->second = digest.hex();
      channel.server().set_route(UpdateChannel::target(name(size)),
                                 korvo_test::raw_answer({"Content-Length: " + std::to_string(size)},
                                                        {TlsServer::Step::send_filler(static_cast<std::uint64_t>(size))}));
    }
    return at->second;
  }

  static std::string name(std::int64_t size) { return std::to_string(size) + ".bin"; }
  std::string url(std::int64_t size) const { return channel.base_url() + "/" + name(size); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A line "<key>: <n> kB" of /proc/self/status, in KiB.
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Sets the process's peak resident size back to its current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Download(benchmark::State& state) {
  Setup& s = setup();
  const std::int64_t size = state.range(0) << 20;
  const std::string sha = s.publish(size);
  double growth_kib = 0;
  for (auto _ : state) {
    const long rss = status_kib("VmRSS");
    reset_peak_rss();
    try {
      updater::download(s.url(size), sha, size);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    growth_kib = std::max(growth_kib, static_cast<double>(status_kib("VmHWM") - rss));
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_growth_MiB"] = growth_kib / 1024.0;
}

void BM_CurlCommandLine(benchmark::State& state) {
  Setup& s = setup();
  const std::int64_t size = state.range(0) << 20;
  s.publish(size);
  const fs::path out = s.home.path() / "curl.bin";
  for (auto _ : state) {
    const auto r = platform::system::run_process({"curl", "-sS", "--http1.1", "--cacert",
                                                  s.channel.ca_bundle().string(), "-o", out.string(), s.url(size)},
                                                 std::chrono::seconds(120));
    if (!r.started || r.exit_status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

BENCHMARK(BM_CurlCommandLine)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Download)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Download)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
