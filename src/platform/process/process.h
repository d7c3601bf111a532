// Facts about the running process and its host that the program's placement
// rules need: the operating system (platform/os.h), environment variables, the account
// database's home directory, the executable's path, the first command-line
// argument and the machine type; and the few process-wide controls of start-up:
// the description of the system the program runs on, ignoring a closed pipe on
// standard output, and ending the process at once.
//
// One file per operating system implements these (process_linux.cpp,
// process_windows.cpp; Windows has no account database entry, so account_home
// answers nothing there).
// The rules that use them (the data folder, the diagnostic log's place) take a
// HostFacts, so that every operating system's branch can be exercised on any of
// them by passing the facts in.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/os.h"

namespace platform::process {

// What the home-directory and log-placement rules ask of the host.
struct HostFacts {
  OsFamily os = OsFamily::kLinux;
  // The variable's value, or nullopt when it is not set (set but empty is "").
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The current user's home directory from the account database, or nullopt.
  std::function<std::optional<std::string>()> account_home;
};

// The facts of this process: its operating system, its live environment and its
// account database.
HostFacts current_host();

// The variable's value now, or nullopt when it is not set.
std::optional<std::string> env(const std::string& name);

// The current user's home directory from the account database, or nullopt.
std::optional<std::string> account_home();

// The running executable's path, absolute with links followed; empty when the
// system does not tell.
std::filesystem::path executable_path();

// The first command-line argument (the path by which the program was started),
// as given; nullopt when the system does not tell.
std::optional<std::string> argv0();

// The system's name for this machine's processor architecture, as its
// identification gives it (the machine field: "x86_64", "aarch64", "arm64",
// "AMD64"), unchanged; empty when the system does not tell.
std::string machine_type();

// The folder a one-file package unpacks itself into; nullopt unless the program
// runs from such a package (never, for the builds made here).
std::optional<std::filesystem::path> onefile_unpack_dir();

// The operating system's name, release and version joined by "-" (on Linux the
// kernel's: "Linux-6.1.0-18-amd64-#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"); empty
// when the system does not tell.
std::string platform_description();

// From now on a write to a pipe or socket whose reader has gone fails with an
// error instead of ending the process by a signal (standard output of a program
// started from a pipeline that has ended, the relay's client that hung up).
// Call before anything writes to standard output and before threads start.
void ignore_broken_pipe();

// From now on memory the process frees stays with it for its next allocations,
// within bounds, instead of going back to the system at once: blocks under
// 32 MiB come from the heap rather than from maps of their own, and the heap
// gives back only what lies free beyond 64 MiB at its top. A fresh page costs
// its first touch, which in a virtual machine can outweigh the work done in it;
// the short-lived buffers of a listing, a preparation or a fusion, made again
// and again at the same sizes, then reuse pages already touched. Call at
// start-up, before threads start. Nothing on Windows, whose heap keeps freed
// memory for reuse already.
void keep_freed_memory();

// Ends the process at once with `status`: no exit handlers, no destructors of
// static objects, no waiting for other threads; buffered output of the C and C++
// streams is flushed first so that nothing already printed is lost.
[[noreturn]] void end_now(int status);

}  // namespace platform::process
