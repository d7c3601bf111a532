// The program's HTTPS client over libcurl: the program's one TLS context
// (SSL_CONTEXT), which trusts only the CA bundle installed with the program, and
// the two kinds of request the program makes:
//   - put(): one PUT whose body is pulled block by block from a source, with a
//     test before every block that can abandon it (the uploads);
//   - Response: one GET whose body the caller pulls in reads of the size it
//     chooses, each bounded by a receive time-out that may change between reads
//     and all of them by one total deadline (the updater's manifest, signature
//     and artifact).
// Only https is spoken, for requests and for redirects alike, over HTTP/1.1; the
// URL's path goes out as given ("." and ".." segments included, since a signed
// URL's signature covers them). libcurl's process-wide set-up is made once, by
// the first request.
//
// Thread-safety: a TlsContext is immutable once made and may serve any number
// of requests on any threads at once. `set_up_ssl_context` runs once during
// start-up, before any other thread uses SSL_CONTEXT(). put() may run on many
// threads at once. A Response is used by one thread at a time (it may move to
// another thread between calls).
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core::https_client {

class TlsContext;
namespace internal {
struct TlsAccess;
}  // namespace internal

class TlsContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A TLS client context that trusts only the certificates of one PEM bundle:
// server certificate required and verified, host name checked, strict checks,
// and a bundle certificate ends a chain even when it is an intermediate. The
// operating system's trust store is never consulted, whatever libcurl was
// built to trust and whatever the environment's SSL_CERT_FILE / SSL_CERT_DIR say.
class TlsContext {
 public:
  // The bundle is opened without waiting and read whole (a link at its name is
  // followed). Throws TlsContextError when it cannot be read, is anything but a
  // regular file (a pipe, a device, a folder), or holds no certificate.
  static std::shared_ptr<const TlsContext> from_bundle(const std::filesystem::path& bundle);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  friend struct internal::TlsAccess;
  TlsContext(std::filesystem::path bundle, X509_STORE* store) : bundle_(std::move(bundle)), store_(store) {}

  std::filesystem::path bundle_;
  X509_STORE* store_;
};

// The file name of the CA bundle installed beside the executable.
inline constexpr std::string_view CA_BUNDLE_NAME = "cacert.pem";

// The CA bundle of this installation: CA_BUNDLE_NAME beside the running executable.
std::filesystem::path installed_ca_bundle();

// Builds the program's one context from `bundle` (module set-up at start-up).
// Throws TlsContextError as TlsContext::from_bundle does.
void set_up_ssl_context(const std::filesystem::path& bundle = installed_ca_bundle());

// The program's one TLS client context, the one that set_up_ssl_context made
// (computed once, then shared read-only by the uploads and the updater). Throws
// std::logic_error before set-up.
const TlsContext& SSL_CONTEXT();

// A request that failed. what() is the text a person reads: libcurl's own text
// for a transport failure (it names the cause: name resolution, connection,
// TLS, certificate, a broken connection), ours for a refused redirect and a
// time-out, and "HTTP Error <status>: <reason phrase>" for a final status
// outside 200-299.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    kTransport,  // the connection, TLS, the server's answer was unusable, a redirect was refused
    kTimeout,    // nothing was delivered for the time-out, or the deadline passed
    kStatus,     // the final answer's status is outside 200-299
  };
  Error(Kind kind, const std::string& what, int status = 0) : std::runtime_error(what), kind_(kind), status_(status) {}
  Kind kind() const noexcept { return kind_; }
  // The final answer's status for kStatus; 0 otherwise.
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int status_;
};

// "HTTP Error " + status + ": " + reason phrase (the phrase as UTF-8).
std::string status_error_text(int status, std::string_view reason_phrase);

// ---------------------------------------------------------------------------
// Upload

// Supplies a PUT's body: writes at most `room` bytes (never 0) to `out` and
// answers how many, more than 0 until the declared length has been given. An
// exception ends the request; put() then answers kFailed with its message.
using BodySource = std::function<std::size_t(char* out, std::size_t room)>;

struct PutRequest {
  std::string url;               // https only; used as given
  std::string content_type;      // the "Content-Type" header
  std::uint64_t length = 0;      // the "Content-Length" header; the body is never chunked
  BodySource body;               // called with room of at most `block_bytes`
  std::size_t block_bytes = 8192;
  // Tested before every block is pulled and, until the last block has been
  // pulled, at least once a second while the transfer runs (also when the
  // network stalls with the send buffer full); true drops the connection.
  // Once the last block has been pulled, the request runs on to its answer.
  // May be empty: never abandoned.
  std::function<bool()> abandon;
  // Bounds connecting, and any stretch in which no byte moves either way.
  std::chrono::seconds timeout{1200};
};

struct PutOutcome {
  enum class End {
    // The final answer's head arrived whole, and either the transfer ended
    // without a failure or the status is outside 200-299 (a refusal stands
    // even when the connection broke after it).
    kAnswered,
    kAbandoned,  // `abandon` answered true: the connection was dropped
    // The transfer ended in a failure (`error`), also after a 2xx status:
    // the server may not have the body.
    kFailed,
  };
  End end = End::kFailed;
  int status = 0;             // kAnswered: the final answer's status
  std::string reason_phrase;  // kAnswered: its reason phrase as UTF-8, surrounding white space removed
  bool body_sent_whole = false;  // kAnswered: every byte of the body went out before the answer ended the transfer
  std::string error;             // kFailed: the failure's own text
};

// Sends one PUT: the headers "Content-Type" and "Content-Length" and no
// "Expect"; redirects are not followed (a 3xx is an answer like any other);
// interim 1xx answers and a proxy's answer to its tunnel request are skipped.
// The answer's body is never read: its first byte ends the transfer. Blocks
// until the request has ended; never throws.
PutOutcome put(const TlsContext& tls, const PutRequest& request);

// ---------------------------------------------------------------------------
// Download

// Redirects followed by one Response::open at most.
inline constexpr int MAX_REDIRECTS = 10;

// The response to one GET, open until the object goes away (which closes the
// connection, whether the body was read or not). Move-only.
class Response {
 public:
  // Sends a GET for `url` (https only) with the "User-Agent" header
  // `user_agent` and no other header of the program's own, and waits for the
  // final answer's head. Redirects (301, 302, 303, 307, 308 with a Location)
  // are followed, at most MAX_REDIRECTS of them, to https addresses only: a
  // redirect to any other scheme fails, naming the address. `timeout` bounds
  // the time from the request's start (and from each later line of a head) to
  // the next line of the head: connecting, the handshake and bytes that are no
  // head (the pieces of a TLS record) do not start the clock again. It is also
  // the receive time-out of the body's reads until changed. A time-out of zero
  // or less waits not at all. `deadline` (monotonic clock) ends every wait of
  // this response, those of open() and of every later read(), however much
  // moves on the connection, so that a server that trickles its handshake, its
  // head or its body's framing cannot stretch a caller's total budget.
  // Throws Error: kStatus for a final status outside 200-299, kTimeout (also at
  // the deadline), kTransport for everything else.
  static Response open(const TlsContext& tls, const std::string& url, const std::string& user_agent,
                       std::chrono::duration<double> timeout,
                       std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The first value of header `name` (any letter case) in the final answer's
  // head, surrounding white space removed; nothing when it is absent.
  std::optional<std::string> header(std::string_view name) const;

  // The longest wait for the next bytes of the body in each later read().
  void set_receive_timeout(std::chrono::duration<double> timeout);

  // Reads at most `max` bytes of the body into `out`: waits up to the receive
  // time-out, and never past the deadline given to open(), for the first of
  // them (only body bytes end the wait: chunk framing and extensions, trailers
  // and the pieces of a TLS record do not), then takes what has arrived by then
  // without waiting further. Answers the count, 0 only at the end of the body
  // (or for `max` 0). No read hands out more than it asked for; bytes that arrived
  // beyond that (at most one of libcurl's 16 KiB blocks, besides what the
  // system's socket buffers hold) wait for the next read.
  // Throws Error (kTimeout, kTransport: a broken connection, a body shorter than
  // its Content-Length); after an error, every later read throws it again.
  std::size_t read(char* out, std::size_t max);

 private:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace core::https_client
