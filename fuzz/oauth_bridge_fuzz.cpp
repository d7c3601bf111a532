// Callback input from outside the program: a relay request as raw bytes from a
// client, and the URL inside it through normalisation and the parameter scan.
// Checks: nothing crashes or hangs; normalising valid UTF-8 gives valid UTF-8;
// every parameter value is a substring of the URL it came from.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/oauth_bridge.h"
#include "core/utf8.h"

namespace ob = core::oauth_bridge;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dispatch logs every URL: keep the log in a scratch home and the printed copy quiet.
  static char home[] = "/tmp/korvo-fuzz-home-XXXXXX";
  if (::mkdtemp(home) == nullptr) std::abort();
  ::setenv("HOME", home, 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32 * 1024) return 0;  // stays below the socket buffer, so the write never blocks
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string normalized = ob::normalize_percent_encoding(input);
  if (core::utf8::is_valid(input) && !core::utf8::is_valid(normalized)) std::abort();
  if (const auto params = ob::extract_redirect_params(input)) {
    for (const auto& [name, value] : params->items())
      if (value.get<std::string>().empty() || input.find(value.get<std::string>()) == std::string::npos) std::abort();
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  platform::loopback::Connection relay_side(fds[0]);
  if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(fds[1], SHUT_WR);
  ob::_CallbackRelayHandler(std::chrono::milliseconds(200)).handle(relay_side);
  ::close(fds[1]);
  // The log grows with every dispatched URL: start it afresh now and then.
  static unsigned runs = 0;
  if (++runs % 4096 == 0) std::filesystem::remove(std::filesystem::path(std::getenv("HOME")) / ".dovrel/startup.log");
  return 0;
}
