// A private mount namespace for tests that run an installation at the path it
// is made for (such as a package's /opt/Dovrel) without touching the machine's
// folders.
//
// Thread-safety: call from the main thread, before any thread has started, and
// after enter_private_network() when the test needs both (for an unprivileged
// process, the user namespace that call makes is what grants the right to
// mount).
#pragma once

#include <filesystem>
#include <string>

namespace korvo_test {

// Shows `folder` at `at` for this process and every process it starts later:
// moves the process into a mount namespace of its own (once; nothing mounted
// there reaches the machine's tree), covers `at`'s parent folder with an empty
// tmpfs (so nothing of the machine's folder shows and nothing is written to
// it) and binds `folder` at `at`. Returns "" on success, else what failed.
std::string show_folder_at(const std::filesystem::path& folder, const std::filesystem::path& at);

}  // namespace korvo_test
