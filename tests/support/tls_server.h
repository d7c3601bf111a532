// A real HTTPS server on the loopback interface for tests, with certificate
// authorities and server certificates made at test time.
//
//   korvo_test::TestCa ca("Test CA");
//   ca.write_cert(dir / "ca.pem");                  // the client's trust bundle
//   korvo_test::TlsServer server(ca.issue({"127.0.0.1", "localhost"}));
//   server.set_reply({.status = 403, .reason = "Forbidden"});
//   ... PUT to server.url("/bucket/key") ...
//   server.requests()                                // what arrived
//
// The server answers one connection at a time on its own thread, with a status
// line and reason phrase of the test's choosing; it can close the connection
// without answering, stop reading the body part-way, or hold its answer until
// the test releases it.
//
// Thread-safety: the public members may be called from the test's threads
// while the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo_test {

struct PemPair {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

// A self-signed certificate authority (EC P-256) that issues server certificates.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  // An intermediate CA whose certificate `issuer` signs.
  TestCa(const std::string& common_name, const TestCa& issuer);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for `hosts` (DNS names or IPv4 addresses) signed by this CA.
  PemPair issue(const std::vector<std::string>& hosts) const;
  const std::string& cert_pem() const { return cert_pem_; }
  void write_cert(const std::filesystem::path& file) const;

 private:
  void* key_;   // EVP_PKEY*
  void* cert_;  // X509*
  std::string cert_pem_;
};

class TlsServer {
 public:
  struct Reply {
    static Reply answer(int status, std::string reason, std::string body = {},
                        std::vector<std::string> headers = {}) {
      Reply r;
      r.status = status;
      r.reason = std::move(reason);
      r.body = std::move(body);
      r.headers = std::move(headers);
      return r;
    }
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    // Close the connection without an answer once the request head has arrived.
    bool drop_after_head = false;
    // Stop reading the body after this many bytes until release() is called,
    // then read on until the client goes away (0: read it all).
    std::uint64_t stall_after_bytes = 0;
    // Hold the answer until release() is called.
    bool hold_answer = false;
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;                                          // when kept
    std::uint64_t body_bytes = 0;                              // bytes received
    bool body_complete = false;
    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
    bool has_header(const std::string& name) const;
  };

  // Listens on 127.0.0.1 at a free port with `leaf` as its certificate.
  // `keep_bodies` false only counts body bytes (for large uploads).
  explicit TlsServer(const PemPair& leaf, bool keep_bodies = true);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port><path>".
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  void set_reply(const Reply& reply);
  // Lets a held answer go out.
  void release();
  std::vector<Request> requests() const;
  // Body bytes received so far by the connection being served.
  std::uint64_t live_body_bytes() const { return live_body_bytes_.load(); }
  // Whether a request head has arrived on the connection being served.
  bool serving() const { return serving_.load(); }

 private:
  void serve();
  void handle(int fd);

  void* ctx_;  // SSL_CTX*
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  bool keep_bodies_;
  std::atomic<std::uint64_t> live_body_bytes_{0};
  std::atomic<bool> serving_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Reply reply_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace korvo_test
