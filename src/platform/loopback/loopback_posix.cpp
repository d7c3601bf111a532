// POSIX sockets for platform/loopback/loopback.h.
#include "platform/loopback/internal.h"
#include "platform/loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace platform::loopback {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

void internal::close_socket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

internal::PollResult internal::poll_once(int fd, Direction direction, int timeout_ms) {
  pollfd p{fd, static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n > 0) return PollResult::kReady;
  if (n == 0) return PollResult::kNothing;
  return errno == EINTR ? PollResult::kInterrupted : PollResult::kFailed;
}

internal::Transfer internal::receive_now(int fd, char* buffer, std::size_t size) {
  const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  if (n > 0) return {Transfer::Result::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Result::kEnded};
  if (errno == EINTR) return {Transfer::Result::kInterrupted};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::Result::kWouldWait};
  return {errno == ECONNRESET ? Transfer::Result::kClosed : Transfer::Result::kFailed};
}

internal::Transfer internal::send_now(int fd, std::string_view data) {
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) return {Transfer::Result::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Result::kFailed};
  if (errno == EINTR) return {Transfer::Result::kInterrupted};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::Result::kWouldWait};
  return {errno == EPIPE || errno == ECONNRESET ? Transfer::Result::kClosed : Transfer::Result::kFailed};
}

std::optional<Connection> Connection::connect_to(std::uint16_t port, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  Connection conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.is_open()) return std::nullopt;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(conn.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    if (internal::wait_ready(conn.fd_, internal::Direction::kWrite, deadline) != IoStatus::Ok) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(conn.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return std::nullopt;
  }
  return conn;
}

void Connection::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Listener Listener::bind_ephemeral() {
  // Non-blocking: a connection that goes away between a wait that saw it and the
  // accept must not leave the accept waiting for the next one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  Listener listener(fd, 0);
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  if (::listen(fd, SOMAXCONN) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

std::optional<Listener> Listener::bind_exclusive(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  Listener listener(fd, port);
  const sockaddr_in addr = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    return std::nullopt;
  return listener;
}

std::optional<Connection> Listener::try_accept(std::error_code& error) {
  error.clear();
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Connection(fd);
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return std::nullopt;
      default:
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
  }
}

Poller::Poller() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  wake_read_ = fds[0];
  wake_write_ = fds[1];
}

Poller::~Poller() {
  internal::close_socket(wake_read_);
  internal::close_socket(wake_write_);
}

Poller::Ready Poller::wait(const Listener* listener, const std::vector<const Connection*>& connections,
                           Clock::time_point deadline) {
  std::vector<pollfd> fds;
  fds.reserve(connections.size() + 2);
  fds.push_back({wake_read_, POLLIN, 0});
  if (listener != nullptr) fds.push_back({listener->fd_, POLLIN, 0});
  const std::size_t first_connection = fds.size();
  for (const Connection* conn : connections) fds.push_back({conn->fd_, POLLIN, 0});

  Ready ready;
  ready.connections.assign(connections.size(), false);
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), internal::poll_timeout_ms(deadline));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return ready;
  if (fds[0].revents != 0) {
    char drained[64];
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
  }
  if (listener != nullptr) ready.listener = fds[1].revents != 0;
  for (std::size_t i = 0; i < connections.size(); ++i) ready.connections[i] = fds[first_connection + i].revents != 0;
  return ready;
}

void Poller::wake() noexcept {
  const char one = 1;
  // A full pipe already holds a wake-up.
  while (::write(wake_write_, &one, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform::loopback
