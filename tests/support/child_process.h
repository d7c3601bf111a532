// Real second processes for tests: start a program with its output on a pipe,
// read its lines, kill it, wait for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_test {

class ChildProcess {
 public:
  // Starts `program` with `args`; argv[0] is `argv0` when given, else the
  // program's path. Standard output (and error) arrive on a pipe. Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::optional<std::string> argv0 = std::nullopt);
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of output without its line end; nullopt at end of output or
  // when none arrived within `timeout`.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Skips lines until one begins with `prefix` and returns the rest of it;
  // nullopt at end of output or when none came within `timeout`.
  std::optional<std::string> read_line_after(std::string_view prefix,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // All remaining output, up to the end (the process closing its output).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Whether the process has ended (reaps it when it has).
  bool exited();
  void kill_now();  // SIGKILL
  // Waits for the end; the exit status, or 128 + the signal number.
  int wait();
  // Waits at most `timeout` for the end; the exit status as wait() gives it, or
  // nullopt when the process still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// Runs `program` to its end; its exit status and everything it printed.
struct RunResult {
  int status;
  std::string output;
};
RunResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::optional<std::string> argv0 = std::nullopt);

}  // namespace korvo_test
