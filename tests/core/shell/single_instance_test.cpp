#include "core/shell/single_instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/private_network.h"
#include "support/test_paths.h"

namespace {

// A loopback port that nothing listens on right now, so that parallel test runs
// on the same machine do not meet on the program's fixed port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::filesystem::path tool() { return korvo_test::bin_dir() / "single_instance_tool"; }

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstIsKilled) {
  const std::string port = std::to_string(free_port());
  korvo_test::ChildProcess first(tool(), {port});
  ASSERT_EQ(first.read_line(), "held");

  const auto second = korvo_test::run_process(tool(), {port});
  EXPECT_EQ(second.output, "busy\n");
  EXPECT_EQ(second.status, 0);

  first.kill_now();
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  korvo_test::ChildProcess third(tool(), {port});
  EXPECT_EQ(third.read_line(), "held");
}

TEST(SingleInstance, ChildrenOfTheHolderDoNotKeepTheLock) {
  const std::string port = std::to_string(free_port());
  korvo_test::ChildProcess first(tool(), {port, "--spawn-child"});
  ASSERT_EQ(first.read_line(), "held");
  const auto child_line = first.read_line();
  ASSERT_TRUE(child_line && child_line->rfind("child ", 0) == 0);
  const pid_t child = std::stoi(child_line->substr(6));

  first.kill_now();
  first.wait();
  EXPECT_EQ(::kill(child, 0), 0) << "the child outlives the holder";
  korvo_test::ChildProcess next(tool(), {port});
  EXPECT_EQ(next.read_line(), "held");
  ::kill(child, SIGKILL);
}

TEST(SingleInstance, AnotherProgramOnThePortMeansBusy) {
  const std::uint16_t port = free_port();
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_FALSE(core::single_instance::acquire(port));
  ::close(other);
  EXPECT_TRUE(core::single_instance::acquire(port));
  EXPECT_FALSE(core::single_instance::acquire(port)) << "a second call in the holder answers false";
}

// The program's own port, on a loopback interface of this test's own: nothing
// else on the machine holds it there, and the test holds it from no one.
TEST(SingleInstance, DefaultPortIsTheProgramsLock) {
  ASSERT_EQ(korvo_test::enter_private_network(), "");
  ASSERT_TRUE(core::single_instance::acquire());
  EXPECT_EQ(core::single_instance::internal::LOCK_PORT, 47311);
  EXPECT_EQ(korvo_test::run_process(tool(), {}).output, "busy\n");
  // A connection reaches the listening socket but is never accepted or answered.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47311);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval wait{0, 200000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  EXPECT_EQ(::recv(client, &byte, 1, 0), -1);
  ::close(client);
}

}  // namespace
