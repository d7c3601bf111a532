// The single-instance lock between two Windows processes.
#include <gtest/gtest.h>

#include <chrono>

#include "core/shell/single_instance.h"
#include "platform/loopback/loopback.h"
#include "platform/process/process.h"
#include "platform/system/system.h"

namespace {

using namespace std::chrono_literals;

// Runs the tool that lies beside this test program and waits up to 30 seconds for it. The tool
// exits right after answering, so a lock it obtained ends with it.
platform::system::ProcessOutput second_process(std::uint16_t port) {
  const auto tool = platform::process::executable_path().parent_path() / "lock_windows_tool.exe";
  return platform::system::host().run({tool.string(), std::to_string(port)}, 30s);
}

// Runs first in this program: nothing in it has held the fixed port yet.
TEST(WindowsLock, HeldHereAndRefusedToASecondProcess) {
  ASSERT_TRUE(core::single_instance::acquire()) << "127.0.0.1:47311 is free";
  const auto second = second_process(core::single_instance::internal::LOCK_PORT);
  // Output and exit status mean nothing unless the process really started, so this check stops the
  // test.
  ASSERT_TRUE(second.started);
  EXPECT_EQ(second.out, "refused");
  EXPECT_EQ(second.exit_status, 3);
  EXPECT_FALSE(core::single_instance::acquire()) << "a second call in the holder answers false";
}

TEST(WindowsLock, FreedWhenTheHolderEnds) {
  std::uint16_t port;
  {
    // The system picks a free port, and the block closes the listener before the tool asks for
    // that same port.
    auto probe = platform::loopback::Listener::bind_ephemeral();
    port = probe.port();
  }
  const auto first = second_process(port);
  EXPECT_EQ(first.out, "held");
  EXPECT_EQ(first.exit_status, 0);
  const auto again = second_process(port);
  EXPECT_EQ(again.out, "held") << "the ended holder left no stale lock";
  // Taken last because acquire hands back no object to release: from here on this process is the
  // holder.
  ASSERT_TRUE(core::single_instance::acquire(port));
  EXPECT_EQ(second_process(port).out, "refused");
}

}  // namespace
