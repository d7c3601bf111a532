#include "support/connection_flood.h"

#include <algorithm>
#include <chrono>

#include "support/wait.h"

namespace korvo_test {
namespace {

using platform::loopback::Clock;
using platform::loopback::Connection;
using platform::loopback::IoStatus;

bool closed(Connection& conn) {
  std::string got;
  const IoStatus st = conn.read_some(got, 1, Clock::now());
  return st == IoStatus::Closed || st == IoStatus::Failed;
}

}  // namespace

ConnectionFlood::ConnectionFlood(std::uint16_t port, std::size_t count, std::string request)
    : port_(port), count_(count), request_(std::move(request)) {
  top_up();
  if (!request_.empty()) sender_ = std::thread([this] { send_bytes(); });
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  if (sender_.joinable()) sender_.join();
}

std::size_t ConnectionFlood::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return conns_.size();
}

std::size_t ConnectionFlood::closed_by_server() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), closed));
}

std::size_t ConnectionFlood::bytes_sent_on_each() const { return rounds_.load(); }

void ConnectionFlood::top_up() {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(conns_, closed);
  while (conns_.size() < count_) {
    std::optional<Connection> conn = Connection::connect_to(port_, std::chrono::seconds(2));
    if (!conn) break;
    conns_.push_back(std::move(*conn));
  }
}

void ConnectionFlood::send_bytes() {
  using namespace std::chrono_literals;
  for (std::size_t sent = 0; !stop_; ++sent) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      const std::string_view next = std::string_view(request_).substr(sent % request_.size(), 1);
      for (Connection& conn : conns_) conn.write_all(next, Clock::now());
    }
    ++rounds_;
    // The one-second pace is the flood's own; only the end of the object cuts it short.
    wait_until([this] { return stop_.load(); }, 1s);
  }
}

}  // namespace korvo_test
