#include "core/storage/s3_upload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/platform/system/recorded_system.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/tree.h"
#include "support/wait.h"

namespace fs = std::filesystem;
namespace s3 = core::storage::s3_upload;
using s3::Json;
using s3::Roots;
using korvo_test::TlsServer;

namespace {

const std::string NOT_A_DRIVE_FILE = "path is not a regular file on an external drive";

// One CA that the program trusts, one it does not, and a server with a
// certificate from the trusted one for 127.0.0.1 and localhost.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    drive = base / "CAR";
    trusted_ca.write_cert(base / "trusted.pem");
    untrusted_ca.write_cert(base / "untrusted.pem");
    tls = s3::TlsContext::from_bundle(base / "trusted.pem");
    clip = drive / "TeslaCam/RecentClips/2024-01-05_13-04-05-front.mp4";
    korvo_test::write_file(clip, payload);
  }

  Json upload(const std::string& url, const s3::TlsContext& context, double cpu_limit = 100) {
    return s3::upload_file(clip.string(), url, cancel, cpu_limit, Roots{drive.string()}, context);
  }
  Json upload(const std::string& url) { return upload(url, *tls); }

  static std::string reason(const Json& r) { return r.value("reason", std::string("<ok>")); }

  korvo_test::TempDir tmp;
  fs::path base, drive, clip;
  korvo_test::TestCa trusted_ca{"KORVO Test Root CA"};
  korvo_test::TestCa untrusted_ca{"Untrusted Root CA"};
  std::shared_ptr<const s3::TlsContext> tls;
  TlsServer server{trusted_ca.issue({"127.0.0.1", "localhost"})};
  core::Event cancel;
  const std::string payload = std::string(100000, 'v') + "end";
};

TEST_F(Upload, SuccessStatusesSendOnePutWithTheDeclaredLength) {
  // The URL goes out exactly as given, dot segments included (the signature covers the path).
  const std::string target =
      "/bucket/./TeslaCam/../2024-01-05_13-04-05-front.mp4?X-Amz-Signature=ab%2Fc&X-Amz-Expires=900";
  for (const auto& [status, phrase] :
       std::vector<std::pair<int, std::string>>{{200, "OK"}, {201, "Created"}, {204, "No Content"}}) {
    server.set_reply(TlsServer::Reply::answer(status, phrase, status == 204 ? "" : "<ignored/>"));
    const Json r = upload(server.url(target));
    EXPECT_EQ(r.dump(), R"({"ok":true})") << status;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& req = requests.back();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, target);
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(payload.size()));
  EXPECT_FALSE(req.has_header("Transfer-Encoding"));
  EXPECT_FALSE(req.has_header("Expect"));
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_TRUE(req.body_complete);
  EXPECT_EQ(req.body, payload);
}

TEST_F(Upload, ZeroByteFileAndStagedFile) {
  const fs::path staging = base / "home/.dovrel/upload_staging";
  korvo_test::write_file(staging / "empty.sei", "");
  const Json r = s3::upload_file((staging / "empty.sei").string(), server.url("/k"), cancel, 100,
                                 Roots{drive.string(), staging.string()}, *tls);
  EXPECT_EQ(r.dump(), R"({"ok":true})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "0");
  EXPECT_TRUE(server.requests()[0].body.empty());
}

TEST_F(Upload, ErrorStatusesCarryTheStatusLinesReasonPhrase) {
  const struct {
    TlsServer::Reply reply;
    std::string reason;
  } cases[] = {
      {TlsServer::Reply::answer(403, "Forbidden", "<Error>AccessDenied</Error>"), "HTTP Error 403: Forbidden"},
      {TlsServer::Reply::answer(307, "Temporary Redirect", "", {"Location: https://127.0.0.1:1/elsewhere"}),
       "HTTP Error 307: Temporary Redirect"},
      {TlsServer::Reply::answer(503, "Slow Down"), "HTTP Error 503: Slow Down"},
      // The status line is ISO-8859-1 text; white space around the phrase is dropped.
      {TlsServer::Reply::answer(403, "\tVerboten f\xfcr G\xe4ste\xa0 "), "HTTP Error 403: Verboten f\u00fcr G\u00e4ste"},
  };
  for (const auto& c : cases) {
    server.set_reply(c.reply);
    const Json r = upload(server.url("/k"));
    EXPECT_EQ(r.dump(), Json({{"ok", false}, {"reason", c.reason}}).dump());
  }
  EXPECT_EQ(server.requests().size(), 4u);  // the redirect was not followed
}

TEST_F(Upload, RefusedPathsAndUrlsNeverReachTheServer) {
  korvo_test::write_file(base / "outside/secret.mp4", "secret");
  fs::create_symlink(clip, drive / "alias.mp4");
  fs::create_directory_symlink(base / "outside", drive / "escape");
  const std::string url = server.url("/k");
  for (const std::string& path : {(drive / "alias.mp4").string(), (drive / "escape/secret.mp4").string(),
                                  (drive / "../outside/secret.mp4").string(), (base / "outside/secret.mp4").string(),
                                  drive.string(), (drive / "missing.mp4").string()}) {
    EXPECT_EQ(reason(s3::upload_file(path, url, cancel, 100, Roots{drive.string()}, *tls)), NOT_A_DRIVE_FILE)
        << path;
  }
  EXPECT_EQ(reason(s3::upload_file(clip.string(), url, cancel, 100, std::nullopt, *tls)), NOT_A_DRIVE_FILE);
  EXPECT_EQ(reason(s3::upload_file(clip.string(), url, cancel, 100, Roots{}, *tls)), NOT_A_DRIVE_FILE);
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/k";
  EXPECT_NE(reason(upload(plain)).find("https"), std::string::npos);
  EXPECT_NE(reason(upload("ftp://127.0.0.1/k")).find("https"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, CancelBeforeAndDuringTheLoadGate) {
  cancel.set();
  EXPECT_EQ(reason(s3::upload_file("/nonexistent", server.url("/k"), cancel, 100, std::nullopt, *tls)),
            "cancelled");
  EXPECT_EQ(reason(upload(server.url("/k"))), "cancelled");
  cancel.clear();
  // A limit below any load keeps the upload in the gate until it is cancelled:
  // it is cancelled once it has measured the load there twice.
  platform::system::RecordedSystem sys{platform::OsFamily::kLinux};
  std::atomic<int> readings{0};
  std::uint64_t ticks = 0;
  sys.cpu_source = [&] {
    ++readings;
    ticks += 100;
    return platform::system::CpuTimes{0, ticks};
  };
  std::atomic<bool> ended{false};
  std::thread canceller([&] {
    EXPECT_TRUE(korvo_test::wait_until([&] { return readings >= 4 || ended; }, std::chrono::seconds(60)));
    EXPECT_FALSE(ended) << "the upload left the gate";
    cancel.set();
  });
  const Json r = s3::upload_file(clip.string(), server.url("/k"), cancel, -1, Roots{drive.string()}, *tls, sys);
  ended = true;
  canceller.join();
  EXPECT_EQ(reason(r), "cancelled");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, CancelMidBodyDropsTheConnection) {
  const std::string big(24 << 20, 'b');
  korvo_test::write_file(clip, big);
  TlsServer::Reply stall;
  stall.stall_after_bytes = 1 << 20;
  server.set_reply(stall);
  std::thread canceller([&] {
    EXPECT_TRUE(korvo_test::wait_until([&] { return server.live_body_bytes() >= (1u << 20); }, std::chrono::seconds(60)));
    cancel.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(upload(server.url("/k"))), "cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  server.release();
  // Wait for the server to see the connection go.
  korvo_test::wait_until([&] { return !server.requests().empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].body_complete);
  EXPECT_LT(server.requests()[0].body_bytes, big.size());
}

// Also for an empty file, whose one (empty) block is pulled at once.
TEST_F(Upload, CancelAfterTheLastBlockRunsOnToTheAnswer) {
  for (const std::string& content : {payload, std::string()}) {
    korvo_test::write_file(clip, content);
    cancel.clear();
    const std::size_t before = server.requests().size();
    TlsServer::Reply held;
    held.hold_answer = true;
    server.set_reply(held);
    std::thread canceller([&] {
      EXPECT_TRUE(korvo_test::wait_until([&] { return server.requests().size() != before; }, std::chrono::seconds(60)));
      cancel.set();
      // The upload must not give up while it waits for the answer: it gets the
      // time of a progress tick to do so wrongly, then the answer comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      server.release();
    });
    EXPECT_EQ(upload(server.url("/k")).dump(), R"({"ok":true})") << content.size() << " bytes";
    canceller.join();
  }
}

// The body is read from the file while it goes out: a file that another
// program grows or cuts short meanwhile fails the upload, saying so, and the
// server never gets a whole body of the declared length.
TEST_F(Upload, AFileThatChangesSizeWhileSentFails) {
  const std::size_t size = 24 << 20;
  const struct {
    const char* name;
    std::function<void()> change;
    const char* how;
  } cases[] = {
      {"grown", [&] { std::ofstream(clip, std::ios::binary | std::ios::app) << std::string(4096, 'g'); }, " grew while it was sent"},
      {"cut short", [&] { fs::resize_file(clip, size / 2); }, " shrank while it was sent"},
  };
  for (const auto& c : cases) {
    korvo_test::write_file(clip, std::string(size, 'b'));
    const std::size_t before = server.requests().size();
    TlsServer::Reply stall;
    stall.stall_after_bytes = 1 << 20;
    server.set_reply(stall);
    std::thread changer([&] {
      EXPECT_TRUE(korvo_test::wait_until([&] { return server.live_body_bytes() >= (1u << 20); }, std::chrono::seconds(60)));
      c.change();
      server.release();
    });
    const std::string why = reason(upload(server.url("/k")));
    changer.join();
    EXPECT_EQ(why, clip.string() + c.how + ": it had " + std::to_string(size) + " bytes when the upload began")
        << c.name;
    korvo_test::wait_until([&] { return server.requests().size() != before; }, std::chrono::seconds(30));
    ASSERT_EQ(server.requests().size(), before + 1) << c.name;
    EXPECT_FALSE(server.requests().back().body_complete) << c.name;
  }
}

TEST_F(Upload, TrustsOnlyTheBundleAndChecksTheHostName) {
  // A certificate from a CA outside the bundle fails, even when the system's
  // trust-store variables point at that CA.
  auto untrusted_only = s3::TlsContext::from_bundle(base / "untrusted.pem");
  {
    korvo_test::ScopedEnv file("SSL_CERT_FILE", (base / "trusted.pem").string());
    korvo_test::ScopedEnv dir("SSL_CERT_DIR", base.string());
    const std::string r = reason(upload(server.url("/k"), *untrusted_only));
    EXPECT_NE(r.find("certificate"), std::string::npos) << r;
  }
  // The same server is trusted by the bundle that holds its CA, by name and address.
  EXPECT_EQ(upload(server.url("/k", "localhost")).dump(), R"({"ok":true})");

  TlsServer other_host(trusted_ca.issue({"storage.example"}));
  const std::string r = reason(upload(other_host.url("/k")));
  EXPECT_NE(r.find("name"), std::string::npos) << r;
  EXPECT_TRUE(other_host.requests().empty());

  TlsServer stranger(untrusted_ca.issue({"127.0.0.1"}));
  EXPECT_NE(reason(upload(stranger.url("/k"))).find("certificate"), std::string::npos);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(Upload, ABundleIntermediateEndsTheChain) {
  korvo_test::TestCa intermediate("KORVO Test Issuing CA", trusted_ca);
  intermediate.write_cert(base / "intermediate.pem");
  const auto only_intermediate = s3::TlsContext::from_bundle(base / "intermediate.pem");
  TlsServer issued(intermediate.issue({"127.0.0.1"}));
  EXPECT_EQ(upload(issued.url("/k"), *only_intermediate).dump(), R"({"ok":true})");
}

// The checks are made before the load gate and the file is opened after it: a
// file that vanishes meanwhile, or a folder above it swapped for a link that
// leads off the drive, must not be sent.
class UploadAfterTheGate : public Upload {
 protected:
  void SetUp() override {
    Upload::SetUp();
    busy_sys.cpu_source = [this] {
      ++readings;
      ticks += 100;
      if (!quiet) busy += 100;
      return platform::system::CpuTimes{busy, ticks};
    };
    korvo_test::write_file(base / "outside/TeslaCam/RecentClips" / clip.filename(), "secret");
  }
  // Uploads while the load stays at 100 % until `change` has run, which it
  // does once the upload has measured the load `readings_first` times.
  Json upload_with_change_in_gate(const std::function<void()>& change, int readings_first = 1) {
    std::atomic<bool> ended{false};
    std::thread changer([&] {
      EXPECT_TRUE(korvo_test::wait_until([&] { return readings >= readings_first || ended; }, std::chrono::seconds(60)));
      EXPECT_FALSE(ended) << "the upload left the gate";
      change();
      quiet = true;
    });
    const Json r = s3::upload_file(clip.string(), server.url("/k"), cancel, 50, Roots{drive.string()}, *tls, busy_sys);
    ended = true;
    changer.join();
    return r;
  }
  platform::system::RecordedSystem busy_sys{platform::OsFamily::kLinux};
  std::atomic<int> readings{0};
  std::atomic<bool> quiet{false};
  std::uint64_t busy = 0, ticks = 0;
};

TEST_F(UploadAfterTheGate, WaitsUntilTheLoadFalls) {
  // Two full measurements at 100 %: nothing has gone out meanwhile.
  EXPECT_EQ(upload_with_change_in_gate([&] { EXPECT_TRUE(server.requests().empty()); }, 4).dump(), R"({"ok":true})");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UploadAfterTheGate, AFileThatVanishedIsNotSent) {
  const Json r = upload_with_change_in_gate([&] { fs::remove(clip); });
  EXPECT_NE(reason(r).find("No such file"), std::string::npos) << reason(r);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadAfterTheGate, AFolderSwappedForALinkOffTheDriveIsNotFollowed) {
  const Json r = upload_with_change_in_gate([&] {
    fs::rename(drive / "TeslaCam", drive / "moved");
    fs::create_directory_symlink(base / "outside/TeslaCam", drive / "TeslaCam");
  });
  EXPECT_EQ(reason(r), NOT_A_DRIVE_FILE);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadAfterTheGate, AFileSwappedForALinkIsNotFollowed) {
  const Json r = upload_with_change_in_gate([&] {
    fs::remove(clip);
    fs::create_symlink(base / "outside/TeslaCam/RecentClips" / clip.filename(), clip);
  });
  EXPECT_EQ(reason(r), NOT_A_DRIVE_FILE);
  EXPECT_TRUE(server.requests().empty());
}

// A hostile or broken server's raw answers: only the status line that opens the
// final answer decides (after interim 1xx answers); a header line that merely
// begins with "HTTP/" is a header.
TEST_F(Upload, AHeaderLineThatLooksLikeAStatusLineDoesNotDecide) {
  using Step = TlsServer::Step;
  const struct {
    std::string answer;
    std::string result;
  } cases[] = {
      {"HTTP/1.1 500 Internal\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 0\r\n\r\n",
       R"({"ok":false,"reason":"HTTP Error 500: Internal"})"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 0\r\n\r\n",
       R"({"ok":false,"reason":"HTTP Error 500: Internal"})"},
      {"HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK: x\r\n\r\nHTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n",
       R"({"ok":false,"reason":"HTTP Error 503: Slow Down"})"},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nHTTP/1.1 403 Forbidden: x\r\nContent-Length: 0\r\n\r\n",
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    TlsServer::Reply reply;
    reply.script = {Step::send(c.answer)};
    server.set_reply(reply);
    EXPECT_EQ(upload(server.url("/k")).dump(), c.result) << c.answer;
  }
}

// A server that answers before it has taken the body and then resets the
// connection has not stored the file, whatever status it sent first.
TEST_F(Upload, AnAnswerFollowedByAResetBeforeTheBodyIsAFailure) {
  using Step = TlsServer::Step;
  korvo_test::write_file(clip, std::string(4 << 20, 'b'));
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\n",
  };
  for (const std::string& answer : answers) {
    TlsServer::Reply reply;
    // A server that breaks the connection a moment after its answer.
    reply.script = {Step::send(answer), Step::sleep(std::chrono::milliseconds(300)), Step::reset()};
    reply.answer_before_body = true;
    server.set_reply(reply);
    const Json r = upload(server.url("/k"));
    EXPECT_EQ(r.value("ok", true), false) << answer << r.dump();
    EXPECT_FALSE(reason(r).empty());
    EXPECT_EQ(reason(r).find("HTTP Error"), std::string::npos) << reason(r);
    EXPECT_EQ(server.requests().back().body_bytes, 0u);
  }
}

// A whole refusal stands although the connection breaks after it: a server
// that refuses early often closes without reading the rest of the body.
TEST_F(Upload, AnEarlyRefusalStandsWhenTheConnectionBreaksAfterIt) {
  using Step = TlsServer::Step;
  korvo_test::write_file(clip, std::string(4 << 20, 'b'));
  TlsServer::Reply reply;
  reply.script = {Step::send("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"),
                  Step::sleep(std::chrono::milliseconds(300)), Step::reset()};
  reply.answer_before_body = true;
  server.set_reply(reply);
  EXPECT_EQ(reason(upload(server.url("/k"))), "HTTP Error 403: Forbidden");
}

// The same with the status line alone, sent after the whole body arrived.
TEST_F(Upload, AStatusLineFollowedByAResetIsAFailure) {
  using Step = TlsServer::Step;
  TlsServer::Reply reply;
  reply.script = {Step::send("HTTP/1.1 200 OK\r\n"), Step::sleep(std::chrono::milliseconds(300)), Step::reset()};
  server.set_reply(reply);
  const Json r = upload(server.url("/k"));
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(reason(r).find("HTTP Error"), std::string::npos) << reason(r);
  EXPECT_TRUE(server.requests().back().body_complete);
}

TEST_F(Upload, ADroppedConnectionIsAFailureWithItsCause) {
  TlsServer::Reply drop;
  drop.drop_after_head = true;
  server.set_reply(drop);
  const Json r = upload(server.url("/k"));
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(reason(r).empty());
  EXPECT_EQ(reason(r).find("HTTP Error"), std::string::npos) << reason(r);
}

// A proxy from the environment that accepts the tunnel and then drops it: the
// proxy's "200 Connection established" is no answer from the storage service.
TEST_F(Upload, AProxyTunnelsAnswerIsNotTheServersAnswer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string head;
  std::thread proxy([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(fd, established.data(), established.size());
    ::close(fd);
  });
  Json r;
  {
    korvo_test::ScopedEnv via("https_proxy", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    korvo_test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    korvo_test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    r = upload(server.url("/k"));
  }
  proxy.join();
  ::close(listener);
  EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + std::to_string(server.port()), 0), 0u) << head;
  EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, NothingListensAtTheUrl) {
  const int port = server.port();
  const std::string url = "https://127.0.0.1:" + std::to_string(port == 1 ? 2 : 1) + "/k";
  const Json r = upload(url);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_NE(reason(r).find("onnect"), std::string::npos) << reason(r);
}

}  // namespace
