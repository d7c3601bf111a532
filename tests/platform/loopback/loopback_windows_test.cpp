// Winsock on the loopback: a server in this process answering a client in a
// second Windows process, a silent client cut off after the read time-out, the
// exclusive bind, and the poller's wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace {

namespace lb = platform::loopback;
using namespace std::chrono_literals;

std::string tool(const char* name) {
  return (platform::process::executable_path().parent_path() / (std::string(name) + ".exe")).string();
}

TEST(WindowsLoopback, AServerHereAnswersAClientInAnotherProcess) {
  lb::Listener listener = lb::Listener::bind_ephemeral();
  ASSERT_NE(listener.port(), 0);
  std::thread server([&] {
    lb::Poller poller;
    const auto ready = poller.wait(&listener, {}, lb::Clock::now() + 20s);
    ASSERT_TRUE(ready.listener);
    std::optional<lb::Connection> conn = listener.accept_next();
    ASSERT_TRUE(conn.has_value());
    std::string request;
    lb::IoStatus status;
    while ((status = conn->read_some(request, 4096, lb::Clock::now() + 10s)) == lb::IoStatus::Ok) {
    }
    EXPECT_EQ(status, lb::IoStatus::Closed) << "the client ended its side";
    EXPECT_EQ(conn->write_all("got: " + request, lb::Clock::now() + 10s), lb::IoStatus::Ok);
  });
  const auto out = platform::system::host().run(
      {tool("forward_windows_tool"), std::to_string(listener.port()), "korvo://app-open?code=1 2"}, 30s);
  server.join();
  ASSERT_TRUE(out.started);
  EXPECT_EQ(out.exit_status, 0);
  EXPECT_EQ(out.out, "got: korvo://app-open?code=1 2");
}

TEST(WindowsLoopback, ASilentClientIsCutOffAfterTheReadTimeOut) {
  lb::Listener listener = lb::Listener::bind_ephemeral();
  std::optional<lb::Connection> client = lb::Connection::connect_to(listener.port(), 5s);
  ASSERT_TRUE(client.has_value());
  std::optional<lb::Connection> conn = listener.accept_next();
  ASSERT_TRUE(conn.has_value());

  const auto start = lb::Clock::now();
  std::string got;
  EXPECT_EQ(conn->read_some(got, 4096, start + 300ms), lb::IoStatus::TimedOut);
  const auto waited = lb::Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(got.empty());
  conn.reset();  // the server cuts it off

  std::string rest;
  EXPECT_EQ(client->read_some(rest, 16, lb::Clock::now() + 5s), lb::IoStatus::Closed);
}

TEST(WindowsLoopback, ARefusedConnectionIsAbsent) {
  std::uint16_t port;
  {
    lb::Listener gone = lb::Listener::bind_ephemeral();
    port = gone.port();
  }
  EXPECT_FALSE(lb::Connection::connect_to(port, 5s).has_value());
}

TEST(WindowsLoopback, AnExclusiveBindRefusesASecond) {
  lb::Listener probe = lb::Listener::bind_ephemeral();
  const std::uint16_t port = probe.port();
  probe = lb::Listener::bind_ephemeral();  // frees `port`
  std::optional<lb::Listener> first = lb::Listener::bind_exclusive(port);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lb::Listener::bind_exclusive(port).has_value());
  first.reset();
  EXPECT_TRUE(lb::Listener::bind_exclusive(port).has_value()) << "closing the holder frees the port";
}

TEST(WindowsLoopback, WakeCutsAWaitShort) {
  lb::Poller poller;
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);  // a wake that comes while the wait runs
    poller.wake();
  });
  const auto start = lb::Clock::now();
  poller.wait(nullptr, {}, start + 20s);
  EXPECT_LT(lb::Clock::now() - start, 10s);
  waker.join();
  // A wake before the wait makes the next wait return at once.
  poller.wake();
  const auto again = lb::Clock::now();
  poller.wait(nullptr, {}, again + 20s);
  EXPECT_LT(lb::Clock::now() - again, 5s);
}

}  // namespace
