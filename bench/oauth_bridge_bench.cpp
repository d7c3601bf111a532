// Sign-in callbacks: what a relayed callback costs end to end, against a bare
// loopback request/answer exchange of the same size (the baseline); the same
// forward while 200 other connections stay silent or dribble a request at one
// byte per second, against the forward on an otherwise idle relay (the
// baseline); and the normalisation and parameter scan of a callback URL,
// against copying it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/signin/oauth_bridge.h"
#include "platform/loopback/loopback.h"
#include "support/connection_flood.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace ob = core::oauth_bridge;
using platform::loopback::Clock;
using platform::loopback::Connection;
using namespace std::chrono_literals;

namespace {

const std::string CALLBACK_BODY =
    "korvo://app-open#access_token=ya29.a0AfB_byC1x2y3z4w5v6u7t8s9r0q&token_type=Bearer&expires_in=3599&state=st-0123456789";
const std::string WRAPPED_RESET_LINK =
    "korvo%253A%252F%252Fapp-open%253Foid%253D5f2b7c9e%2526resetPassCode%253D834201%2526username%253Djane%252Bdoe%2540example.com";

// Baseline: connect, send a request of the relay's size, read a fixed answer.
void BM_LoopbackExchangeBaseline(benchmark::State& state) {
  auto listener = platform::loopback::Listener::bind_ephemeral();
  const std::uint16_t port = listener.port();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      auto conn = listener.accept_next();
      if (!conn) continue;
      std::string request;
      conn->read_some(request, 65536, Clock::now() + 2s);
      conn->write_all("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", Clock::now() + 2s);
    }
  });
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(CALLBACK_BODY.size()) + "\r\nConnection: close\r\n\r\n" + CALLBACK_BODY;
  for (auto _ : state) {
    auto conn = Connection::connect_to(port, 2s);
    conn->write_all(request, Clock::now() + 2s);
    std::string answer;
    conn->read_some(answer, 4096, Clock::now() + 2s);
    benchmark::DoNotOptimize(answer);
  }
  stop = true;
  Connection::connect_to(port, 2s);  // wake the server so it sees the stop
  server.join();
}
BENCHMARK(BM_LoopbackExchangeBaseline)->UseRealTime();

// The relay of this process, started once; it outlives the benchmark run.
void ensure_relay() {
  static korvo_test::TempHome home;
  static const bool started = (ob::start_callback_relay(), true);
  benchmark::DoNotOptimize(started);
}

// A forward through the real relay: port file, request, parse, dispatch into the
// Google slot with its log line, answer.
void BM_ForwardThroughRelay(benchmark::State& state) {
  ensure_relay();
  Clock::duration slowest{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!ob::forward_callback_url(CALLBACK_BODY)) state.SkipWithError("forward failed");
    slowest = std::max(slowest, Clock::now() - start);
  }
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
}
BENCHMARK(BM_ForwardThroughRelay)->UseRealTime();

std::uint16_t relay_port() {
  return static_cast<std::uint16_t>(std::stoi(korvo_test::read_file(ob::_callback_port_file())));
}

// A forward while 200 other connections hold the relay: arg 0 silent, 1 dribbling.
void BM_ForwardUnderFlood(benchmark::State& state) {
  ensure_relay();
  const std::string dribbled = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(CALLBACK_BODY.size()) +
                               "\r\n\r\n" + CALLBACK_BODY;
  // The relay closes some to make room and cuts each at its read deadline;
  // before every forward the flood is brought back to 200, as an attacker would.
  korvo_test::ConnectionFlood flood(relay_port(), 200, state.range(0) == 1 ? dribbled : "");
  std::this_thread::sleep_for(1500ms);  // the flood has settled in
  Clock::duration slowest{};
  for (auto _ : state) {
    state.PauseTiming();
    flood.top_up();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!ob::forward_callback_url(CALLBACK_BODY, 1.0)) state.SkipWithError("forward failed within 1 s");
    slowest = std::max(slowest, Clock::now() - start);
  }
  state.counters["slowest_ms"] = std::chrono::duration<double, std::milli>(slowest).count();
}
BENCHMARK(BM_ForwardUnderFlood)->Arg(0)->Arg(1)->ArgName("dribbling")->Iterations(200)->UseRealTime();

void BM_CopyUrlBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(WRAPPED_RESET_LINK);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyUrlBaseline);

void BM_NormalizeWrappedResetLink(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ob::normalize_percent_encoding(WRAPPED_RESET_LINK));
}
BENCHMARK(BM_NormalizeWrappedResetLink);

void BM_ExtractRedirectParams(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ob::extract_redirect_params(CALLBACK_BODY));
}
BENCHMARK(BM_ExtractRedirectParams);

}  // namespace
