// A private mount namespace for tests that mount: drives at the places the
// drive rules look (/media/<user>/CAR), or an installation at the path it is
// made for (such as a package's /opt/Dovrel), without touching the machine's
// folders and without meeting another test run on the same machine.
//
// Inside it /media and /mnt are empty folders of their own: the process sees
// none of the machine's drives (nor those another test run mounts there), and
// nothing it mounts anywhere reaches another process than itself and those it
// starts later. The mounts end with the last process in the namespace, so a
// test that crashes leaves none behind.
//
// Thread-safety: enter from the main thread, before the test starts a thread: a
// thread started earlier stays in the machine's mounts (and so do the threads
// it starts). The one thread a web-view program has before main, WebKit's
// memory scavenger, touches no file. Enter after enter_private_network() when
// the test needs both (for an unprivileged process, the user namespace that call
// makes is what grants the right to mount). A test program whose fixtures start
// threads before its tests mount (a window, a server) registers
// PrivateMountsEnvironment instead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvo_test {

// Moves this process into a mount namespace of its own and covers /media and
// /mnt with empty tmpfs mounts, once. Returns "" on success, else what the
// machine refused (the answer of the first call is kept).
std::string enter_private_mounts();

// Shows `folder` at `at` for this process and every process it starts later:
// enters the private mounts, covers `at`'s parent folder with an empty tmpfs
// (so nothing of the machine's folder shows and nothing is written to it) and
// binds `folder` at `at`. Returns "" on success, else what failed.
std::string show_folder_at(const std::filesystem::path& folder, const std::filesystem::path& at);

// Enters the private mounts when the test program starts its tests, before any
// fixture has started a thread. At namespace scope of the test file:
//   const auto* const mounts = ::testing::AddGlobalTestEnvironment(new korvo_test::PrivateMountsEnvironment);
// A refusal is kept; the drives the tests then ask for report it.
class PrivateMountsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { enter_private_mounts(); }
};

}  // namespace korvo_test
