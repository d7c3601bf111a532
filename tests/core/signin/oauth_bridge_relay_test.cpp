// The loopback relay between launches: a relay and its forwards in real separate
// processes, hostile raw-socket clients, and every way a forward can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/signin/oauth_bridge.h"
#include "platform/loopback/loopback.h"
#include "core/signin/relay_exchanges.h"
#include "support/callback_slots.h"
#include "support/child_process.h"
#include "support/connection_flood.h"
#include "support/files.h"
#include "support/tcp_sockets.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace ob = core::oauth_bridge;
using korvo_test::ChildProcess;
using platform::loopback::Clock;
using platform::loopback::Connection;
using platform::loopback::IoStatus;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

using korvo_test::read_file;
using korvo_test::write_file;

std::uint16_t port_from_file() { return static_cast<std::uint16_t>(std::stoi(read_file(ob::_callback_port_file()))); }

// A forward's time-out where the test is not about time-outs: generous, so a
// loaded machine cannot fail it.
constexpr const char* PATIENT = "10";

std::filesystem::path forward_tool() { return korvo_test::bin_dir() / "oauth_forward_tool"; }
std::filesystem::path relay_tool() { return korvo_test::bin_dir() / "oauth_relay_tool"; }

using korvo_test::any_slot_set;
using korvo_test::empty_all_slots;

std::optional<std::string> apple_url() { return korvo_test::slot_state(korvo_test::CallbackKind::Apple).url; }
std::optional<std::string> google_url() { return korvo_test::slot_state(korvo_test::CallbackKind::Google).url; }

using korvo_test::relay::post;
using korvo_test::relay::raw_exchange;
using korvo_test::relay::status_of;

// Where dispatch puts `url` (none of the table's URLs is percent-encoded): the
// Apple or the Google slot, or none for an unrecognised one.
void expect_routed(const std::optional<std::string>& url) {
  if (url && url->starts_with(ob::APPLE_CALLBACK_PREFIX)) {
    EXPECT_EQ(apple_url(), *url);
  } else if (url && url->starts_with(ob::APP_OPEN_PREFIX)) {
    EXPECT_EQ(google_url(), *url);
  } else {
    EXPECT_FALSE(any_slot_set());
  }
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override { empty_all_slots(); }
  korvo_test::TempHome home_;
};

TEST_F(Relay, StartsOnAFreePortPublishesItAndServesAForwardFromAnotherProcess) {
  ob::start_callback_relay();
  const std::string port_text = read_file(home_.data_dir() / "apple_callback.port");
  ASSERT_TRUE(std::regex_match(port_text, std::regex("[1-9][0-9]*"))) << port_text;  // no line end
  EXPECT_THAT(home_.diag_log(), HasSubstr("  [oauth_bridge] callback relay listening on 127.0.0.1:" + port_text + "\n"));

  ChildProcess launch(forward_tool(), {"signinwithapple://cb?code=SECRETCODE1&state=s1", PATIENT});
  EXPECT_EQ(launch.wait_for(10s), 0);
  // The relay answers only after dispatch: the slot is filled by the time the
  // forwarding launch has its answer.
  EXPECT_TRUE(ob::_apple_callback_event.is_set());
  EXPECT_EQ(apple_url(), "signinwithapple://cb?code=SECRETCODE1&state=s1");
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("delivered callback: 'signinwithapple://cb?code=***&state=s1'"));
  EXPECT_THAT(log, Not(HasSubstr("SECRETCODE1")));
}

TEST_F(Relay, TwoForwardsAtOnceAreServedOneAfterTheOther) {
  ob::start_callback_relay();
  ChildProcess apple(forward_tool(), {"signinwithapple://cb?code=A1&state=a", PATIENT});
  ChildProcess google(forward_tool(), {"korvo://app-open#access_token=G1&state=g", PATIENT});
  EXPECT_EQ(apple.wait_for(10s), 0);
  EXPECT_EQ(google.wait_for(10s), 0);
  EXPECT_EQ(apple_url(), "signinwithapple://cb?code=A1&state=a");
  EXPECT_EQ(google_url(), "korvo://app-open#access_token=G1&state=g");
}

TEST_F(Relay, HostileClientsGetTheirAnswerOrAreDroppedAndTheRelayKeepsServing) {
  ob::start_callback_relay();
  const std::uint16_t port = port_from_file();
  for (const auto& c : korvo_test::relay::exchanges()) {
    SCOPED_TRACE(c.name);
    empty_all_slots();
    const auto got = raw_exchange(port, c.request, c.end_sending);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(status_of(got.answer), c.status) << got.answer;
    if (c.status.empty()) {
      EXPECT_EQ(got.answer, "");
    }
    if (c.status == "204") {
      EXPECT_THAT(got.answer, HasSubstr("\r\n\r\n"));
      EXPECT_TRUE(got.answer.ends_with("\r\n\r\n")) << "a 204 has no body";
    }
    expect_routed(c.dispatched);
    // Whatever came before, the relay still serves a proper forward.
    empty_all_slots();
    EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=after", 10.0));
    EXPECT_EQ(google_url(), "korvo://app-open#state=after");
  }
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("unrecognized custom-scheme callback, ignoring: ''"));  // the POST without a length
  EXPECT_THAT(log, Not(HasSubstr("HC1")));
}

TEST_F(Relay, ARequestThatArrivesInPiecesIsServedLikeAWholeOne) {
  ob::start_callback_relay();
  const std::uint16_t port = port_from_file();
  const std::string request = post("korvo://app-open#state=pieces");
  const std::size_t head_end = request.find("\r\n\r\n");
  // Inside the request line, between the two line ends that close the head, just
  // after the head, and inside the body.
  for (const std::size_t split : {std::size_t{3}, head_end + 2, head_end + 4, request.size() - 6}) {
    SCOPED_TRACE(split);
    empty_all_slots();
    auto conn = Connection::connect_to(port, 2s);
    ASSERT_TRUE(conn.has_value());
    ASSERT_EQ(conn->write_all(request.substr(0, split), Clock::now() + 2s), IoStatus::Ok);
    // The relay reads the first piece by itself before the rest is sent.
    ASSERT_TRUE(korvo_test::wait_until([&] { return korvo_test::server_has_read_everything(port); }, 30s));
    ASSERT_EQ(conn->write_all(request.substr(split), Clock::now() + 2s), IoStatus::Ok);
    std::string answer;
    const auto deadline = Clock::now() + 10s;
    while (conn->read_some(answer, 65536, deadline) == IoStatus::Ok) {
    }
    EXPECT_EQ(status_of(answer), "204") << answer;
    EXPECT_EQ(google_url(), "korvo://app-open#state=pieces");
  }
}

TEST_F(Relay, AClientThatSendsNothingIsCutOffWhileAForwardGetsThroughAtOnce) {
  ob::start_callback_relay();
  const std::uint16_t port = port_from_file();
  std::thread silent([&] {
    // Timed from its own connection: the relay's read deadline starts when it
    // takes the connection, never before.
    const auto connecting = Clock::now();
    const auto got = raw_exchange(port, "", false, 20s);
    const auto cut_after = Clock::now() - connecting;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.answer, "");
    EXPECT_GE(cut_after, ob::RELAY_READ_TIMEOUT - 500ms);
    EXPECT_LT(cut_after, ob::RELAY_READ_TIMEOUT + 3s);
  });
  // A launch may take longer to start than the relay's read deadline on a
  // loaded machine, so more clients that send nothing keep coming until it is
  // done: whenever it connects, one came just before it and is still open.
  std::atomic<bool> forwarded{false};
  std::thread more_silent([&] {
    std::vector<Connection> held;
    while (!forwarded) {
      if (std::optional<Connection> conn = Connection::connect_to(port, 2s)) held.push_back(std::move(*conn));
      // The pace of the newcomers: a few within every read deadline.
      std::this_thread::sleep_for(300ms);
    }
  });
  // The relay holds a silent client before the launch starts.
  ASSERT_TRUE(korvo_test::wait_until([&] { return korvo_test::connections_held(port) >= 1; }, 30s));
  // A launch with the usual 2 s is served at once: a relay that made it wait
  // behind a silent client (5 s) would leave it without its answer in time.
  ChildProcess hasty(forward_tool(), {"signinwithapple://cb?state=hasty"});
  EXPECT_EQ(hasty.wait_for(20s), 0);
  forwarded = true;
  more_silent.join();
  EXPECT_EQ(apple_url(), "signinwithapple://cb?state=hasty");
  silent.join();
}

// The attack: 200 connections that send nothing. A legitimate forward is still
// answered within a second, its URL dispatched before the answer.
TEST_F(Relay, TwoHundredSilentConnectionsDoNotHoldUpAForward) {
  ob::start_callback_relay();
  korvo_test::ConnectionFlood silent(port_from_file(), 200);
  ASSERT_EQ(silent.size(), 200u);
  // The relay has taken them all, closing those beyond its bound.
  EXPECT_TRUE(korvo_test::wait_until([&] { return silent.closed_by_server() >= 200 - ob::RELAY_MAX_CONNECTIONS; }, 30s));
  const auto start = Clock::now();
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=through-the-silent", 1.0));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_EQ(google_url(), "korvo://app-open#state=through-the-silent");
  std::cout << "forward under 200 silent connections: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // The relay kept no more than its bound open.
  EXPECT_GE(silent.closed_by_server(), 200 - ob::RELAY_MAX_CONNECTIONS);
}

// The attack: 200 connections that each dribble a valid forward at one byte per
// second. A legitimate forward is still answered within a second.
TEST_F(Relay, TwoHundredDribblingConnectionsDoNotHoldUpAForward) {
  ob::start_callback_relay();
  korvo_test::ConnectionFlood dribbling(port_from_file(), 200, post("signinwithapple://cb?state=dribbled"));
  ASSERT_EQ(dribbling.size(), 200u);
  // A few bytes from every one of them.
  ASSERT_TRUE(korvo_test::wait_until([&] { return dribbling.bytes_sent_on_each() >= 3; }, 30s));
  const auto start = Clock::now();
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=through-the-dribbling", 1.0));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_EQ(google_url(), "korvo://app-open#state=through-the-dribbling");
  EXPECT_EQ(apple_url(), std::nullopt) << "no dribbled request was completed";
  std::cout << "forward under 200 dribbling connections: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
}

// When the relay is full, a new connection closes the one idle longest: here
// the oldest silent one, never the client that has been sending its request.
TEST_F(Relay, AFullRelayClosesTheConnectionIdleLongestFirst) {
  ob::start_callback_relay();
  const std::uint16_t port = port_from_file();
  std::vector<Connection> silent;
  // The relay takes them in the order they came; of those it took at the same
  // moment, the one taken first counts as idle longest.
  const auto first_connecting = Clock::now();
  for (std::size_t i = 0; i + 1 < ob::RELAY_MAX_CONNECTIONS; ++i) silent.push_back(*Connection::connect_to(port, 2s));
  const std::string request = post("korvo://app-open#state=slow-but-steady");
  Connection steady = *Connection::connect_to(port, 2s);
  ASSERT_EQ(steady.write_all(request.substr(0, 20), Clock::now() + 2s), IoStatus::Ok);
  // The relay is full now, the steady client's first bytes read.
  ASSERT_TRUE(korvo_test::wait_until([&] { return korvo_test::server_has_read_everything(port); }, 30s));
  ASSERT_GE(korvo_test::connections_held(port), ob::RELAY_MAX_CONNECTIONS);

  // Closed by the relay to make room: before its read deadline could have
  // closed it, which runs from when the relay took it.
  const auto closed = [&](Connection& conn) {
    std::string got;
    const IoStatus st = conn.read_some(got, 1, first_connecting + ob::RELAY_READ_TIMEOUT - 250ms);
    return st == IoStatus::Closed || st == IoStatus::Failed;
  };
  for (std::size_t newcomer = 0; newcomer < 3; ++newcomer) {
    std::optional<Connection> extra = Connection::connect_to(port, 2s);
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(closed(silent[newcomer])) << "the oldest silent connection stays open " << newcomer;
    silent.push_back(std::move(*extra));
  }
  ASSERT_EQ(steady.write_all(request.substr(20), Clock::now() + 2s), IoStatus::Ok);
  std::string answer;
  while (steady.read_some(answer, 4096, Clock::now() + 5s) == IoStatus::Ok) {
  }
  EXPECT_EQ(status_of(answer), "204") << answer;
  EXPECT_EQ(google_url(), "korvo://app-open#state=slow-but-steady");
}

// A flood of connections cannot take the relay's process's descriptors: it
// holds at most its bound of connections open, and still serves a forward.
TEST_F(Relay, AFloodOfConnectionsHoldsNoMoreDescriptorsThanTheBound) {
  ChildProcess instance(relay_tool(), {"serve", "30"});
  const auto port_text = instance.read_line_after("ready ", 10s);
  ASSERT_TRUE(port_text.has_value());
  const auto open_descriptors = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(instance.pid()) + "/fd"))
      ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  korvo_test::ConnectionFlood flood(static_cast<std::uint16_t>(std::stoi(*port_text)), 500);
  // The relay has taken every connection, closing those beyond its bound.
  EXPECT_TRUE(korvo_test::wait_until(
      [&] { return flood.closed_by_server() + ob::RELAY_MAX_CONNECTIONS >= flood.size(); }, 30s));
  EXPECT_LE(open_descriptors(), before + ob::RELAY_MAX_CONNECTIONS);
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=after-the-flood", 1.0));
}

TEST_F(Relay, ARelayInAnotherProcessWakesItsWaitingSignIn) {
  ChildProcess instance(relay_tool(), {"google-signin", "https://accounts.example.test/o/auth?state=xyz", "20"});
  ASSERT_EQ(instance.read_line_after("browser ", 10s), "https://accounts.example.test/o/auth?state=xyz");
  // The provider's redirect, handed over the way a second launch does it.
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#access_token=TOKEN42&state=xyz", 10.0));
  EXPECT_EQ(instance.read_line_after("result ", 10s), R"({"ok":true,"params":{"access_token":"TOKEN42","state":"xyz"}})");
  EXPECT_EQ(instance.wait_for(10s), 0);

  // The port file outlives its instance, and nothing secret reached the log.
  EXPECT_TRUE(std::regex_match(read_file(home_.data_dir() / "apple_callback.port"), std::regex("[0-9]+")));
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] delivered Google callback: 'korvo://app-open#access_token=***&state=xyz'"));
  EXPECT_THAT(log, Not(HasSubstr("TOKEN42")));
}

TEST_F(Relay, APortFileWithALineEndIsRead) {
  ChildProcess instance(relay_tool(), {"serve", "20"});
  const auto port = instance.read_line_after("ready ", 10s);
  ASSERT_TRUE(port.has_value());
  write_file(ob::_callback_port_file(), *port + "\r\n");
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=crlf", 10.0));
  write_file(ob::_callback_port_file(), "  " + *port + " \n");
  EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=blanks", 10.0));
}

// ---------------------------------------------------------------------------
// Forward failures

TEST_F(Relay, AForwardCreatesTheDataFolderAndFailsWithoutAPortFile) {
  ASSERT_FALSE(std::filesystem::exists(home_.data_dir()));
  EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s"));
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir()));
  EXPECT_EQ(home_.diag_log(), "");  // a forward logs nothing
}

TEST_F(Relay, UnusablePortFilesFailAtOnce) {
  for (const std::string& text : korvo_test::relay::unusable_port_files()) {
    write_file(ob::_callback_port_file(), text);
    const auto start = Clock::now();
    EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s")) << "'" << text << "'";
    EXPECT_LT(Clock::now() - start, 1s) << "'" << text << "'";
  }
}

TEST_F(Relay, AStalePortIsRefusedAtOnce) {
  std::uint16_t stale;
  {
    auto listener = platform::loopback::Listener::bind_ephemeral();
    stale = listener.port();
  }
  write_file(ob::_callback_port_file(), std::to_string(stale));
  const auto start = Clock::now();
  EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s"));
  EXPECT_LT(Clock::now() - start, 1s);
}

// A listener on the published port that answers each connection in its own way.
void serve_once(platform::loopback::Listener& listener, const std::string& answer) {
  auto conn = listener.accept_next();
  if (!conn) return;
  std::string request;
  conn->read_some(request, 65536, Clock::now() + 2s);
  if (!answer.empty()) conn->write_all(answer, Clock::now() + 2s);
}

TEST_F(Relay, AForwardFailsOnErrorStatusesClosedConnectionsAndSilence) {
  auto listener = platform::loopback::Listener::bind_ephemeral();
  write_file(ob::_callback_port_file(), std::to_string(listener.port()));
  const struct {
    std::string answer;
    bool forwarded;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", false},
      {"", false},  // closed without an answer
      {"garbage\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 204 No Content\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    std::thread server([&] { serve_once(listener, c.answer); });
    EXPECT_EQ(ob::forward_callback_url("signinwithapple://cb?state=s"), c.forwarded) << c.answer;
    server.join();
  }
  // A listener that takes the connection but never answers: the time-out ends it.
  const auto start = Clock::now();
  EXPECT_FALSE(ob::forward_callback_url("signinwithapple://cb?state=s", 0.3));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(Relay, ThePortFileCannotBeWrittenAndTheStartFails) {
  std::filesystem::create_directories(home_.data_dir() / "apple_callback.port");  // a folder in its place
  EXPECT_ANY_THROW(ob::start_callback_relay());
}

}  // namespace
