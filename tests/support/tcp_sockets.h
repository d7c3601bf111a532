// The machine's IPv4 TCP sockets as the kernel lists them (/proc/net/tcp), so
// that a test can see what a loopback server, in this process or another, has
// done with its connections (taken them, read what arrived) without asking the
// server itself.
//
// Thread-safety: no state; any thread may call these.
#pragma once

#include <cstdint>
#include <vector>

namespace korvo_test {

struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool established = false;
  bool listening = false;
  // Bytes sent that the peer has not acknowledged yet.
  std::uint64_t unacknowledged = 0;
  // Bytes received that the owner has not read yet; for a listening socket, the
  // connections waiting to be taken.
  std::uint64_t unread = 0;
  // The socket's inode: 0 for a connection that its server has not taken
  // (accepted) yet, or has closed.
  std::uint64_t inode = 0;
};

std::vector<TcpSocket> tcp_sockets();

// Whether the server listening on 127.0.0.1:`port` has taken every open
// connection to it and read every byte their clients sent; false while there
// is none. Both ends must be on this machine (loopback).
bool server_has_read_everything(std::uint16_t port);

// How many open connections the server on `port` has taken and holds.
std::size_t connections_held(std::uint16_t port);

}  // namespace korvo_test
