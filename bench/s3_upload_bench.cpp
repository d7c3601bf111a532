// Upload throughput of one file of 256 MiB and one of 64 MiB over loopback
// HTTPS: upload_file against the curl command-line tool (`curl -T`) sending the
// same file to the same server. The peak of the process's resident memory above
// its level before the uploads shows that memory does not grow with the file.
// The machine is shared: run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true and compare the medians.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/storage/s3_upload.h"
#include "process_memory.h"
#include "platform/system/system.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace fs = std::filesystem;
namespace s3 = core::storage::s3_upload;

namespace {

constexpr std::size_t FILE_BYTES = 256u << 20;

struct Setup {
  korvo_test::TempDir tmp;
  korvo_test::TestCa ca{"Bench Root CA"};
  std::unique_ptr<korvo_test::TlsServer> server;
  std::shared_ptr<const s3::TlsContext> tls;
  fs::path file;        // FILE_BYTES
  fs::path small_file;  // a quarter of it

  Setup() {
    ca.write_cert(tmp / "ca.pem");
    tls = s3::TlsContext::from_bundle(tmp / "ca.pem");
    server = std::make_unique<korvo_test::TlsServer>(ca.issue({"127.0.0.1"}), /*keep_bodies=*/false);
    fs::create_directories(tmp / "CAR");
    file = tmp / "CAR" / "big.mp4";
    small_file = tmp / "CAR" / "small.mp4";
    write(file, FILE_BYTES);
    write(small_file, FILE_BYTES / 4);
  }

  static void write(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < bytes / block.size(); ++i) out.write(block.data(), block.size());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Arg: the file's size in MiB (256 or 64).
void BM_UploadFile(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path& file = bytes == FILE_BYTES ? s.file : s.small_file;
  core::Event cancel;
  const std::int64_t rss_before = korvo_bench::status_kib("VmRSS:");
  korvo_bench::reset_peak_rss();
  for (auto _ : state) {
    const auto r = s3::upload_file(file.string(), s.server->url("/bucket/big"), cancel, 100,
                                   s3::Roots{(s.tmp / "CAR").string()}, *s.tls);
    if (!r["ok"].get<bool>()) state.SkipWithError(r.dump().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(korvo_bench::status_kib("VmHWM:") - rss_before) / 1024.0;
}

// The processor time of the finished child processes (user and system), in
// milliseconds, from /proc/self/stat (fields 16 and 17, in 1/100 s).
double children_cpu_ms() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 16) ticks += std::stod(field);
  return ticks * 10;
}

// Arg: the file's size in MiB (256 or 64). Like upload_file, curl is told to send
// no "Expect: 100-continue" (the server never answers it, and curl would wait a
// second for it before each body). The counter "client_cpu_ms" is
// curl's own processor time per upload, to set beside upload_file's CPU time
// (the server runs on a thread of this process for both).
void BM_CurlCommandLine(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path& file = bytes == FILE_BYTES ? s.file : s.small_file;
  const double cpu_before = children_cpu_ms();
  for (auto _ : state) {
    const auto r = platform::system::run_process(
        {"curl", "-sS", "--http1.1", "-H", "Expect:", "-T", file.string(), "--cacert",
         (s.tmp / "ca.pem").string(), "-o", "/dev/null", s.server->url("/bucket/big")},
        std::chrono::seconds(120));
    if (!r.started || r.exit_status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["client_cpu_ms"] =
      benchmark::Counter(children_cpu_ms() - cpu_before, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_CurlCommandLine)->Arg(256)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadFile)->Arg(256)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
