// The loopback relay between launches: the port file, the server (one thread
// that reads every connection side by side, one that dispatches their requests
// in turn), and the client that a second launch uses to hand its callback URL
// over. What the server hands its requests to is given to it: the program's
// relay, start_callback_relay, routes them (slots.cpp).
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/signin/oauth_bridge.h"
#include "core/signin/internal.h"
#include "core/shell/paths.h"
#include "base/utf8.h"
#include "platform/file/file.h"

namespace core::oauth_bridge {

namespace {

using internal::Clock;
using internal::parse_decimal;
using internal::RelayVerdict;
using platform::loopback::Connection;
using platform::loopback::IoStatus;
using Stage = internal::CallbackRelayHandler::Stage;

// How much the relay asks for at once while the head is still incomplete.
constexpr std::size_t HEAD_READ_BYTES = 8192;

// How long the relay stops taking connections after the listener itself failed
// (for instance no descriptors left), so that a lasting failure does not spin.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

constexpr std::string_view ANSWER_204 = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

std::string error_answer(int status, std::string_view reason, bool with_body) {
  const std::string body = std::string(reason) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) answer += body;
  return answer;
}

// The relay's dispatching thread: requests are dispatched one at a time, in the
// order they were completed, so that two callbacks are routed (and the window
// raised) one after the other as if they had come one after the other. Dispatch
// may wait for a window to have been shown, which the reading thread must not.
class Dispatcher {
 public:
  Dispatcher(platform::loopback::Poller& poller, internal::RelayDispatch dispatch)
      : poller_(poller), dispatch_(std::move(dispatch)) {}

  // Starts the dispatching thread, which is never joined.
  void start() {
    std::thread([this] { serve(); }).detach();
  }

  // Hands over the URL of connection `id` (reading thread).
  void dispatch(std::uint64_t id, std::string url) {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_.emplace_back(id, std::move(url));
    changed_.notify_one();
  }

  // The connections whose dispatch has ended since the last call, each with
  // whether it returned normally (reading thread).
  std::vector<std::pair<std::uint64_t, bool>> take_finished() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(finished_, {});
  }

 private:
  void serve() {
    for (;;) {
      std::pair<std::uint64_t, std::string> next;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !waiting_.empty(); });
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      bool dispatched = true;
      try {
        dispatch_(next.second);
      } catch (...) {
        dispatched = false;  // the request ends without an answer
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        finished_.emplace_back(next.first, dispatched);
      }
      poller_.wake();
    }
  }

  platform::loopback::Poller& poller_;
  const internal::RelayDispatch dispatch_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<std::uint64_t, std::string>> waiting_;
  std::vector<std::pair<std::uint64_t, bool>> finished_;
};

// The relay server: its listener, the connections it reads, and the thread that
// reads them. It lives as long as the process.
class RelayServer {
 public:
  RelayServer(platform::loopback::Listener listener, internal::RelayDispatch dispatch)
      : listener_(std::move(listener)), dispatcher_(poller_, std::move(dispatch)) {}

  // Starts the relay's threads; from then on the server must never be destroyed.
  void start() {
    dispatcher_.start();
    std::thread([this] { serve_forever(); }).detach();
  }

  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve_forever() {
    for (;;) {
      const Clock::time_point now = Clock::now();
      close_expired(now);
      std::vector<const Connection*> watched;
      std::vector<std::size_t> watched_index;
      Clock::time_point wake_at = now + std::chrono::hours(1);
      for (std::size_t i = 0; i < open_.size(); ++i) {
        const internal::CallbackRelayHandler& handler = open_[i].handler;
        if (handler.stage() == Stage::kDispatching) continue;
        watched.push_back(&handler.connection());
        watched_index.push_back(i);
        wake_at = std::min(wake_at, handler.deadline());
      }
      const bool accepting = now >= accept_paused_until_;
      if (!accepting) wake_at = std::min(wake_at, accept_paused_until_);

      const platform::loopback::Poller::Ready ready =
          poller_.wait(accepting ? &listener_ : nullptr, watched, wake_at);
      const Clock::time_point after = Clock::now();
      for (const auto& [id, dispatched] : dispatcher_.take_finished())
        if (internal::CallbackRelayHandler* handler = find(id)) handler->answer_dispatched(dispatched, after);
      // Connections that sent something are served before new ones are taken,
      // which may close idle ones to make room.
      for (std::size_t k = 0; k < watched.size(); ++k)
        if (ready.connections[k]) serve(open_[watched_index[k]], after);
      if (ready.listener) accept_waiting(after);
      std::erase_if(open_, [](const Open& o) { return o.handler.stage() == Stage::kDone; });
    }
  }

  struct Open {
    std::uint64_t id;
    internal::CallbackRelayHandler handler;
  };

  internal::CallbackRelayHandler* find(std::uint64_t id) {
    for (Open& o : open_)
      if (o.id == id) return &o.handler;
    return nullptr;
  }

  void serve(Open& o, Clock::time_point now) {
    o.handler.on_readable(now);
    if (o.handler.stage() == Stage::kDispatching) dispatcher_.dispatch(o.id, o.handler.url());
  }

  void close_expired(Clock::time_point now) {
    std::erase_if(open_, [now](const Open& o) {
      return o.handler.stage() != Stage::kDispatching && o.handler.deadline() <= now;
    });
  }

  // Takes every connection that waits. Each new one is read at once: a client
  // that sent its request with the connection is dispatched before anything
  // could close it.
  void accept_waiting(Clock::time_point now) {
    for (std::size_t taken = 0; taken < 2 * RELAY_MAX_CONNECTIONS; ++taken) {
      std::error_code error;
      std::optional<Connection> conn = listener_.try_accept(error);
      if (!conn) {
        if (error) {
          // Most likely no descriptor left: free one and pause.
          close_most_idle();
          accept_paused_until_ = now + ACCEPT_PAUSE;
        }
        return;
      }
      if (open_.size() >= RELAY_MAX_CONNECTIONS && !close_most_idle()) continue;  // all are being dispatched
      open_.push_back(Open{next_id_++, internal::CallbackRelayHandler(std::move(*conn), now)});
      serve(open_.back(), now);
      if (open_.back().handler.stage() == Stage::kDone) open_.pop_back();
    }
  }

  // Closes the connection idle longest: one that lingers after its answer, else
  // the reading one whose client made progress longest ago. Never one whose
  // request is being dispatched. False when there is none to close.
  bool close_most_idle() {
    const auto rank = [](const Open& o) {
      return std::make_pair(o.handler.stage() == Stage::kLingering ? 0 : 1, o.handler.idle_since());
    };
    auto victim = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->handler.stage() == Stage::kDispatching) continue;
      if (victim == open_.end() || rank(*it) < rank(*victim)) victim = it;
    }
    if (victim == open_.end()) return false;
    open_.erase(victim);
    return true;
  }

  platform::loopback::Listener listener_;
  platform::loopback::Poller poller_;
  Dispatcher dispatcher_;
  std::vector<Open> open_;
  std::uint64_t next_id_ = 0;
  Clock::time_point accept_paused_until_{};
};

// The port named by the port file, or absent when it cannot be read or is not a
// port number.
std::optional<std::uint16_t> read_relay_port() {
  std::ifstream file(_callback_port_file(), std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(64, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (!file.eof()) return std::nullopt;  // longer than any port number
  const auto port = parse_decimal(internal::trim_blanks(text));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Reads an HTTP answer's status line and answers whether it is 2xx.
bool read_success_status(Connection& conn, Clock::duration timeout) {
  std::string data;
  for (;;) {
    const std::size_t eol = data.find('\n');
    if (eol != std::string::npos) {
      const std::vector<std::string_view> words = internal::words_of(std::string_view(data).substr(0, eol));
      if (words.size() < 2 || !words[0].starts_with("HTTP/") || words[1].size() != 3) return false;
      const auto status = parse_decimal(words[1]);
      return status && *status >= 200 && *status <= 299;
    }
    if (data.size() > RELAY_MAX_HEAD_BYTES) return false;
    if (conn.read_some(data, 4096, Clock::now() + timeout) != IoStatus::Ok) return false;
  }
}

}  // namespace

std::filesystem::path _callback_port_file() {
  return paths::ensure_data_folder() / PORT_FILE_NAME;
}

internal::CallbackRelayHandler::CallbackRelayHandler(Connection conn, Clock::time_point now,
                                             Clock::duration read_timeout)
    : conn_(std::move(conn)), deadline_(now + read_timeout), idle_since_(now), want_bytes_(HEAD_READ_BYTES) {}

void internal::CallbackRelayHandler::on_readable(Clock::time_point now) {
  try {
    if (stage_ == Stage::kLingering) {
      std::string sink;
      const IoStatus read = conn_.read_some(sink, 4096, now);
      drained_ += sink.size();
      if (read == IoStatus::Closed || read == IoStatus::Failed || drained_ >= RELAY_MAX_BODY_BYTES)
        stage_ = Stage::kDone;
      return;
    }
    if (stage_ != Stage::kReading) return;
    const std::size_t before = data_.size();
    const IoStatus read = conn_.read_some(data_, want_bytes_, now);
    if (read == IoStatus::TimedOut) return;  // nothing has arrived after all
    if (read != IoStatus::Ok) {
      // A client that ends or fails before its request is whole is dropped; a
      // body shorter than announced is not a callback URL.
      stage_ = Stage::kDone;
      return;
    }
    idle_since_ = now;
    // The request is parsed again only when the new bytes can change the
    // verdict: once its head can have ended, and once its body is all there.
    // So a client that trickles costs no parse per byte.
    if (parse_at_ == 0) {
      const bool head_ended = internal::head_end(data_, before >= 2 ? before - 2 : 0) != std::string::npos;
      if (!head_ended && data_.size() <= RELAY_MAX_HEAD_BYTES) return;
    } else if (data_.size() < parse_at_) {
      want_bytes_ = parse_at_ - data_.size();
      return;
    }
    act_on_request(now);
  } catch (...) {
    stage_ = Stage::kDone;  // the request ends without an answer
  }
}

void internal::CallbackRelayHandler::act_on_request(Clock::time_point now) {
  const internal::RelayRequest request = internal::parse_relay_request(data_);
  const auto refuse = [&](int status, std::string_view reason, bool with_body = true) {
    answer(error_answer(status, reason, with_body), now);
  };
  switch (request.verdict) {
    case RelayVerdict::kNeedMoreBytes:
      parse_at_ = data_.size() + request.missing_bytes;
      want_bytes_ = request.missing_bytes != 0 ? request.missing_bytes : HEAD_READ_BYTES;
      return;
    case RelayVerdict::kDispatch:
      url_ = core::utf8::repaired(request.body);
      data_.clear();
      data_.shrink_to_fit();
      stage_ = Stage::kDispatching;
      return;
    case RelayVerdict::kDrop:
      stage_ = Stage::kDone;
      return;
    case RelayVerdict::kBadRequest:
      return refuse(400, "Bad Request");
    case RelayVerdict::kContentTooLarge:
      return refuse(413, "Content Too Large");
    case RelayVerdict::kHeadTooLarge:
      return refuse(431, "Request Header Fields Too Large");
    case RelayVerdict::kNotImplemented:
      // The answer to a HEAD has no body.
      return refuse(501, "Not Implemented", request.method != "HEAD");
    case RelayVerdict::kVersionNotSupported:
      return refuse(505, "HTTP Version Not Supported");
  }
  stage_ = Stage::kDone;
}

void internal::CallbackRelayHandler::answer_dispatched(bool dispatched, Clock::time_point now) {
  if (stage_ != Stage::kDispatching) return;
  if (!dispatched) {
    stage_ = Stage::kDone;
    return;
  }
  answer(ANSWER_204, now);
}

// Sends an answer and lets the client read it: the sending side is then closed,
// and what the client still sends is read and dropped for a moment (lingering),
// so that closing with unread bytes does not reset the connection before the
// answer lands. The answer is small and nothing was sent before it, so the
// system takes it at once; a client that does not even take that is dropped.
void internal::CallbackRelayHandler::answer(std::string_view text, Clock::time_point now) {
  data_.clear();
  data_.shrink_to_fit();
  if (conn_.write_all(text, now) != IoStatus::Ok) {
    stage_ = Stage::kDone;
    return;
  }
  conn_.shutdown_send();
  stage_ = Stage::kLingering;
  deadline_ = now + RELAY_LINGER;
}

internal::Clock::duration internal::to_duration(double seconds) {
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -1e9, 1e9);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::uint16_t internal::start_relay(RelayDispatch dispatch) {
  auto server = std::make_unique<RelayServer>(platform::loopback::Listener::bind_ephemeral(), std::move(dispatch));
  const std::uint16_t port = server->port();
  {
    const std::filesystem::path file = _callback_port_file();
    if (platform::file::write_file(file, std::to_string(port), platform::file::DEFAULT_FILE_MODE))
      throw std::runtime_error("cannot write the relay port file " + file.string());
  }
  // The relay lives as long as the process: the server is never freed and its
  // threads are never joined.
  server.release()->start();
  return port;
}

bool forward_callback_url(const std::string& url, double timeout) {
  try {
    const std::optional<std::uint16_t> port = read_relay_port();
    if (!port) return false;
    const Clock::duration wait = internal::to_duration(timeout);
    std::optional<Connection> conn = Connection::connect_to(*port, wait);
    if (!conn) return false;
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                "\r\nContent-Length: " + std::to_string(url.size()) +
                                "\r\nConnection: close\r\n\r\n" + url;
    if (conn->write_all(request, Clock::now() + wait) != IoStatus::Ok) return false;
    return read_success_status(*conn, wait);
  } catch (...) {
    return false;
  }
}

}  // namespace core::oauth_bridge
