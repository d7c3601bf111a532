// The running process's facts on Windows (environment variables, the
// executable's path, the first argument, the machine type) and the programs it
// starts: run to their end with captured output, killed after a time-out, or
// detached and never waited for.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/child.h"
#include "platform/process/process.h"
#include "support/wait.h"

namespace {

namespace proc = platform::process;

// The C runtime's _wputenv_s sets the process's environment block too, which
// is what the layer reads.
void set_env(const wchar_t* name, const wchar_t* value) { ASSERT_EQ(_wputenv_s(name, value), 0); }

TEST(WindowsProcess, EnvironmentVariables) {
  set_env(L"KORVO_TEST_VALUE", L"caf\u00e9 \U0001F697");
  EXPECT_EQ(proc::env("KORVO_TEST_VALUE"), "caf\xC3\xA9 \xF0\x9F\x9A\x97");
  EXPECT_EQ(proc::env("korvo_test_value"), "caf\xC3\xA9 \xF0\x9F\x9A\x97") << "names ignore case on Windows";
  const std::string long_value(5000, 'v');
  set_env(L"KORVO_TEST_VALUE", std::wstring(long_value.begin(), long_value.end()).c_str());
  EXPECT_EQ(proc::env("KORVO_TEST_VALUE"), long_value);
  set_env(L"KORVO_TEST_VALUE", L"");  // removes it: the C runtime has no empty variables
  EXPECT_EQ(proc::env("KORVO_TEST_VALUE"), std::nullopt);
  EXPECT_EQ(proc::env(""), std::nullopt);
  EXPECT_EQ(proc::env("bad \xFF name"), std::nullopt);
  EXPECT_EQ(proc::account_home(), std::nullopt);
  EXPECT_EQ(proc::current_host().os, platform::OsFamily::kWindows);
}

TEST(WindowsProcess, ExecutableAndFirstArgument) {
  const std::filesystem::path exe = proc::executable_path();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_EQ(exe.filename(), "platform_process_process_windows_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(exe));
  const std::optional<std::string> first = proc::argv0();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("platform_process_process_windows_test"), std::string::npos) << *first;
}

TEST(WindowsProcess, MachineType) {
  const std::string machine = proc::machine_type();
  EXPECT_TRUE(machine == "AMD64" || machine == "ARM64") << machine;
}

using namespace std::chrono_literals;

std::string child_tool() {
  return (proc::executable_path().parent_path() / "child_windows_tool.exe").string();
}

TEST(WindowsChild, CapturesOutputAndErrorApartWithTheExitCode) {
  const proc::ChildResult shown = proc::run_child({child_tool(), "a b", "c"}, proc::ChildOutput::kCapture, 30s);
  EXPECT_EQ(shown.exit_status, 7);
  EXPECT_FALSE(shown.timed_out);
  EXPECT_EQ(shown.out, std::string("started\0a b\0c\0", 14));
  EXPECT_EQ(shown.err, "");

  const proc::ChildResult failed = proc::run_child({child_tool(), "--stderr", "went wrong"}, proc::ChildOutput::kCapture);
  EXPECT_EQ(failed.exit_status, 5);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "went wrong");
}

TEST(WindowsChild, AHangingChildIsKilledAfterItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  const proc::ChildResult hung = proc::run_child({child_tool(), "--hang"}, proc::ChildOutput::kCapture, 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.exit_status, -1);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
}

TEST(WindowsChild, WhatCannotStartThrows) {
  EXPECT_THROW(proc::run_child({}, proc::ChildOutput::kCapture), std::invalid_argument);
  EXPECT_THROW(proc::start_detached({}), std::invalid_argument);
  EXPECT_THROW(proc::run_child({"C:\\no\\such\\program.exe"}, proc::ChildOutput::kCapture), std::system_error);
  EXPECT_THROW(proc::run_child({"korvo-no-such-program"}, proc::ChildOutput::kCapture), std::system_error);
  EXPECT_THROW(proc::start_detached({"C:\\no\\such\\program.exe"}), std::system_error);
}

TEST(WindowsChild, ANameIsLookedUpInTheSearchPath) {
  const std::string folder = proc::executable_path().parent_path().string();
  const std::string old_path = proc::env("PATH").value_or("");
  ASSERT_EQ(_putenv_s("PATH", (folder + ";" + old_path).c_str()), 0);
  const proc::ChildResult found = proc::run_child({"child_windows_tool", "x"}, proc::ChildOutput::kCapture, 30s);
  ASSERT_EQ(_putenv_s("PATH", old_path.c_str()), 0);
  EXPECT_EQ(found.exit_status, 7);
  EXPECT_EQ(found.out, std::string("started\0x\0", 10));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child gets this process's standard handles: for the test they are a file
// (output and error) and the null device (input), which also keeps the child
// off the test runner's output pipe.
TEST(WindowsChild, ADetachedChildRunsOnWithoutBeingWaitedFor) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("korvo-detached-" + std::to_string(::GetCurrentProcessId()));
  const auto marker = base.string() + ".done";
  const auto output = base.string() + ".out";
  std::filesystem::remove(marker);
  const HANDLE file = ::CreateFileW(std::filesystem::path(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, 0, nullptr);
  const HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(null_device, INVALID_HANDLE_VALUE);
  const HANDLE saved[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  ::SetStdHandle(STD_INPUT_HANDLE, null_device);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
  ::SetStdHandle(STD_ERROR_HANDLE, file);
  bool started = true;
  try {
    proc::start_detached({child_tool(), "--write", marker});
  } catch (const std::exception& e) {
    started = false;
    ADD_FAILURE() << e.what();
  }
  ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  ::CloseHandle(file);
  ::CloseHandle(null_device);
  ASSERT_TRUE(started);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the call returned before the child (two seconds) was done";

  korvo_test::wait_until([&] { return read_file(marker) == "done"; }, 30s);
  EXPECT_EQ(read_file(marker), "done");
  EXPECT_EQ(read_file(output), "detached child") << "the child wrote to this process's standard output";
  // The child may still be on its way out and hold the files a moment longer.
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  std::filesystem::remove(output, ignored);
}

}  // namespace
