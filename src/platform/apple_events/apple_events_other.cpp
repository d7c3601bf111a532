// Systems without Apple Events (everything but macOS): only the name is real.
#include "platform/apple_events/apple_events.h"

#ifndef __APPLE__

#include <sys/utsname.h>

namespace platform::apple_events {
namespace {

class NoAppleEvents final : public System {
 public:
  std::string os_name() const override {
    utsname info{};
    return ::uname(&info) == 0 ? std::string(info.sysname) : std::string();
  }
  void start_shared_application() override { unavailable(); }
  void set_event_handler(std::shared_ptr<EventHandler>, std::uint32_t, std::uint32_t) override {
    unavailable();
  }
  void run_loop_once(Clock::time_point) override { unavailable(); }

 private:
  [[noreturn]] void unavailable() const {
    throw std::runtime_error("the Apple Event manager is not available on " + os_name());
  }
};

}  // namespace

std::shared_ptr<System> native_system() {
  static const auto system = std::make_shared<NoAppleEvents>();
  return system;
}

}  // namespace platform::apple_events

#endif  // !__APPLE__
