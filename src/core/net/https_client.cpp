#include "core/net/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/utf8.h"
#include "platform/file/file.h"
#include "platform/process/process.h"

namespace core::https_client {

namespace internal {

struct TlsAccess {
  static X509_STORE* store(const TlsContext& tls) { return tls.store_; }
};

}  // namespace internal

namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// libcurl's process-wide set-up, once, before the first handle.
void set_up_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode use_only_the_bundle(CURL*, void* ssl_ctx, void* tls) {
  // Replace whatever store the client built with ours: it is the only trust.
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, internal::TlsAccess::store(*static_cast<const TlsContext*>(tls)));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return CURLE_OK;
}

// White space of a status line, byte by byte as ISO-8859-1 characters.
bool is_latin1_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

// A status line's bytes are ISO-8859-1 text: each byte is the character of that number.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Follows the header lines of one request as libcurl hands them over, to find
// the final answer's status line. The first line of each head is its status
// line and an empty line ends the head; a head with a 1xx status is an interim
// answer that another head follows. Every other line is a header, also one
// that begins with "HTTP/", and nothing after the final head counts (trailers).
class HeadReader {
 public:
  void take(std::string_view line) {
    if (complete_) return;
    bytes_ += line.size();
    if (line == "\r\n" || line == "\n") {
      if (status_ >= 100 && status_ <= 199) {
        at_status_line_ = true;
      } else {
        complete_ = true;
      }
      return;
    }
    if (!at_status_line_) return;
    at_status_line_ = false;
    read_status_line(line);
  }

  // Whether the final answer's head has arrived whole.
  bool complete() const { return complete_; }
  // Bytes of the heads taken so far (trailers after the final head do not count).
  std::uint64_t bytes() const { return bytes_; }
  int status() const { return status_; }
  const std::string& reason_phrase() const { return phrase_; }

 private:
  // "<version> <status> <phrase>": the status is the digits after the first
  // run of white space; white space around the phrase is dropped.
  void read_status_line(std::string_view line) {
    auto is_space = [](char c) { return is_latin1_space(static_cast<unsigned char>(c)); };
    auto skip_space = [&] {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    };
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    while (!line.empty() && !is_space(line.front())) line.remove_prefix(1);
    skip_space();
    int status = 0;
    std::size_t digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9')
      status = status * 10 + (line[digits++] - '0');
    line.remove_prefix(digits);
    if (!line.empty() && !is_space(line.front())) status = 0;
    skip_space();
    status_ = status;
    phrase_ = latin1_to_utf8(line);
  }

  bool at_status_line_ = true;
  bool complete_ = false;
  std::uint64_t bytes_ = 0;
  int status_ = 0;
  std::string phrase_;
};

size_t take_header_line(char* buffer, size_t size, size_t nitems, void* head) {
  static_cast<HeadReader*>(head)->take(std::string_view(buffer, size * nitems));
  return size * nitems;
}

// A libcurl easy handle, cleaned up when it goes away.
struct EasyHandle {
  EasyHandle() : h(curl_easy_init()) {}
  ~EasyHandle() { curl_easy_cleanup(h); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* h;
};

// What every request shares: https only (also after a redirect) with the
// context's trust, HTTP/1.1, the path as given, no signals (requests run on
// many threads), a fresh connection, the head read by `head`, no redirect
// followed by libcurl itself, libcurl's error text in `errbuf`.
void set_up_handle(CURL* h, const TlsContext& tls, const std::string& url, HeadReader& head,
                   char (&errbuf)[CURL_ERROR_SIZE]) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // CAINFO alone would still let libcurl add the system's CA folder.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_only_the_bundle);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TlsContext*>(&tls));
  // The client must not remove "." and ".." segments from a URL whose
  // signature covers its path.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &take_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  // A proxy's answer to the tunnel request ("200 Connection established") is
  // not the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// --- upload -------------------------------------------------------------

struct PutTransfer {
  const PutRequest* request = nullptr;
  HeadReader head;
  std::uint64_t pulled = 0;
  bool body_pulled = false;  // the last block has been handed over
  bool abandoned = false;
  bool answer_body_refused = false;
  std::optional<std::string> source_error;

  bool abandon_now() {
    if (request->abandon && request->abandon()) abandoned = true;
    return abandoned;
  }
};

// Fills libcurl's upload buffer with as many blocks as it has room for, each
// pulled after the test that may abandon the request: the test stays once per
// block, while libcurl sends (and polls the connection) once per buffer, not
// once per block.
size_t pull_body(char* buffer, size_t size, size_t nitems, void* transfer) {
  auto* t = static_cast<PutTransfer*>(transfer);
  const std::size_t capacity = size * nitems;
  std::size_t filled = 0;
  do {
    if (t->abandon_now()) return CURL_READFUNC_ABORT;
    const std::uint64_t left = t->request->length - t->pulled;
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>({capacity - filled, t->request->block_bytes, left}));
    if (room == 0) break;
    std::size_t n = 0;
    try {
      n = t->request->body(buffer + filled, room);
    } catch (const std::exception& e) {
      t->source_error = e.what();
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) break;
    filled += n;
    t->pulled += n;
    if (t->pulled >= t->request->length) t->body_pulled = true;
    // No test follows the last block: from there the request runs on to its answer.
  } while (filled < capacity && !t->body_pulled);
  return filled;
}

// Called at least once a second while the transfer runs, also when the network
// stalls: a stop reaches a body that is stuck in a full send buffer too.
int test_abandon(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<PutTransfer*>(transfer);
  return !t->body_pulled && t->abandon_now() ? 1 : 0;
}

// The answer's body is never read: its first byte ends the transfer.
size_t refuse_answer_body(char*, size_t, size_t, void* transfer) {
  static_cast<PutTransfer*>(transfer)->answer_body_refused = true;
  return 0;
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::from_bundle(const std::filesystem::path& bundle) {
  const auto unreadable = [&bundle](const std::string& why) {
    return TlsContextError("cannot read the CA certificate bundle " + bundle.string() + ": " + why);
  };
  // Opened without waiting: a pipe or a device at the bundle's name would
  // otherwise hold the start-up for ever.
  platform::file::OpenError open_error;
  platform::file::InputFile file =
      platform::file::InputFile::open(bundle, platform::file::FinalLink::kFollow, open_error);
  if (!file.is_open()) {
    if (open_error.step == platform::file::OpenStep::kType) throw unreadable("not a regular file");
    throw unreadable(open_error.error.message());
  }
  std::string pem;
  if (const std::error_code read_error = file.read_rest(pem)) throw unreadable(read_error.message());

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw TlsContextError("cannot create a certificate store");
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
  STACK_OF(X509_INFO)* items = in != nullptr ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (items == nullptr) {
    X509_STORE_free(store);
    throw unreadable(openssl_error_text());
  }
  bool added = true;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr && X509_STORE_add_cert(store, item->x509) != 1) added = false;
    if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) != 1) added = false;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  if (!added) {
    X509_STORE_free(store);
    throw unreadable(openssl_error_text());
  }
  ERR_clear_error();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) {
    X509_STORE_free(store);
    throw TlsContextError("the CA certificate bundle " + bundle.string() + " holds no certificate");
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_X509_STRICT);
  return std::shared_ptr<const TlsContext>(new TlsContext(bundle, store));
}

TlsContext::~TlsContext() { X509_STORE_free(store_); }

namespace {

std::shared_ptr<const TlsContext> g_context;

}  // namespace

std::filesystem::path installed_ca_bundle() {
  const std::filesystem::path exe = platform::process::executable_path();
  if (exe.empty()) return core::utf8::to_path(CA_BUNDLE_NAME);
  return exe.parent_path() / CA_BUNDLE_NAME;
}

void set_up_ssl_context(const std::filesystem::path& bundle) {
  std::atomic_store(&g_context, TlsContext::from_bundle(bundle));
}

const TlsContext& SSL_CONTEXT() {
  auto ctx = std::atomic_load(&g_context);
  if (!ctx) throw std::logic_error("the TLS context has not been set up");
  return *ctx;
}

std::string status_error_text(int status, std::string_view reason_phrase) {
  return "HTTP Error " + std::to_string(status) + ": " + std::string(reason_phrase);
}

PutOutcome put(const TlsContext& tls, const PutRequest& request) {
  PutOutcome outcome;
  set_up_curl();
  EasyHandle easy;
  if (easy.h == nullptr) {
    outcome.error = "cannot create an HTTPS client";
    return outcome;
  }
  struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
  } headers;
  const std::string content_type = "Content-Type: " + request.content_type;
  headers.list = curl_slist_append(headers.list, content_type.c_str());
  headers.list = curl_slist_append(headers.list, "Expect:");

  PutTransfer t;
  t.request = &request;
  // An empty body's one (empty) block is taken with the request head.
  t.body_pulled = request.length == 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* h = easy.h;
  set_up_handle(h, tls, request.url, t.head, errbuf);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &pull_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &refuse_answer_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &test_abandon);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  const long timeout = static_cast<long>(request.timeout.count());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);

  const CURLcode rc = curl_easy_perform(h);
  if (t.abandoned) {
    outcome.end = PutOutcome::End::kAbandoned;
    return outcome;
  }
  if (t.source_error) {
    outcome.error = *t.source_error;
    return outcome;
  }
  // Refusing the answer's body is how the transfer ends by design. Any other
  // failure decides over a success status that came before it (the server
  // may not have the body), but not over a whole refusal: a server that
  // refuses early often closes without reading the rest.
  const bool clean_end = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.answer_body_refused);
  const bool refused = t.head.complete() && (t.head.status() < 200 || t.head.status() > 299);
  if (!clean_end && !refused) {
    outcome.error = curl_error_text(rc, errbuf);
    return outcome;
  }
  if (!t.head.complete()) {
    outcome.error = "the server sent no final answer";
    return outcome;
  }
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  outcome.end = PutOutcome::End::kAnswered;
  outcome.status = t.head.status();
  outcome.reason_phrase = t.head.reason_phrase();
  outcome.body_sent_whole = sent >= 0 && static_cast<std::uint64_t>(sent) >= request.length;
  return outcome;
}

// --- download -----------------------------------------------------------

struct Response::Transfer {
  Transfer() : multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi != nullptr && added) curl_multi_remove_handle(multi, easy.h);
    curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // One round of work without waiting; notes the end of the transfer.
  void perform() {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw Error(Error::Kind::kTransport, curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      ended = true;
      result = message->data.result;
    }
  }

  // What the answer has delivered so far: bytes of its heads and of its body.
  // Only these count as progress: a connection busy with a handshake, chunk
  // framing, chunk extensions, trailers or the pieces of one TLS record
  // delivers nothing.
  std::uint64_t delivered() const { return head.bytes() + body_bytes; }

  // Works until `done()` holds or the transfer ends, waiting for the
  // connection in between; fails when nothing is delivered for `idle` and at
  // `deadline`, whatever moves on the connection.
  template <class Done>
  void run_until(const Done& done, std::chrono::duration<double> idle) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_progress = Clock::now();
    std::uint64_t seen = delivered();
    for (;;) {
      perform();
      if (done() || ended) return;
      const Clock::time_point now = Clock::now();
      if (delivered() != seen) {
        seen = delivered();
        last_progress = now;
      }
      if (now >= deadline) throw Error(Error::Kind::kTimeout, "timed out: the deadline passed");
      const std::chrono::duration<double> left =
          std::min<std::chrono::duration<double>>(last_progress + idle - now, deadline - now);
      if (left.count() <= 0) {
        const long long ms = std::llround(std::max(idle.count(), 0.0) * 1000);
        throw Error(Error::Kind::kTimeout, "timed out: nothing received for " + std::to_string(ms) + " ms");
      }
      const double wait_ms = std::min(std::ceil(left.count() * 1000), static_cast<double>(INT_MAX));
      int active = 0;
      const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), &active);
      if (mc != CURLM_OK) throw Error(Error::Kind::kTransport, curl_multi_strerror(mc));
    }
  }

  // Hands body bytes to the read in progress; pauses the transfer when there
  // is none or its room is full. A block larger than the room left is split:
  // its rest waits in `spill` for the next read.
  static size_t take_body(char* data, size_t size, size_t nitems, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    const std::size_t n = size * nitems;
    if (t->room == 0) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t take = std::min(n, t->room);
    std::memcpy(t->out, data, take);
    t->out += take;
    t->room -= take;
    t->taken += take;
    t->body_bytes += n;
    t->spill.assign(data + take, n - take);
    t->spill_at = 0;
    return n;
  }

  // The failure that ended the transfer, if it ended in one.
  std::optional<Error> failure() const {
    if (!ended || result == CURLE_OK) return std::nullopt;
    return Error(result == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kTransport,
                 curl_error_text(result, errbuf));
  }

  CURLM* multi;
  EasyHandle easy;
  bool added = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeadReader head;
  bool ended = false;
  CURLcode result = CURLE_OK;
  std::chrono::duration<double> receive_timeout{0};
  // Ends every wait of the response, from the connection to the body's last read.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::uint64_t body_bytes = 0;  // body bytes handed over by libcurl, the spilled ones included
  std::optional<Error> error;  // the failure every later read repeats

  // The read in progress: where its bytes go and how many more fit.
  char* out = nullptr;
  std::size_t room = 0;
  std::size_t taken = 0;
  bool paused = false;
  std::string spill;
  std::size_t spill_at = 0;
};

namespace {

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a redirect's Location names, resolved against the URL it came
// from, and its scheme.
struct Target {
  std::string url;
  std::string scheme;
};

std::optional<Target> resolve(const std::string& from, const std::string& location) {
  struct Url {
    Url() : u(curl_url()) {}
    ~Url() { curl_url_cleanup(u); }
    CURLU* u;
  } url;
  if (url.u == nullptr || curl_url_set(url.u, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  char* scheme = nullptr;
  std::optional<Target> out;
  if (curl_url_get(url.u, CURLUPART_URL, &text, 0) == CURLUE_OK &&
      curl_url_get(url.u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    out = Target{text, scheme};
  curl_free(text);
  curl_free(scheme);
  return out;
}

std::optional<std::string> header_of(CURL* h, std::string_view name) {
  curl_header* found = nullptr;
  const std::string key(name);
  if (curl_easy_header(h, key.c_str(), 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
  std::string_view value(found->value);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Response Response::open(const TlsContext& tls, const std::string& url, const std::string& user_agent,
                        std::chrono::duration<double> timeout, std::chrono::steady_clock::time_point deadline) {
  set_up_curl();
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto t = std::make_unique<Transfer>();
    if (t->multi == nullptr || t->easy.h == nullptr)
      throw Error(Error::Kind::kTransport, "cannot create an HTTPS client");
    CURL* h = t->easy.h;
    set_up_handle(h, tls, current, t->head, t->errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::take_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    if (curl_multi_add_handle(t->multi, h) != CURLM_OK)
      throw Error(Error::Kind::kTransport, "cannot create an HTTPS client");
    t->added = true;
    t->receive_timeout = timeout;
    t->deadline = deadline;

    // The first byte of the body finds no read in progress and pauses the
    // transfer, so the head is in when this returns.
    t->run_until([&t] { return t->head.complete(); }, timeout);
    if (!t->head.complete()) {
      if (auto failure = t->failure()) throw *failure;
      throw Error(Error::Kind::kTransport, "the server sent no final answer");
    }
    const int status = t->head.status();
    if (is_followed_redirect(status)) {
      if (const auto location = header_of(h, "Location")) {
        if (redirects == MAX_REDIRECTS)
          throw Error(Error::Kind::kTransport, "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
        const auto target = resolve(current, *location);
        if (!target) throw Error(Error::Kind::kTransport, "the server redirected to an unusable address: " + *location);
        if (target->scheme != "https")
          throw Error(Error::Kind::kTransport, "refused to follow a redirect to " + target->url + ": only https addresses are followed");
        current = target->url;
        continue;
      }
    }
    if (status < 200 || status > 299)
      throw Error(Error::Kind::kStatus, status_error_text(status, t->head.reason_phrase()), status);
    return Response(std::move(t));
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  return header_of(transfer_->easy.h, name);
}

void Response::set_receive_timeout(std::chrono::duration<double> timeout) { transfer_->receive_timeout = timeout; }

std::size_t Response::read(char* out, std::size_t max) {
  Transfer& t = *transfer_;
  std::size_t n = std::min(max, t.spill.size() - t.spill_at);
  std::memcpy(out, t.spill.data() + t.spill_at, n);
  t.spill_at += n;
  if (n == max) return n;
  if (t.error) {
    if (n > 0) return n;
    throw *t.error;
  }

  t.out = out + n;
  t.room = max - n;
  t.taken = 0;
  struct EndOfRead {
    Transfer& t;
    ~EndOfRead() {
      t.out = nullptr;
      t.room = 0;
    }
  } end_of_read{t};
  try {
    if (t.paused) {
      t.paused = false;
      // A block held back by the pause arrives here, from inside this call.
      const CURLcode rc = curl_easy_pause(t.easy.h, CURLPAUSE_CONT);
      if (rc != CURLE_OK) throw Error(Error::Kind::kTransport, curl_error_text(rc, t.errbuf));
    }
    if (n == 0 && t.taken == 0) t.run_until([&t] { return t.taken > 0; }, t.receive_timeout);
    // Take what has arrived meanwhile, without waiting for more.
    if (t.room > 0 && !t.ended) t.perform();
    if (auto failure = t.failure()) throw *failure;
  } catch (const Error& e) {
    t.error = e;
    if (n + t.taken > 0) return n + t.taken;
    throw;
  }
  return n + t.taken;
}

}  // namespace core::https_client
