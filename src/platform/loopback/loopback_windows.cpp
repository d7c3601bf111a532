// Winsock for platform/loopback/loopback.h.
//
// Sockets are kept in the interface's int: Windows gives sockets kernel handle
// values, which the system keeps within 32 bits so that 32- and 64-bit
// processes can share them. Every socket is made without handle inheritance
// (WSA_FLAG_NO_HANDLE_INHERIT), the counterpart of close-on-exec, and
// non-blocking, so that waits go through WSAPoll with a deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/loopback/internal.h"
#include "platform/loopback/loopback.h"

namespace platform::loopback {
namespace {

std::error_code socket_error(int code) { return std::error_code(code, std::system_category()); }

// Winsock needs one WSAStartup per process before any other call; it stays
// started for the life of the process.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) throw std::system_error(socket_error(rc), "WSAStartup");
  });
}

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// A new non-blocking TCP socket that no child process inherits; -1 on failure.
int new_socket() {
  start_winsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

void internal::close_socket(int& fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
  fd = -1;
}

internal::PollResult internal::poll_once(int fd, Direction direction, int timeout_ms) {
  WSAPOLLFD p{as_socket(fd), static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0};
  const int n = ::WSAPoll(&p, 1, timeout_ms);
  if (n > 0) return PollResult::kReady;
  if (n == 0) return PollResult::kNothing;
  return ::WSAGetLastError() == WSAEINTR ? PollResult::kInterrupted : PollResult::kFailed;
}

internal::Transfer internal::receive_now(int fd, char* buffer, std::size_t size) {
  const int n = ::recv(as_socket(fd), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
  if (n > 0) return {Transfer::Result::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Result::kEnded};
  const int err = ::WSAGetLastError();
  if (err == WSAEINTR) return {Transfer::Result::kInterrupted};
  if (err == WSAEWOULDBLOCK) return {Transfer::Result::kWouldWait};
  return {err == WSAECONNRESET || err == WSAECONNABORTED ? Transfer::Result::kClosed : Transfer::Result::kFailed};
}

internal::Transfer internal::send_now(int fd, std::string_view data) {
  const int n = ::send(as_socket(fd), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
  if (n > 0) return {Transfer::Result::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::Result::kFailed};
  const int err = ::WSAGetLastError();
  if (err == WSAEINTR) return {Transfer::Result::kInterrupted};
  if (err == WSAEWOULDBLOCK) return {Transfer::Result::kWouldWait};
  return {err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN ? Transfer::Result::kClosed
                                                                                 : Transfer::Result::kFailed};
}

namespace {

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(as_socket(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::system_error(socket_error(::WSAGetLastError()), "getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

std::optional<Connection> Connection::connect_to(std::uint16_t port, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  Connection conn(new_socket());
  if (!conn.is_open()) return std::nullopt;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(as_socket(conn.fd_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // A refused connection shows as an error event, not as writable.
    if (internal::wait_ready(conn.fd_, internal::Direction::kWrite, deadline) != IoStatus::Ok) return std::nullopt;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(as_socket(conn.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
        err != 0)
      return std::nullopt;
  }
  return conn;
}

void Connection::shutdown_send() {
  if (fd_ >= 0) ::shutdown(as_socket(fd_), SD_SEND);
}

Listener Listener::bind_ephemeral() {
  const int fd = new_socket();
  if (fd < 0) throw std::system_error(socket_error(::WSAGetLastError()), "socket");
  Listener listener(fd, 0);
  const sockaddr_in addr = loopback_address(0);
  if (::bind(as_socket(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(socket_error(::WSAGetLastError()), "bind 127.0.0.1:0");
  if (::listen(as_socket(fd), SOMAXCONN) != 0)
    throw std::system_error(socket_error(::WSAGetLastError()), "listen");
  listener.port_ = local_port(fd);
  return listener;
}

std::optional<Listener> Listener::bind_exclusive(std::uint16_t port) {
  const int fd = new_socket();
  if (fd < 0) throw std::system_error(socket_error(::WSAGetLastError()), "cannot create a socket");
  Listener listener(fd, port);
  const sockaddr_in addr = loopback_address(port);
  // Should the option be refused, the plain bind below still keeps out every
  // socket that does not ask for address reuse, our own second launch included.
  const BOOL exclusive = TRUE;
  ::setsockopt(as_socket(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(as_socket(fd), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(as_socket(fd), 1) != 0)
    return std::nullopt;
  return listener;
}

std::optional<Connection> Listener::try_accept(std::error_code& error) {
  error.clear();
  for (;;) {
    const SOCKET s = ::accept(as_socket(fd_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // An accepted socket takes over the listener's non-blocking mode but not
      // its inheritance flag.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      u_long non_blocking = 1;
      ::ioctlsocket(s, FIONBIO, &non_blocking);
      return Connection(static_cast<int>(s));
    }
    const int err = ::WSAGetLastError();
    switch (err) {
      case WSAEINTR:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        continue;
      case WSAEWOULDBLOCK:
        return std::nullopt;
      default:
        error = socket_error(err);
        return std::nullopt;
    }
  }
}

// Windows has no pipe that WSAPoll waits on: the wake-up channel is a connected
// pair of loopback sockets.
Poller::Poller() {
  Listener listener = Listener::bind_ephemeral();
  std::optional<Connection> writer = Connection::connect_to(listener.port(), std::chrono::seconds(10));
  if (!writer) throw std::system_error(socket_error(::WSAGetLastError()), "wake-up channel");
  std::optional<Connection> reader;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!reader && Clock::now() < deadline) {
    std::error_code error;
    reader = listener.try_accept(error);
    if (error) throw std::system_error(error, "wake-up channel");
    if (!reader) internal::wait_ready(listener.fd_, internal::Direction::kRead, deadline);
  }
  if (!reader) throw std::system_error(std::make_error_code(std::errc::timed_out), "wake-up channel");
  wake_read_ = std::exchange(reader->fd_, -1);
  wake_write_ = std::exchange(writer->fd_, -1);
}

Poller::~Poller() {
  internal::close_socket(wake_read_);
  internal::close_socket(wake_write_);
}

Poller::Ready Poller::wait(const Listener* listener, const std::vector<const Connection*>& connections,
                           Clock::time_point deadline) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(connections.size() + 2);
  fds.push_back({as_socket(wake_read_), POLLIN, 0});
  if (listener != nullptr) fds.push_back({as_socket(listener->fd_), POLLIN, 0});
  const std::size_t first_connection = fds.size();
  for (const Connection* conn : connections) fds.push_back({as_socket(conn->fd_), POLLIN, 0});

  Ready ready;
  ready.connections.assign(connections.size(), false);
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), internal::poll_timeout_ms(deadline));
  if (n <= 0) return ready;
  if (fds[0].revents != 0) {
    char drained[64];
    while (::recv(as_socket(wake_read_), drained, sizeof drained, 0) > 0) {
    }
  }
  if (listener != nullptr) ready.listener = fds[1].revents != 0;
  for (std::size_t i = 0; i < connections.size(); ++i) ready.connections[i] = fds[first_connection + i].revents != 0;
  return ready;
}

void Poller::wake() noexcept {
  const char one = 1;
  // A full buffer already holds a wake-up.
  ::send(as_socket(wake_write_), &one, 1, 0);
}

}  // namespace platform::loopback
