// A running instance for the relay's tests: starts the callback relay and either
// just serves it or runs a Google sign-in that waits for its callback.
//   oauth_relay_tool serve <seconds>
//       serves the relay for <seconds>, then ends with status 0
//   oauth_relay_tool google-signin <authorize url> <timeout seconds>
//       opens the sign-in with a browser stand-in that prints "browser <url>",
//       then prints "result <CallbackResult as JSON>" and ends with status 0
// Prints "ready <port>" once the relay listens. The module's own log lines
// ("[oauth_bridge] ...") appear on standard output too.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/signin/oauth_bridge.h"
#include "platform/browser/browser.h"
#include "support/tcp_sockets.h"
#include "support/wait.h"

namespace ob = core::oauth_bridge;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  ob::start_callback_relay();
  std::string port_text;
  {
    std::FILE* f = std::fopen(ob::_callback_port_file().c_str(), "rb");
    char buf[16] = {};
    if (f != nullptr) {
      port_text.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
  }
  if (mode == "serve") {
    say("ready " + port_text);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(argv[2], nullptr)));
    return 0;
  }
  if (mode == "google-signin" && argc >= 4) {
    platform::browser::set_launcher([](const std::string& url) {
      say("browser " + url);
      return true;
    });
    say("ready " + port_text);
    const ob::CallbackResult result = ob::open_google_signin(argv[2], std::strtod(argv[3], nullptr));
    say("result " + result.dump());
    // The relay answers the forward after the sign-in has woken: the process
    // ends only once the relay is done with every connection.
    korvo_test::wait_until([&] { return korvo_test::connections_held(static_cast<std::uint16_t>(std::stoi(port_text))) == 0; },
                           std::chrono::seconds(10));
    return 0;
  }
  return 2;
}
