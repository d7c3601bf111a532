// Only one running instance per machine: the lock is a listening TCP socket on
// 127.0.0.1 port 47311. The operating system frees the port when the holder
// ends, however it ends, so there is never a stale lock to clean up. The lock is
// machine-wide (every user's instances compete for it).
//
// The socket (a platform::loopback::Listener) never accepts a connection and
// nothing is read from or written to it. It is created close-on-exec, so
// processes this program starts (an installer that outlives it) never hold the
// lock.
//
// Thread-safety: call from the main thread during start-up, before other threads.
#pragma once

#include <cstdint>

namespace core::single_instance {

namespace internal {
inline constexpr std::uint16_t LOCK_PORT = 47311;
}  // namespace internal

// True when this process holds the lock now (until it ends); false when the port
// is held elsewhere or cannot be bound or listened on (another instance, another
// program, a refusal). A second call in a process that holds the lock answers
// false. Throws std::system_error only when the socket itself cannot be created.
bool acquire();

// The same on another loopback port (tests use a free port of their own).
bool acquire(std::uint16_t port);

}  // namespace core::single_instance
