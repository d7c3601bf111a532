// Starting real second processes from tests, with their standard output captured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korvo_test {

// Environment changes for a child: name and value, or nullopt to unset.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A running child whose standard output is readable through a pipe. Ends the child
// (SIGTERM, then waits for it) when destroyed unless it was waited for.
class Child {
 public:
  // Starts `program` (looked up in PATH when it has no slash) with `args`, in this
  // process's environment changed by `env`. Throws std::runtime_error on failure.
  Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output without its line end; nullopt at the end of output.
  std::optional<std::string> read_line();
  // Reads the rest of the output, waits for the child and returns its exit status
  // (-1 when a signal ended it).
  int wait(std::string* rest_of_output = nullptr);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool fill();
};

}  // namespace korvo_test
