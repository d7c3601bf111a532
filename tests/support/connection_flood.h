// Connections held open against a loopback server, as an attacker holds them:
// silent ones, or ones that each send a request one byte per second. Used to
// show that a server still serves a legitimate client under such a flood.
//
// Thread-safety: one thread uses the object; its own thread does the sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback/loopback.h"

namespace korvo_test {

class ConnectionFlood {
 public:
  // Opens `count` connections to 127.0.0.1:`port`. With a `request`, a thread
  // sends its next byte on every connection once a second until the object goes.
  ConnectionFlood(std::uint16_t port, std::size_t count, std::string request = {});
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // How many connections are held (closed ones included until top_up).
  std::size_t size();
  // How many of them the server has closed.
  std::size_t closed_by_server();
  // How many bytes of the request have gone out on every held connection so far.
  std::size_t bytes_sent_on_each() const;
  // Replaces the connections the server has closed with new ones, as an
  // attacker keeping up the flood would.
  void top_up();

 private:
  void send_bytes();

  const std::uint16_t port_;
  const std::size_t count_;
  const std::string request_;
  std::mutex lock_;
  std::vector<platform::loopback::Connection> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> rounds_{0};
  std::thread sender_;
};

}  // namespace korvo_test
