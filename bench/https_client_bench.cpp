// Download throughput of one 256 MiB body over loopback HTTPS: the pull-model
// Response read in blocks of 1 MiB and of 64 KiB against the curl command-line
// tool (`curl -o /dev/null`) fetching the same body from the same server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/net/https_client.h"
#include "platform/system/system.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace https = core::https_client;
using korvo_test::TlsServer;

namespace {

constexpr std::uint64_t BODY_BYTES = 256u << 20;

struct Setup {
  korvo_test::TempDir tmp;
  korvo_test::TestCa ca{"Bench Root CA"};
  std::unique_ptr<TlsServer> server;
  std::shared_ptr<const https::TlsContext> tls;

  Setup() {
    ca.write_cert(tmp / "ca.pem");
    tls = https::TlsContext::from_bundle(tmp / "ca.pem");
    server = std::make_unique<TlsServer>(ca.issue({"127.0.0.1"}), /*keep_bodies=*/false);
    TlsServer::Reply reply;
    reply.script = {TlsServer::Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_BYTES) +
                                          "\r\nConnection: close\r\n\r\n"),
                    TlsServer::Step::send_filler(BODY_BYTES)};
    server->set_reply(reply);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ResponseRead(benchmark::State& state) {
  Setup& s = setup();
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    try {
      https::Response response = https::Response::open(*s.tls, s.server->url("/artifact"), "Dovrel",
                                                       std::chrono::seconds(60));
      std::uint64_t total = 0;
      while (const std::size_t n = response.read(buffer.data(), buffer.size())) total += n;
      if (total != BODY_BYTES) state.SkipWithError("short body");
    } catch (const https::Error& e) {
      state.SkipWithError(e.what());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY_BYTES));
}

void BM_CurlCommandLine(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const auto r = platform::system::run_process(
        {"curl", "-sS", "--http1.1", "--cacert", (s.tmp / "ca.pem").string(), "-o", "/dev/null",
         s.server->url("/artifact")},
        std::chrono::seconds(120));
    if (!r.started || r.exit_status != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BODY_BYTES));
}

}  // namespace

BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ResponseRead)->Arg(1 << 20)->Arg(1 << 16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
