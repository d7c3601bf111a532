// The sign-in callback relay between two Windows processes: the relay in this
// process, a forward from a second launch, the raw requests of the Linux tests
// (the same table), hostile clients cut off after the read time-out while a
// forward still gets through, and the forward's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/signin/oauth_bridge.h"
#include "core/signin/relay_exchanges.h"
#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace {

namespace ob = core::oauth_bridge;
namespace lb = platform::loopback;
using lb::Clock;
using namespace std::chrono_literals;

// What the relays of this process have dispatched, in order. Relays started by
// earlier tests live on, but nobody reaches them once the port file names a
// newer one.
std::mutex dispatched_lock;
std::vector<std::string> dispatched_urls;

void record(const std::string& url) {
  std::lock_guard<std::mutex> hold(dispatched_lock);
  dispatched_urls.push_back(url);
}

std::vector<std::string> dispatched() {
  std::lock_guard<std::mutex> hold(dispatched_lock);
  return dispatched_urls;
}

void forget_dispatched() {
  std::lock_guard<std::mutex> hold(dispatched_lock);
  dispatched_urls.clear();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A second launch of the program handing `url` over (the forward's exit status:
// 0 accepted, 3 failed); `timeout` empty for the program's default.
platform::system::ProcessOutput forward_launch(const std::string& url, const std::string& timeout = "") {
  const auto tool = platform::process::executable_path().parent_path() / "oauth_forward_tool.exe";
  std::vector<std::string> argv{tool.string(), url};
  if (!timeout.empty()) argv.push_back(timeout);
  return platform::system::host().run(argv, 60s);
}

class WindowsRelay : public ::testing::Test {
 protected:
  // A home of this program's own (the data folder and the port file), which the
  // second launches inherit; its name is not ASCII, as a user's often is.
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() / (L"k\u00f6rvo-relay-" + std::to_wstring(std::random_device()()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ASSERT_EQ(_wputenv_s(L"USERPROFILE", home_.wstring().c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  void SetUp() override { forget_dispatched(); }

  static std::filesystem::path data_dir() { return home_ / ".dovrel"; }

  static inline std::filesystem::path home_;
};

TEST_F(WindowsRelay, ARelayHereAnswersForwardsFromOtherProcesses) {
  const std::uint16_t port = ob::internal::start_relay(record);
  EXPECT_EQ(read_file(data_dir() / "apple_callback.port"), std::to_string(port)) << "the port alone, no line end";

  const auto launch = forward_launch("signinwithapple://cb?code=SECRETCODE1&state=s1", "10");
  ASSERT_TRUE(launch.started);
  EXPECT_EQ(launch.exit_status, 0);
  // The relay answers only after dispatch.
  EXPECT_EQ(dispatched(), std::vector<std::string>{"signinwithapple://cb?code=SECRETCODE1&state=s1"});

  // Two launches at once are both served, one after the other.
  forget_dispatched();
  platform::system::ProcessOutput google;
  std::thread second([&] { google = forward_launch("korvo://app-open#access_token=G1&state=g", "10"); });
  const auto apple = forward_launch("signinwithapple://cb?code=A1&state=a", "10");
  second.join();
  EXPECT_EQ(apple.exit_status, 0);
  EXPECT_EQ(google.exit_status, 0);
  std::vector<std::string> both = dispatched();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"korvo://app-open#access_token=G1&state=g",
                                            "signinwithapple://cb?code=A1&state=a"}));
}

TEST_F(WindowsRelay, RawRequestsGetTheirAnswerOrAreDroppedAndTheRelayKeepsServing) {
  const std::uint16_t port = ob::internal::start_relay(record);
  for (const auto& c : korvo_test::relay::exchanges()) {
    SCOPED_TRACE(c.name);
    forget_dispatched();
    const auto got = korvo_test::relay::raw_exchange(port, c.request, c.end_sending);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(korvo_test::relay::status_of(got.answer), c.status) << got.answer;
    if (c.status.empty()) {
      EXPECT_EQ(got.answer, "");
    }
    if (c.status == "204") {
      EXPECT_TRUE(got.answer.ends_with("\r\n\r\n")) << "a 204 has no body";
    }
    EXPECT_EQ(dispatched(), c.dispatched ? std::vector<std::string>{*c.dispatched} : std::vector<std::string>{});
    // Whatever came before, the relay still serves a proper forward.
    forget_dispatched();
    EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=after", 10.0));
    EXPECT_EQ(dispatched(), std::vector<std::string>{"korvo://app-open#state=after"});
  }
}

// A client that sends nothing and one that trickles a request too slowly are
// both cut off at the read deadline; a second launch with the program's default
// time-out is served while both still hold their connections.
TEST_F(WindowsRelay, StallingClientsAreCutOffAfterTheReadTimeOutWhileAForwardGetsThrough) {
  const std::uint16_t port = ob::internal::start_relay(record);
  const auto start = Clock::now();
  // Both stalling clients are connected before the launch starts.
  std::optional<lb::Connection> silent_conn = lb::Connection::connect_to(port, 2s);
  ASSERT_TRUE(silent_conn.has_value());
  std::optional<lb::Connection> dribbler_conn = lb::Connection::connect_to(port, 2s);
  ASSERT_TRUE(dribbler_conn.has_value());
  std::atomic<Clock::rep> silent_cut{0};
  std::thread silent([&] {
    const auto got = korvo_test::relay::raw_exchange(std::move(*silent_conn), "", false, 20s);
    silent_cut = (Clock::now() - start).count();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.answer, "");
  });
  std::atomic<Clock::rep> dribbler_cut{0};
  std::thread dribbler([&] {
    std::optional<lb::Connection>& conn = dribbler_conn;
    // About 20 s for the whole request at this pace.
    const std::string request = korvo_test::relay::post("signinwithapple://cb?state=dribbled");
    for (const char byte : request) {
      if (conn->write_all(std::string(1, byte), Clock::now() + 2s) != lb::IoStatus::Ok) break;
      std::string answer;
      const lb::IoStatus st = conn->read_some(answer, 4096, Clock::now() + 250ms);
      if (st == lb::IoStatus::TimedOut) continue;
      EXPECT_EQ(answer, "");
      break;
    }
    dribbler_cut = (Clock::now() - start).count();
  });

  const auto launch = forward_launch("signinwithapple://cb?state=hasty");
  const auto forwarded = Clock::now() - start;
  EXPECT_EQ(launch.exit_status, 0);
  EXPECT_EQ(dispatched(), std::vector<std::string>{"signinwithapple://cb?state=hasty"});
  silent.join();
  dribbler.join();

  EXPECT_LT(forwarded, ob::RELAY_READ_TIMEOUT) << "the forward did not wait for the stalling clients";
  for (const Clock::rep cut : {silent_cut.load(), dribbler_cut.load()}) {
    EXPECT_GE(Clock::duration(cut), ob::RELAY_READ_TIMEOUT - 500ms);
    EXPECT_LT(Clock::duration(cut), ob::RELAY_READ_TIMEOUT + 3s);
  }
  EXPECT_EQ(dispatched(), std::vector<std::string>{"signinwithapple://cb?state=hasty"}) << "nothing dribbled came through";
}

TEST_F(WindowsRelay, AForwardCreatesTheDataFolderAndFailsAtOnceWithoutAUsablePort) {
  std::filesystem::remove_all(data_dir());
  EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));

  std::uint16_t stale;
  {
    lb::Listener gone = lb::Listener::bind_ephemeral();
    stale = gone.port();
  }
  std::vector<std::string> texts = korvo_test::relay::unusable_port_files();
  texts.push_back(std::to_string(stale));
  for (const std::string& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    write_file(data_dir() / "apple_callback.port", text);
    const auto start = Clock::now();
    EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s"));
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

TEST_F(WindowsRelay, APortFileWithBlanksAndALineEndIsRead) {
  const std::uint16_t port = ob::internal::start_relay(record);
  write_file(data_dir() / "apple_callback.port", "  " + std::to_string(port) + " \r\n");
  const auto launch = forward_launch("korvo://app-open#state=crlf", "10");
  EXPECT_EQ(launch.exit_status, 0);
  EXPECT_EQ(dispatched(), std::vector<std::string>{"korvo://app-open#state=crlf"});
}

}  // namespace
