#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/process/process.h"

namespace platform::process {

std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

HostFacts current_host() { return HostFacts{platform::current_os(), &env, &account_home}; }

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::optional<std::string> argv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string first;
  if (!std::getline(in, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

std::string machine_type() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.machine;
}

std::optional<std::filesystem::path> onefile_unpack_dir() { return std::nullopt; }

std::string platform_description() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return std::string(names.sysname) + "-" + names.release + "-" + names.version;
}

void ignore_broken_pipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void keep_freed_memory() {
  // Either setting also turns off the allocator's own moving of the bounds.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void end_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace platform::process
