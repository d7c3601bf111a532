// What each operating system's socket file gives the shared part of
// platform/loopback (loopback.cpp). Not for use outside platform/loopback.
//
// Thread-safety: as the socket they are called on.
#pragma once

#include <cstddef>

#include "platform/loopback/loopback.h"

namespace platform::loopback::internal {

// Milliseconds left until `deadline` for a poll call, never negative, rounded
// up so that a deadline a fraction of a millisecond away still waits; at most a
// day.
int poll_timeout_ms(Clock::time_point deadline);

// Closes `fd` when it is open and leaves it -1.
void close_socket(int& fd);

// What a socket is waited for.
enum class Direction { kRead, kWrite };

// The answer of one poll of one socket.
enum class PollResult {
  kReady,        // ready, or an error or hang-up that the next call will tell
  kNothing,      // the time-out passed first
  kInterrupted,  // a signal cut the wait short
  kFailed,       // the poll itself failed
};

// One poll of `fd` for `direction`, waiting `timeout_ms` at most.
PollResult poll_once(int fd, Direction direction, int timeout_ms);

// Waits until `fd` is ready for `direction` (a connection, for a listener's
// read) or `deadline` passes.
IoStatus wait_ready(int fd, Direction direction, Clock::time_point deadline);

// The answer of one receive or send that does not wait.
struct Transfer {
  enum class Result {
    kMoved,        // `bytes` (at least one) were received or sent
    kEnded,        // receive: the peer ended the stream in order
    kInterrupted,  // a signal cut the call short: repeat it
    kWouldWait,    // nothing can move now: wait for the socket
    kClosed,       // the peer reset or closed the connection
    kFailed,       // any other error
  };
  Result result = Result::kFailed;
  std::size_t bytes = 0;
};

// Receives at most `size` bytes (at least 1) into `buffer` without waiting.
Transfer receive_now(int fd, char* buffer, std::size_t size);

// Sends a first part of `data` (not empty) without waiting; a write to a peer
// that has gone never raises a signal.
Transfer send_now(int fd, std::string_view data);

}  // namespace platform::loopback::internal
