/*
 * Drives the HTTPS client against a local TLS server that plays scripted replies. The fixture
 * makes its own root certificate, trusts only that one and issues the server's certificate from
 * it. A test sets a reply, opens a response, reads the body and then compares the bytes, the error
 * kind and text, or the requests the server recorded. Timing tests bound the wait from below and
 * above, so that both an early and a missing time-out fail. The upload tests reuse the fixture and
 * watch the client through the callbacks it pulls blocks from.
 */
#include "core/net/https_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/tls_server.h"
#include "support/wait.h"

namespace fs = std::filesystem;
namespace https = core::https_client;
using korvo_test::TlsServer;
using Step = TlsServer::Step;
using namespace std::chrono_literals;

namespace {

// Headers are passed without line ends; the last CRLF is the empty line that closes the head, so
// body bytes can be appended directly to the result.
std::string head(const std::string& status_line, const std::vector<std::string>& headers = {}) {
  std::string out = "HTTP/1.1 " + status_line + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// Each byte depends on its absolute position in the body, so filler(1000, 1000) continues exactly
// where filler(0, 1000) stopped, and a lost, repeated or swapped block shows up in a comparison.
std::string filler(std::uint64_t from, std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) out += TlsServer::filler_byte(from + i);
  return out;
}

TlsServer::Reply scripted(std::vector<Step> script) {
  TlsServer::Reply reply;
  reply.script = std::move(script);
  return reply;
}

// Reads the whole body in reads of the sizes given, in turn; checks that no
// read hands out more than it asked for.
std::string read_all(https::Response& response, const std::vector<std::size_t>& sizes) {
  // The sizes must be neither empty nor zero: they are used as a divisor, and a read of 0 bytes
  // could not be told from the end of the body. The buffer fits the largest size.
  std::string body;
  std::vector<char> buffer(*std::max_element(sizes.begin(), sizes.end()));
  for (std::size_t i = 0;; ++i) {
    const std::size_t ask = sizes[i % sizes.size()];
    const std::size_t n = response.read(buffer.data(), ask);
    EXPECT_LE(n, ask);
    // A return of 0 is the only normal way out; an error thrown by read() passes to the caller.
    if (n == 0) return body;
    body.append(buffer.data(), n);
  }
}

// The kind and text of the error that `action` throws.
template <class Action>
std::pair<https::Error::Kind, std::string> error_of(Action action) {
  // Only https::Error is caught, so an exception of another type still fails the test. If nothing
  // is thrown, the failure is recorded and a placeholder pair lets the caller run on to its other
  // checks.
  try {
    action();
  } catch (const https::Error& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no error";
  return {https::Error::Kind::kTransport, ""};
}

TEST(TlsContext, TheInstalledBundleLoadsAndAMissingOneIsAStartUpError) {
  // The bundle is looked up where the installation puts it, so this also fails when the build
  // leaves it out.
  const fs::path installed = korvo_test::install_dir() / https::CA_BUNDLE_NAME;
  ASSERT_TRUE(fs::exists(installed)) << installed;
  // SSL_CONTEXT() takes no path and hands out what set_up_ssl_context() stored, so the set-up has
  // to come first.
  https::set_up_ssl_context(installed);
  EXPECT_EQ(https::SSL_CONTEXT().bundle(), installed);
  korvo_test::TempDir tmp;
  EXPECT_THROW(https::TlsContext::from_bundle(tmp / "missing.pem"), https::TlsContextError);
  // A file that exists but holds no certificate must fail when the context is made, not later at
  // the first connection.
  korvo_test::write_file(tmp / "garbage.pem", "not a certificate\n");
  EXPECT_THROW(https::TlsContext::from_bundle(tmp / "garbage.pem"), https::TlsContextError);
  EXPECT_THROW(https::set_up_ssl_context(tmp / "missing.pem"), https::TlsContextError);
}

// Gives each test a fresh root certificate, a client context that trusts only that root, and a
// running server. The member order matters: the server's initializer asks trusted_ca for a
// certificate, so trusted_ca must be declared, and thereby constructed, before it. The context is
// made in SetUp because it needs the certificate file on disk.
class Get : public ::testing::Test {
 protected:
  void SetUp() override {
    trusted_ca.write_cert(tmp / "trusted.pem");
    tls = https::TlsContext::from_bundle(tmp / "trusted.pem");
  }

  https::Response open(const TlsServer& at, const std::string& path = "/dovrel-manifest.json",
                       std::chrono::duration<double> timeout = 5s) {
    return https::Response::open(*tls, at.url(path), "Dovrel/1.0 (linux; x86_64)", timeout);
  }

  korvo_test::TempDir tmp;
  korvo_test::TestCa trusted_ca{"KORVO Test Root CA"};
  std::shared_ptr<const https::TlsContext> tls;
  TlsServer server{trusted_ca.issue({"127.0.0.1", "localhost"})};
};

TEST_F(Get, TheBodyArrivesWholeInReadsOfAnySize) {
  // 1048576 + 12345 = 1060921 bytes, which is no multiple of the larger read sizes, so the last
  // read comes back short.
  constexpr std::uint64_t BYTES = (1 << 20) + 12345;
  const std::string big = filler(0, BYTES);
  const struct {
    const char* framing;
    TlsServer::Reply reply;
    std::string body;
  } cases[] = {
      {"Content-Length",
       scripted({Step::send(head("200 OK", {"Content-Length: " + std::to_string(BYTES)})), Step::send_filler(BYTES)}),
       big},
      {"closed connection", scripted({Step::send(head("200 OK", {"Connection: close"})), Step::send_filler(BYTES)}),
       big},
      {"chunked",
       scripted({Step::send(head("200 OK", {"Transfer-Encoding: chunked"}) + "3\r\nabc\r\n"),
                 Step::send("1000\r\n" + filler(3, 0x1000) + "\r\n"), Step::send("0\r\n\r\n")}),
       "abc" + filler(3, 0x1000)},
      {"empty", scripted({Step::send(head("204 No Content"))}), ""},
  };
  // Each framing has its own way to mark the end of the body: a length, the closing of the
  // connection, a zero chunk, or a status that has no body. Chunk sizes are hexadecimal, so "1000"
  // announces 4096 bytes and the chunked body is 3 + 4096 = 4099 bytes long.
  for (const auto& c : cases) {
    for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{1, 7, 4096, 16384, 65536},
                                                  std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{3}}) {
      if (sizes.front() == 3 && c.body.size() > 100000) continue;  // a megabyte in 3-byte reads is slow
      server.set_reply(c.reply);
      https::Response response = open(server);
      EXPECT_EQ(read_all(response, sizes), c.body) << c.framing;
      // Reading past the end must return 0 again, not block or throw.
      char byte;
      EXPECT_EQ(response.read(&byte, 1), 0u) << "the end stays the end";
    }
  }
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/dovrel-manifest.json");
  EXPECT_EQ(request.header("User-Agent"), "Dovrel/1.0 (linux; x86_64)");
  EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(Get, HeadersOfTheFinalAnswerAreReadable) {
  // Blanks around a header's value are cut off, names match in any case, and of a repeated header
  // the first value is returned.
  server.set_reply(scripted({Step::send(head("200 OK", {"Content-Length:  5 ", "X-Two: a", "x-two: b"}) + "hello")}));
  https::Response response = open(server, "/a/./b/../c?q=1");
  EXPECT_EQ(response.header("content-length"), "5");
  EXPECT_EQ(response.header("X-Two"), "a");
  EXPECT_EQ(response.header("Location"), std::nullopt);
  EXPECT_EQ(server.requests().back().target, "/a/./b/../c?q=1") << "the path goes out as given";
}

TEST_F(Get, AStalledBodyTimesOutAtTheReceiveTimeOut) {
  // Half of the announced 2000 bytes arrive, then the server holds the rest until release(). The
  // second read therefore has nothing to return and can end only by the time-out.
  server.set_reply(scripted({Step::send(head("200 OK", {"Content-Length: 2000"}) + filler(0, 1000)),
                             Step::await_release(), Step::send(filler(1000, 1000))}));
  // The time-out also bounds connecting and the handshake: long for those.
  https::Response response = open(server, "/a", 5s);
  response.set_receive_timeout(300ms);
  char buffer[4096];
  EXPECT_EQ(response.read(buffer, sizeof buffer), 1000u);
  const auto start = std::chrono::steady_clock::now();
  const auto [kind, text] = error_of([&] { response.read(buffer, sizeof buffer); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
  // The lower limit sits 10 ms under the time-out of 300 ms; the upper one leaves room for a busy
  // machine, yet stays below the 5 s given to open().
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3s);
  // The response stays failed, also once the server goes on.
  server.release();
  // The remaining 1000 bytes may be on their way by now, but the read must repeat the first
  // error's text and not resume the body.
  EXPECT_EQ(error_of([&] { response.read(buffer, sizeof buffer); }).second, text);
}

TEST_F(Get, TheReceiveTimeOutMayChangeBetweenReads) {
  // The pause of 700 ms lies between the two time-outs used below, 150 ms and 5 s, so the value in
  // force during the second read decides how it ends.
  const TlsServer::Reply pause_mid_body =
      scripted({Step::send(head("200 OK", {"Content-Length: 2000"}) + filler(0, 1000)), Step::sleep(700ms),
                Step::send(filler(1000, 1000))});
  char buffer[4096];
  {
    // Long for the head and the first read, then short: the pause is too long.
    server.set_reply(pause_mid_body);
    https::Response response = open(server, "/a", 5s);
    EXPECT_EQ(response.read(buffer, sizeof buffer), 1000u);
    response.set_receive_timeout(150ms);
    EXPECT_EQ(error_of([&] { response.read(buffer, sizeof buffer); }).first, https::Error::Kind::kTimeout);
  }
  {
    // Short first, then long enough to wait out the pause.
    server.set_reply(pause_mid_body);
    https::Response response = open(server, "/a", 5s);
    response.set_receive_timeout(150ms);
    EXPECT_EQ(response.read(buffer, sizeof buffer), 1000u);
    // Raised before the read that meets the pause. Had the client kept the earlier 150 ms, this
    // read would fail like the one above.
    response.set_receive_timeout(5s);
    EXPECT_EQ(read_all(response, {sizeof buffer}), filler(1000, 1000));
  }
}

TEST_F(Get, OnlyBodyBytesKeepAReadWaitingAndTheDeadlineEndsItWhateverMoves) {
  char buffer[4096];
  // Each variant sends body data in its own way and brings the headers that go with it. After the
  // first byte, whatever else keeps moving on the connection must not count as progress of the
  // body.
  for (const auto& trickle : korvo_test::body_trickles("x", 50ms, 100)) {
    SCOPED_TRACE(trickle.name);
    std::vector<Step> script = trickle.body;
    script.insert(script.begin(), Step::send(head("200 OK", trickle.headers)));
    // A byte every 50 ms for 5 s: the receive time-out of 400 ms ends the read.
    server.set_reply(scripted(script));
    {
      https::Response response = open(server, "/a", 5s);
      response.set_receive_timeout(400ms);
      // Takes the one real body byte, so that the read timed below starts with nothing to hand
      // out.
      ASSERT_EQ(response.read(buffer, sizeof buffer), 1u);
      const auto start = std::chrono::steady_clock::now();
      const auto [kind, text] = error_of([&] { response.read(buffer, sizeof buffer); });
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
      EXPECT_GE(waited, 390ms);
      // Well under the 5 s the trickle lasts, so a read that was kept alive by it would fail here.
      EXPECT_LT(waited, 1500ms);
    }
    // A long receive time-out: the deadline given to open() ends the read.
    server.set_reply(scripted(script));
    {
      // The deadline is a point in time, not a duration: the clock starts before open(), and
      // connecting, the head and both reads all use up the same 1000 ms.
      const auto start = std::chrono::steady_clock::now();
      https::Response response =
          https::Response::open(*tls, server.url("/a"), "Dovrel", 30s, start + 1000ms);
      ASSERT_EQ(response.read(buffer, sizeof buffer), 1u);
      const auto [kind, text] = error_of([&] { response.read(buffer, sizeof buffer); });
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
      EXPECT_GE(waited, 990ms);
      EXPECT_LT(waited, 2000ms);
    }
  }
}

TEST_F(Get, AHeadInATlsRecordOfOneBytePiecesEndsAtTheTimeOutAndTheDeadline) {
  // The head is 38 bytes and the body one. At one byte every 50 ms the 39 bytes alone take about
  // 1.9 s, and a TLS record can be decrypted only once it is complete. Both limits below, 400 ms
  // and 1000 ms, therefore pass while bytes still arrive but none can be handed on.
  const std::string whole = head("200 OK", {"Content-Length: 1"}) + "x";
  server.set_reply(scripted({Step::send_record_in_pieces(whole, 50ms)}));
  auto start = std::chrono::steady_clock::now();
  auto [kind, text] = error_of([&] { open(server, "/a", 400ms); });
  EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  server.set_reply(scripted({Step::send_record_in_pieces(whole, 50ms)}));
  start = std::chrono::steady_clock::now();
  // The pair is assigned to the names bound above, which is why they are not const.
  std::tie(kind, text) =
      error_of([&] { https::Response::open(*tls, server.url("/a"), "Dovrel", 30s, start + 1000ms); });
  EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(Get, AHeadThatDoesNotComeTimesOut) {
  server.set_reply(scripted({Step::await_release()}));
  const auto start = std::chrono::steady_clock::now();
  const auto [kind, text] = error_of([&] { open(server, "/a", 300ms); });
  EXPECT_EQ(kind, https::Error::Kind::kTimeout) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Lets the server's script run on past its wait.
  server.release();
}

TEST_F(Get, RedirectsToHttpsAreFollowed) {
  TlsServer target(trusted_ca.issue({"127.0.0.1", "localhost"}));
  target.set_reply(TlsServer::Reply::answer(200, "OK", "artifact"));
  for (const int status : {301, 302, 303, 307, 308}) {
    server.set_reply(TlsServer::Reply::answer(status, "Moved", "moved body",
                                              {"Location: " + target.url("/files/app.tar.gz?sig=1", "localhost")}));
    https::Response response = open(server, "/dovrel-1.2.tar.gz");
    // The redirect's own body, "moved body", must not leak into what the caller reads.
    EXPECT_EQ(read_all(response, {4096}), "artifact") << status;
  }
  // One request for each of the five statuses. The query string and the User-Agent must survive
  // the redirect.
  ASSERT_EQ(target.requests().size(), 5u);
  EXPECT_EQ(target.requests().back().target, "/files/app.tar.gz?sig=1");
  EXPECT_EQ(target.requests().back().header("User-Agent"), "Dovrel/1.0 (linux; x86_64)");
}

// A relative Location resolves against the address it came from; a loop ends
// after MAX_REDIRECTS redirects.
TEST_F(Get, RedirectsAreBounded) {
  // From /a/b the Location gives /again, and from /again it gives /again once more, so the server
  // redirects to itself without end.
  server.set_reply(TlsServer::Reply::answer(302, "Found", "", {"Location: ../again"}));
  const auto [kind, text] = error_of([&] { open(server, "/a/b"); });
  EXPECT_EQ(kind, https::Error::Kind::kTransport);
  EXPECT_NE(text.find("redirects"), std::string::npos) << text;
  const auto requests = server.requests();
  // The first request plus one for each redirect followed; the answer that would exceed the limit
  // is not followed.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(https::MAX_REDIRECTS + 1));
  EXPECT_EQ(requests[0].target, "/a/b");
  EXPECT_EQ(requests[1].target, "/again");
}

TEST_F(Get, ARedirectToPlainHttpIsRefused) {
  TlsServer target(trusted_ca.issue({"127.0.0.1"}));
  // The scheme is compared in any case, so "HTTP:" is refused like "http:". The address is looked
  // for without its scheme, which leaves the scheme's spelling in the message open.
  for (const std::string& location : {"http://127.0.0.1:" + std::to_string(target.port()) + "/x",
                                      "HTTP://127.0.0.1:" + std::to_string(target.port()) + "/x",
                                      "ftp://127.0.0.1:" + std::to_string(target.port()) + "/x"}) {
    server.set_reply(TlsServer::Reply::answer(302, "Found", "", {"Location: " + location}));
    const auto [kind, text] = error_of([&] { open(server); });
    EXPECT_EQ(kind, https::Error::Kind::kTransport);
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(target.port()) + "/x"), std::string::npos) << text;
    EXPECT_NE(text.find("only https"), std::string::npos) << text;
  }
  // The refusal has to come before the request goes out, not after an answer.
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(Get, AFinalStatusOutside2xxIsAnErrorWithTheStatus) {
  // A 302 without a Location and a 304 with one both count as final. The last row plants "HTTP/1.1
  // 200 OK: x" as a header line, in an interim answer and again in the 500: a client that searched
  // the headers for a status line would take 200 from it.
  const struct {
    TlsServer::Reply reply;
    int status;
    std::string text;
  } cases[] = {
      {TlsServer::Reply::answer(404, "Not Found", "<html>missing</html>"), 404, "HTTP Error 404: Not Found"},
      {TlsServer::Reply::answer(503, "Service Unavailable"), 503, "HTTP Error 503: Service Unavailable"},
      {TlsServer::Reply::answer(302, "Found"), 302, "HTTP Error 302: Found"},  // no Location to follow
      {TlsServer::Reply::answer(304, "Not Modified", "", {"Location: /elsewhere"}), 304, "HTTP Error 304: Not Modified"},
      // Only the final answer's status line decides.
      {scripted({Step::send("HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK: x\r\n\r\n" +
                            head("500 Internal", {"HTTP/1.1 200 OK: x", "Content-Length: 0"}))}),
       500, "HTTP Error 500: Internal"},
  };
  for (const auto& c : cases) {
    server.set_reply(c.reply);
    // error_of() returns only kind and text, so the status has to be checked in a handler of its
    // own.
    try {
      open(server);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const https::Error& e) {
      EXPECT_EQ(e.kind(), https::Error::Kind::kStatus);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST_F(Get, OnlyTheBundleIsTrusted) {
  // Right host name, unknown root. The server must see no request, since the handshake fails
  // before one is sent.
  korvo_test::TestCa stranger_ca("Untrusted Root CA");
  TlsServer stranger(stranger_ca.issue({"127.0.0.1"}));
  auto [kind, text] = error_of([&] { open(stranger); });
  EXPECT_EQ(kind, https::Error::Kind::kTransport);
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  EXPECT_TRUE(stranger.requests().empty());

  // The opposite case: a trusted root, but a certificate issued for a different host than the
  // address used.
  TlsServer other_host(trusted_ca.issue({"updates.example"}));
  std::tie(kind, text) = error_of([&] { open(other_host); });
  EXPECT_NE(text.find("name"), std::string::npos) << text;
  EXPECT_TRUE(other_host.requests().empty());
}

TEST_F(Get, AConnectionBrokenMidBodyIsAnError) {
  const std::string partial = head("200 OK", {"Content-Length: 100000"}) + filler(0, 5000);
  const TlsServer::Reply replies[] = {
      scripted({Step::send(partial), Step::sleep(100ms), Step::reset()}),  // broken off a moment later
      scripted({Step::send(partial)}),  // closed properly, but short of its length
  };
  for (const auto& reply : replies) {
    server.set_reply(reply);
    https::Response response = open(server);
    std::string body;
    const auto [kind, text] = error_of([&] {
      char buffer[65536];
      while (const std::size_t n = response.read(buffer, sizeof buffer)) body.append(buffer, n);
    });
    EXPECT_EQ(kind, https::Error::Kind::kTransport) << text;
    EXPECT_FALSE(text.empty());
    // The bytes that came before the break are still delivered; the missing 95000 must show as an
    // error and not as a normal end.
    EXPECT_EQ(body, filler(0, 5000));
  }
}

// Leaving a response unread closes its connection: the server, which serves
// one connection at a time, is free for the next request at once.
TEST_F(Get, AResponseLeftUnreadClosesItsConnection) {
  // 64 << 20 is 67108864, the length announced. That is far more than the connection's buffers are
  // likely to hold, so the server is still sending when the response is dropped.
  server.set_reply(scripted({Step::send(head("200 OK", {"Content-Length: 67108864"})), Step::send_filler(64 << 20)}));
  {
    https::Response response = open(server);
    char buffer[1000];
    EXPECT_GT(response.read(buffer, sizeof buffer), 0u);
  }
  server.set_reply(TlsServer::Reply::answer(200, "OK", "next"));
  // If the first connection were still open, the server could not accept this one, and the call
  // would time out after 5 s.
  https::Response next = open(server, "/next", 5s);
  EXPECT_EQ(read_all(next, {64}), "next");
}

// The same fixture serves the uploads.
using Put = Get;

// The upload's body source: pulled in blocks no larger than asked, and its
// failure ends the request with its own text, the server left short.
TEST_F(Put, TheBodyIsPulledInBlocksAndTheSourcesFailureEndsIt) {
  // 100000 bytes in blocks of 1000 make 100 pulls. The failing source throws on the 21st, once its
  // offset has reached 20000.
  const std::string payload = filler(0, 100000);
  for (const bool fail_midway : {false, true}) {
    std::size_t offset = 0, largest_room = 0;
    https::PutRequest request;
    request.url = server.url("/bucket/key");
    request.content_type = "application/octet-stream";
    request.length = payload.size();
    request.block_bytes = 1000;
    // Fills at most `room` bytes and returns how many it wrote; the captured offset carries the
    // position from one pull to the next.
    request.body = [&](char* out, std::size_t room) -> std::size_t {
      if (fail_midway && offset >= 20000) throw std::runtime_error("cannot read the clip: Input/output error");
      largest_room = std::max(largest_room, room);
      const std::size_t n = std::min(room, payload.size() - offset);
      payload.copy(out, n, offset);
      offset += n;
      return n;
    };
    const https::PutOutcome outcome = https::put(*tls, request);
    EXPECT_EQ(largest_room, 1000u);
    // The server may record a request a little after put() returns. Its list keeps growing over
    // both rounds, so the second round, the failing one, waits for two entries.
    korvo_test::wait_until([&] { return server.requests().size() >= (fail_midway ? 2u : 1u); }, 30s);
    ASSERT_FALSE(server.requests().empty());
    if (fail_midway) {
      EXPECT_EQ(outcome.end, https::PutOutcome::End::kFailed);
      EXPECT_EQ(outcome.error, "cannot read the clip: Input/output error");
      EXPECT_FALSE(server.requests().back().body_complete);
    } else {
      EXPECT_EQ(outcome.end, https::PutOutcome::End::kAnswered) << outcome.error;
      EXPECT_EQ(outcome.status, 200);
      EXPECT_TRUE(outcome.body_sent_whole);
      EXPECT_EQ(server.requests().back().body, payload);
    }
  }
}

// libcurl takes many blocks into one send buffer, yet each block is pulled
// only after its own test: an abandon found before any block, in the middle of
// a buffer or past the first one pulls no further block.
TEST_F(Put, EveryBlockIsPulledAfterItsOwnAbandonTest) {
  const std::string payload = filler(0, 200000);
  // The payload makes 200 blocks, so every stop comes before the upload is complete; with 0 no
  // block may be pulled at all.
  for (const std::size_t stop_at : {0u, 1u, 40u, 150u}) {
    std::size_t pulls = 0, offset = 0;
    bool tested = false, untested_pull = false;
    https::PutRequest request;
    request.url = server.url("/bucket/key");
    request.content_type = "application/octet-stream";
    request.length = payload.size();
    request.block_bytes = 1000;
    request.abandon = [&] {
      // The abandon test sets the flag and each pull clears it, so two pulls after a single test
      // mark the second as untested. Once `pulls` reaches stop_at it stays there, and a repeated
      // test gives the same answer.
      tested = true;
      return pulls == stop_at;
    };
    request.body = [&](char* out, std::size_t room) -> std::size_t {
      untested_pull |= !tested;
      tested = false;
      ++pulls;
      const std::size_t n = std::min(room, payload.size() - offset);
      payload.copy(out, n, offset);
      offset += n;
      return n;
    };
    const https::PutOutcome outcome = https::put(*tls, request);
    EXPECT_EQ(outcome.end, https::PutOutcome::End::kAbandoned) << stop_at;
    EXPECT_EQ(pulls, stop_at);
    EXPECT_FALSE(untested_pull) << stop_at;
  }
}

}  // namespace
