#include "core/storage/s3_upload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "platform/file/file.h"
#include "base/ascii.h"

namespace core::storage::s3_upload {

namespace {

Json ok_result() {
  Json r;
  r["ok"] = true;
  return r;
}

Json failure(std::string_view reason) {
  Json r;
  r["ok"] = false;
  r["reason"] = std::string(reason);
  return r;
}

}  // namespace

namespace {

bool is_https(const std::string& url) { return core::ascii::starts_with_ignoring_case(url, "https://"); }

std::string error_text(const char* what, const std::string& path, std::error_code error) {
  return std::string(what) + " " + path + ": " + error.message();
}

// Opens the admitted file for sending; answers the failure's text or NOT_A_DRIVE_FILE.
std::optional<std::string> open_admitted_file(const std::string& resolved, platform::file::InputFile& file) {
  platform::file::OpenError error;
  file = platform::file::InputFile::open(resolved, platform::file::FinalLink::kRefuse, error);
  if (!file.is_open()) {
    switch (error.step) {
      case platform::file::OpenStep::kOpen:
        if (error.error == std::errc::too_many_symbolic_link_levels) return std::string(NOT_A_DRIVE_FILE);
        return error_text("cannot open", resolved, error.error);
      case platform::file::OpenStep::kStatus:
        return error_text("cannot read the status of", resolved, error.error);
      case platform::file::OpenStep::kType:
        return std::string(NOT_A_DRIVE_FILE);
    }
  }
  // The file opened must be the one admitted: a folder above it swapped for a
  // link since the check would lead elsewhere.
  if (!file.is_at(resolved)) return std::string(NOT_A_DRIVE_FILE);
  return std::nullopt;
}

// The body of an upload, read from the open file as it is sent: READ_AHEAD_BYTES
// at a time, so that memory stays the same whatever the file's size. The
// declared length is the size at open; a file that ends before it or goes on
// after it has changed while it was sent, and the request fails rather than
// send a body that is not the file.
class FileBody {
 public:
  FileBody(platform::file::InputFile& file, const std::string& path)
      : file_(file), path_(path), buffer_(std::make_unique<char[]>(READ_AHEAD_BYTES)) {}

  std::size_t operator()(char* out, std::size_t room) {
    if (begin_ == end_) fill();
    const std::size_t n = std::min(room, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, n);
    begin_ += n;
    sent_ += n;
    // Nothing is pulled after the last block: the file must end here.
    if (sent_ == file_.size() && reads_past(sent_)) changed("grew");
    return n;
  }

 private:
  static constexpr std::size_t READ_AHEAD_BYTES = std::size_t{1} << 20;

  void fill() {
    const std::uint64_t left = file_.size() - read_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, READ_AHEAD_BYTES));
    std::size_t got = 0;
    while (got < want) {
      std::error_code error;
      const std::size_t n = file_.read_at(read_ + got, buffer_.get() + got, want - got, error);
      if (error) throw std::runtime_error(error_text("cannot read", path_, error));
      if (n == 0) changed("shrank");
      got += n;
    }
    read_ += got;
    begin_ = 0;
    end_ = got;
  }

  bool reads_past(std::uint64_t offset) {
    char probe;
    std::error_code error;
    const std::size_t n = file_.read_at(offset, &probe, 1, error);
    if (error) throw std::runtime_error(error_text("cannot read", path_, error));
    return n != 0;
  }

  [[noreturn]] void changed(const char* how) const {
    throw std::runtime_error(path_ + " " + how + " while it was sent: it had " + std::to_string(file_.size()) +
                             " bytes when the upload began");
  }

  platform::file::InputFile& file_;
  const std::string& path_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t read_ = 0;  // bytes read from the file
  std::uint64_t sent_ = 0;  // bytes handed to the request
  std::size_t begin_ = 0, end_ = 0;  // the buffered bytes not handed out yet
};

}  // namespace

Json upload_file(std::string_view path, const std::string& presigned_url, const core::Event& cancel_event,
                 double cpu_limit, const std::optional<Roots>& allowed_roots) {
  return upload_file(path, presigned_url, cancel_event, cpu_limit, allowed_roots, https_client::SSL_CONTEXT());
}

Json upload_file(std::string_view path, const std::string& presigned_url, const core::Event& cancel_event,
                 double cpu_limit, const std::optional<Roots>& allowed_roots, const TlsContext& tls,
                 const System& sys) {
  if (cancel_event.is_set()) return failure("cancelled");
  const auto resolved = drives::safe_external_path(path, allowed_roots.value_or(Roots{}),
                                                   drives::Require::kRegularFile, sys);
  if (!resolved) return failure(NOT_A_DRIVE_FILE);
  // A file must never travel in clear.
  if (!is_https(presigned_url))
    return failure("the upload URL does not use https; the file is sent over https only");

  // The load is at most 100: a limit of 100 or more never waits, so it needs no measurement.
  while (cpu_limit < 100 && platform::system::cpu_load_percent(sys) > cpu_limit) {
    if (cancel_event.is_set()) return failure("cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  platform::file::InputFile file;
  if (auto refused = open_admitted_file(*resolved, file)) return failure(*refused);

  https_client::PutRequest request;
  request.url = presigned_url;
  request.content_type = "application/octet-stream";
  request.length = file.size();
  FileBody body(file, *resolved);
  request.body = [&body](char* out, std::size_t room) { return body(out, room); };
  request.block_bytes = BODY_BLOCK_BYTES;
  request.abandon = [&cancel_event] { return cancel_event.is_set(); };
  request.timeout = NETWORK_TIMEOUT;

  const https_client::PutOutcome outcome = https_client::put(tls, request);
  switch (outcome.end) {
    case https_client::PutOutcome::End::kAbandoned:
      return failure("cancelled");
    case https_client::PutOutcome::End::kFailed:
      return failure(outcome.error);
    case https_client::PutOutcome::End::kAnswered:
      break;
  }
  if (outcome.status < 200 || outcome.status > 299)
    return failure(https_client::status_error_text(outcome.status, outcome.reason_phrase));
  // A server that says yes before it has the whole file has not stored it.
  if (!outcome.body_sent_whole)
    return failure("the server answered " + std::to_string(outcome.status) +
                   " before it had received the whole file");
  return ok_result();
}

}  // namespace core::storage::s3_upload
