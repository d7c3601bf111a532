// What clients send the sign-in callback relay and what the relay must make of
// it, shared by the relay's tests on Linux and under Wine: requests in a raw
// form (well-formed, malformed, hostile), the answer and the callback URL that
// each must lead to, port files that name no port, and a raw client that sends
// a request and reads the answer.
//
// Thread-safety: no state; raw_exchange may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/loopback/loopback.h"

namespace korvo_test::relay {

// A POST of `body` to `path` with its "Content-Length".
inline std::string post(const std::string& body, const std::string& path = "/") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Exchange {
  std::string name;
  std::string request;
  bool end_sending;  // the client ends its sending side after the request
  std::string status;  // "" when the relay must close without answering
  // The text that reaches dispatch, absent when nothing may be dispatched.
  std::optional<std::string> dispatched;
};

inline std::vector<Exchange> exchanges() {
  const std::string fffd = "\xEF\xBF\xBD";
  return {
      {"post", post("signinwithapple://cb?code=HC1&state=x"), false, "204", "signinwithapple://cb?code=HC1&state=x"},
      {"any path and query", post("korvo://app-open#state=p", "/deep/path?q=1"), false, "204",
       "korvo://app-open#state=p"},
      {"lower-case header name, bare line feeds", "POST / HTTP/1.0\ncontent-length: 24\n\nkorvo://app-open#state=l",
       false, "204", "korvo://app-open#state=l"},
      {"extra bytes after the announced body",
       "POST / HTTP/1.1\r\nContent-Length: 24\r\n\r\nkorvo://app-open#state=eEXTRA", true, "204",
       "korvo://app-open#state=e"},
      {"invalid UTF-8", post("korvo://app-open#state=\xff\xfe-\xE2\x82"), false, "204",
       "korvo://app-open#state=" + fffd + fffd + "-" + fffd},
      {"no Content-Length: the empty text", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", false, "204", ""},
      {"non-numeric Content-Length", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\nsigninwithapple://cb?state=n",
       false, "", std::nullopt},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nsigninwithapple://cb", false, "",
       std::nullopt},
      {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nsigninwithapple://cb", true, "",
       std::nullopt},
      {"oversized body", post("signinwithapple://cb?state=" + std::string(70000, 'x')), false, "413", std::nullopt},
      {"oversized Content-Length only", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false,
       "413", std::nullopt},
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "501", std::nullopt},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", false, "501", std::nullopt},
      {"PUT", "PUT / HTTP/1.1\r\nContent-Length: 20\r\n\r\nsigninwithapple://cb", false, "501", std::nullopt},
      {"lower-case method", "post / HTTP/1.1\r\nContent-Length: 20\r\n\r\nsigninwithapple://cb", false, "501",
       std::nullopt},
      {"malformed request line", "HELLO\r\n\r\n", false, "400", std::nullopt},
      {"header line without a colon", "POST / HTTP/1.1\r\nnonsense\r\n\r\n", false, "400", std::nullopt},
      {"HTTP/2.0", "POST / HTTP/2.0\r\nContent-Length: 0\r\n\r\n", false, "505", std::nullopt},
      {"oversized head", "POST / HTTP/1.1\r\nX-Filler: " + std::string(70000, 'f') + "\r\n\r\n", false, "431",
       std::nullopt},
      {"connects and leaves at once", "", true, "", std::nullopt},
      {"head cut off", "POST / HTTP/1.1\r\nContent-Le", true, "", std::nullopt},
  };
}

// Port files that name no port: a forward must fail at once on each.
inline std::vector<std::string> unusable_port_files() {
  return {"", "   ", "abc", "12x", "0", "-1", "65536", "70000", "99999999999999999999", "4.5", std::string(100, '1')};
}

// What a raw client got back.
struct RawAnswer {
  std::string answer;
  bool closed = false;  // the relay closed the connection
};

// A raw client: sends `request` (then ends its sending side when asked) and reads
// whatever comes back until the relay closes the connection or `wait` is over.
// The same on a connection made already.
inline RawAnswer raw_exchange(platform::loopback::Connection conn, const std::string& request, bool end_sending,
                              platform::loopback::Clock::duration wait = std::chrono::seconds(10)) {
  using platform::loopback::Clock;
  using platform::loopback::IoStatus;
  RawAnswer result;
  if (!request.empty()) conn.write_all(request, Clock::now() + std::chrono::seconds(2));
  if (end_sending) conn.shutdown_send();
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const IoStatus st = conn.read_some(result.answer, 65536, deadline);
    if (st == IoStatus::Ok) continue;
    result.closed = st == IoStatus::Closed;
    return result;
  }
}

inline RawAnswer raw_exchange(std::uint16_t port, const std::string& request, bool end_sending,
                              platform::loopback::Clock::duration wait = std::chrono::seconds(10)) {
  auto conn = platform::loopback::Connection::connect_to(port, std::chrono::seconds(2));
  if (!conn) return {};
  return raw_exchange(std::move(*conn), request, end_sending, wait);
}

// The status code of an HTTP answer, "" when it has no status line.
inline std::string status_of(const std::string& answer) {
  std::smatch m;
  static const std::regex status_line(R"(^HTTP/1\.[01] (\d{3}) )");
  return std::regex_search(answer, m, status_line) ? m[1].str() : "";
}

}  // namespace korvo_test::relay
