// What the loopback sockets share on every operating system: moving and closing
// them, waiting with a deadline, the read and write loops, waiting for the next
// connection, and turning a deadline into a poll time-out. The system calls
// themselves (one poll, one receive, one send) are in loopback_posix.cpp and
// loopback_windows.cpp.
#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/loopback/internal.h"
#include "platform/loopback/loopback.h"

namespace platform::loopback {

int internal::poll_timeout_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

IoStatus internal::wait_ready(int fd, Direction direction, Clock::time_point deadline) {
  for (;;) {
    switch (poll_once(fd, direction, poll_timeout_ms(deadline))) {
      case PollResult::kReady:
        return IoStatus::Ok;  // errors and hang-ups surface in the next call
      case PollResult::kNothing:
        if (Clock::now() >= deadline) return IoStatus::TimedOut;
        break;
      case PollResult::kInterrupted:
        break;
      case PollResult::kFailed:
        return IoStatus::Failed;
    }
  }
}

IoStatus Connection::read_some(std::string& out, std::size_t max_bytes, Clock::time_point deadline) {
  using internal::Transfer;
  if (fd_ < 0) return IoStatus::Failed;
  if (max_bytes == 0) return IoStatus::Ok;
  char buf[8192];
  for (;;) {
    const IoStatus ready = internal::wait_ready(fd_, internal::Direction::kRead, deadline);
    if (ready != IoStatus::Ok) return ready;
    const Transfer got = internal::receive_now(fd_, buf, std::min(sizeof buf, max_bytes));
    switch (got.result) {
      case Transfer::Result::kMoved:
        out.append(buf, got.bytes);
        return IoStatus::Ok;
      case Transfer::Result::kEnded:
      case Transfer::Result::kClosed:
        return IoStatus::Closed;
      case Transfer::Result::kFailed:
        return IoStatus::Failed;
      case Transfer::Result::kInterrupted:
      case Transfer::Result::kWouldWait:
        // A poll that answered "ready" for nothing to read must not make a
        // passed deadline wait for ever.
        if (Clock::now() >= deadline) return IoStatus::TimedOut;
        break;
    }
  }
}

IoStatus Connection::write_all(std::string_view data, Clock::time_point deadline) {
  using internal::Transfer;
  if (fd_ < 0) return IoStatus::Failed;
  while (!data.empty()) {
    const Transfer sent = internal::send_now(fd_, data);
    switch (sent.result) {
      case Transfer::Result::kMoved:
        data.remove_prefix(sent.bytes);
        break;
      case Transfer::Result::kInterrupted:
        break;
      case Transfer::Result::kWouldWait: {
        const IoStatus ready = internal::wait_ready(fd_, internal::Direction::kWrite, deadline);
        if (ready != IoStatus::Ok) return ready;
        // With the deadline passed, what the system took at once is all.
        if (Clock::now() >= deadline) return IoStatus::TimedOut;
        break;
      }
      case Transfer::Result::kEnded:
      case Transfer::Result::kClosed:
        return IoStatus::Closed;
      case Transfer::Result::kFailed:
        return IoStatus::Failed;
    }
  }
  return IoStatus::Ok;
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    internal::close_socket(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() { internal::close_socket(fd_); }

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    internal::close_socket(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { internal::close_socket(fd_); }

std::optional<Connection> Listener::accept_next() {
  for (;;) {
    std::error_code error;
    if (std::optional<Connection> conn = try_accept(error)) return conn;
    if (error) return std::nullopt;
    if (internal::wait_ready(fd_, internal::Direction::kRead, Clock::time_point::max()) == IoStatus::Failed)
      return std::nullopt;
  }
}

}  // namespace platform::loopback
