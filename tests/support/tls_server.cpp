#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace korvo_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name, 1);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  add_ext(cert, cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("CA signature");
  key_ = key;
  cert_ = cert;
  cert_pem_ = to_pem(cert);
}

TestCa::TestCa(const std::string& common_name, const TestCa& issuer) {
  auto* issuer_cert = static_cast<X509*>(issuer.cert_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, common_name, 2);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, static_cast<EVP_PKEY*>(issuer.key_), EVP_sha256()) == 0) fail("intermediate signature");
  key_ = key;
  cert_ = cert;
  cert_pem_ = to_pem(cert);
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

PemPair TestCa::issue(const std::vector<std::string>& hosts) const {
  static std::atomic<long> serial{100};
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, hosts.empty() ? "server" : hosts.front(), serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    in_addr addr{};
    san += (inet_pton(AF_INET, h.c_str(), &addr) == 1 ? "IP:" : "DNS:") + h;
  }
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_subject_alt_name, san.c_str());
  add_ext(cert, ca_cert, NID_subject_key_identifier, "hash");
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) == 0) fail("certificate signature");
  PemPair out{to_pem(cert), to_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

void TestCa::write_cert(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << cert_pem_;
}

std::string TlsServer::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

bool TlsServer::Request::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (lower(h.first) == lower(name)) return true;
  return false;
}

TlsServer::TlsServer(const PemPair& leaf, bool keep_bodies) : keep_bodies_(keep_bodies) {
  // A client that goes away mid-answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) fail("server context");
  ctx_ = ctx;
  BIO* cb = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    fail("server certificate");
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on the loopback interface");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  release();
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

void TlsServer::set_reply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = reply;
  released_ = false;
}

void TlsServer::set_route(const std::string& target, const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[target] = reply;
  released_ = false;
}

void TlsServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<TlsServer::Request> TlsServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TlsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void TlsServer::handle(int fd) {
  live_body_bytes_ = 0;
  serving_ = false;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  struct Freer {
    SSL* ssl;
    ~Freer() { SSL_free(ssl); }
  } freer{ssl};
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return;
  }
  std::string buf;
  std::size_t head_end;
  char chunk[1 << 16];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  std::string head = buf.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto route = routes_.find(req.target);
    reply = route != routes_.end() ? route->second : reply_;
  }
  serving_ = true;
  // A recorded request's body is over: the live count goes back to 0 first, so
  // a test that sees the request recorded never takes its count for the next one's.
  auto record = [&] {
    live_body_bytes_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  };
  // Ends the connection by the script; a connection that was not reset gets a TLS close.
  auto answer_by_script = [&] {
    if (!run_script(ssl, fd, reply.script)) SSL_shutdown(ssl);
  };
  if (!reply.script.empty() && reply.answer_before_body) {
    record();
    answer_by_script();
    return;
  }
  if (reply.drop_after_head) {
    record();
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  const std::string cl = req.header("Content-Length");
  const std::uint64_t length = cl.empty() ? 0 : std::stoull(cl);
  std::string rest = buf.substr(head_end + 4);
  auto take = [&](const char* data, std::size_t n) {
    req.body_bytes += n;
    live_body_bytes_ = req.body_bytes;
    if (keep_bodies_) req.body.append(data, n);
  };
  take(rest.data(), rest.size());
  while (req.body_bytes < length) {
    if (reply.stall_after_bytes != 0 && req.body_bytes >= reply.stall_after_bytes) {
      // Stop reading until the test releases the connection, then take what
      // the client sent before it went away.
      {
        std::unique_lock<std::mutex> lock(mutex_);
        released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      }
      reply.stall_after_bytes = 0;
      continue;
    }
    std::size_t want = sizeof chunk;
    if (reply.stall_after_bytes != 0)
      want = std::min<std::uint64_t>(want, reply.stall_after_bytes - req.body_bytes);
    int n = SSL_read(ssl, chunk, static_cast<int>(want));
    if (n <= 0) {
      ERR_clear_error();
      record();
      return;
    }
    take(chunk, static_cast<std::size_t>(n));
  }
  req.body_complete = true;
  record();
  if (!reply.script.empty()) {
    answer_by_script();
    return;
  }
  if (reply.hold_answer) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& h : reply.headers) answer += h + "\r\n";
  answer += "\r\n" + reply.body;
  SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  SSL_shutdown(ssl);
}

bool TlsServer::run_script(void* ssl_handle, int fd, const std::vector<Step>& script) {
  auto* ssl = static_cast<SSL*>(ssl_handle);
  auto send = [ssl](const char* data, std::size_t n) {
    return n == 0 || SSL_write(ssl, data, static_cast<int>(n)) == static_cast<int>(n);
  };
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::kSend:
        if (!send(step.bytes.data(), step.bytes.size())) return false;
        break;
      case Step::Kind::kSendFiller: {
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = filler_byte(i);
        // The block repeats every 26 bytes, so each piece starts at the right letter.
        for (std::uint64_t sent = 0; sent < step.count;) {
          const std::size_t skew = static_cast<std::size_t>(sent % 26);
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - 26, step.count - sent));
          if (!send(block.data() + skew, n)) return false;
          sent += n;
        }
        break;
      }
      case Step::Kind::kSleep:
        std::this_thread::sleep_for(step.pause);
        break;
      case Step::Kind::kAwaitRelease: {
        std::unique_lock<std::mutex> lock(mutex_);
        released_cv_.wait(lock, [this] { return released_; });
        break;
      }
      case Step::Kind::kSendRecordInPieces: {
        // The record is made into memory, then goes out on the socket itself.
        BIO* record = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, record);
        const bool made = send(step.bytes.data(), step.bytes.size());
        BUF_MEM* bytes = nullptr;
        BIO_get_mem_ptr(record, &bytes);
        const std::string raw(bytes->data, bytes->length);
        SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
        if (!made) return false;
        for (const char byte : raw) {
          std::this_thread::sleep_for(step.pause);
          if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
        }
        break;
      }
      case Step::Kind::kReset: {
        // A zero linger time makes the close send a reset instead of a FIN.
        const linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        return true;
      }
    }
  }
  return false;
}

std::vector<Trickle> body_trickles(const std::string& first, std::chrono::milliseconds gap, int pieces) {
  using Step = TlsServer::Step;
  const auto drip = [&](std::string start) {
    std::vector<Step> steps{Step::send(std::move(start))};
    for (int i = 0; i < pieces; ++i) {
      steps.push_back(Step::sleep(gap));
      steps.push_back(Step::send("e"));
    }
    return steps;
  };
  std::string chunk;
  if (!first.empty()) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", first.size());
    chunk = std::string(size) + "\r\n" + first + "\r\n";
  }
  std::vector<Step> record{Step::send(first),
                           Step::send_record_in_pieces(std::string(static_cast<std::size_t>(pieces), 'r'), gap)};
  return {
      {"chunk extensions", {"Transfer-Encoding: chunked"}, drip(chunk + "1;ext=")},
      {"a trailer", {"Transfer-Encoding: chunked"}, drip(chunk + "0\r\nX-Trailer: ")},
      {"a TLS record in 1-byte pieces",
       {"Content-Length: " + std::to_string(first.size() + static_cast<std::size_t>(pieces))},
       std::move(record)},
  };
}

}  // namespace korvo_test
