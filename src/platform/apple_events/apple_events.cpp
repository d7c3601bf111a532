// The installed System of platform/apple_events/apple_events.h.
#include "platform/apple_events/apple_events.h"

#include <mutex>
#include <utility>

namespace platform::apple_events {
namespace {

std::mutex& system_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Never destroyed: the installed System may be in use by a thread while the
// process ends.
std::shared_ptr<System>& installed() {
  static auto* system = new std::shared_ptr<System>;
  return *system;
}

}  // namespace

System& current_system() {
  std::lock_guard<std::mutex> hold(system_lock());
  if (!installed()) installed() = native_system();
  return *installed();
}

std::shared_ptr<System> install_system(std::shared_ptr<System> system) {
  std::lock_guard<std::mutex> hold(system_lock());
  if (!system) system = native_system();
  return std::exchange(installed(), std::move(system));
}

}  // namespace platform::apple_events
