#include "support/tcp_sockets.h"

#include <fstream>
#include <sstream>
#include <string>

namespace korvo_test {
namespace {

constexpr int kEstablished = 0x01;
constexpr int kListen = 0x0A;

// "0100007F:1F90" -> 0x1F90
std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

}  // namespace

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    TcpSocket s;
    s.local_port = port_of(local);
    s.remote_port = port_of(remote);
    const int st = std::stoi(state, nullptr, 16);
    s.established = st == kEstablished;
    s.listening = st == kListen;
    s.unacknowledged = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    s.unread = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    s.inode = std::stoull(inode);
    out.push_back(s);
  }
  return out;
}

namespace {

// Whether some socket listens on `port`.
bool listened_on(const std::vector<TcpSocket>& all, std::uint16_t port) {
  for (const TcpSocket& s : all)
    if (s.listening && s.local_port == port) return true;
  return false;
}

// Whether `s` is the server's end of a connection to `port`. A client's end
// elsewhere may have `port` as its own (ephemeral) port too: its peer is then
// a listening port, never a client's.
bool server_end(const std::vector<TcpSocket>& all, const TcpSocket& s, std::uint16_t port) {
  return s.established && s.local_port == port && s.remote_port != 0 && !listened_on(all, s.remote_port);
}

}  // namespace

bool server_has_read_everything(std::uint16_t port) {
  const std::vector<TcpSocket> all = tcp_sockets();
  bool any = false;
  for (const TcpSocket& client : all) {
    if (!client.established || client.remote_port != port || listened_on(all, client.local_port)) continue;
    any = true;
    // What the client sent has reached the server's side...
    if (client.unacknowledged != 0) return false;
    bool read = false;
    for (const TcpSocket& server : all)
      if (server_end(all, server, port) && server.remote_port == client.local_port)
        read = server.inode != 0 && server.unread == 0;  // ...was taken, and read
    if (!read) return false;
  }
  return any;
}

std::size_t connections_held(std::uint16_t port) {
  const std::vector<TcpSocket> all = tcp_sockets();
  std::size_t n = 0;
  for (const TcpSocket& s : all)
    if (server_end(all, s, port) && s.inode != 0) ++n;
  return n;
}

}  // namespace korvo_test
