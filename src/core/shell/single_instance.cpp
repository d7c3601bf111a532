#include "core/shell/single_instance.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/loopback/loopback.h"

namespace core::single_instance {
namespace {

using platform::loopback::Listener;

// The listener that holds the lock for the rest of the process's life; none
// until acquire succeeds. Never destroyed, so the port stays occupied until the
// operating system closes the socket at the process's end.
std::optional<Listener>& _lock_socket = *new std::optional<Listener>;

// Locks taken later on other ports (tests use ports of their own) are kept
// open for the process's life as well.
std::vector<Listener>& later_locks = *new std::vector<Listener>;

}  // namespace

bool acquire(std::uint16_t port) {
  std::optional<Listener> listener = Listener::bind_exclusive(port);
  if (!listener) return false;
  if (!_lock_socket)
    _lock_socket = std::move(listener);
  else
    later_locks.push_back(std::move(*listener));
  return true;
}

bool acquire() { return acquire(internal::LOCK_PORT); }

}  // namespace core::single_instance
