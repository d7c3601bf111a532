// A second process of a test: started with posix_spawn, its standard output read
// through a pipe, waited for with a time-out, killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_test {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1...]) and this process's environment
  // with `env` laid over it. Throws std::runtime_error when it cannot start.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the next line of standard output (without its line end); absent at
  // the end of the output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Skips lines until one begins with `prefix` and returns the rest of it; absent
  // at the end of the output or when `timeout` passes first.
  std::optional<std::string> read_line_after(std::string_view prefix, std::chrono::milliseconds timeout);

  // Waits for the process to end and returns its exit status (128 + signal when a
  // signal ended it); absent when `timeout` passes first. The rest of its output
  // stays readable with output().
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Everything read from standard output so far plus what is left once it ended.
  std::string output();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;  // read but not yet handed out as a line
  std::string all_;     // everything read
  std::optional<int> status_;
};

}  // namespace korvo_test
