// The artifact download: one GET streamed into a ".part" file in the data
// folder's "updates" folder, proved by its length and SHA-256 in the same pass,
// and renamed to its final name only when both hold.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/shell/digest.h"
#include "core/net/https_client.h"
#include "core/shell/paths.h"
#include "base/quote.h"
#include "core/shell/text.h"
#include "core/updater/updater.h"
#include "base/utf8.h"
#include "platform/file/file.h"

namespace core::updater {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view DEADLINE_TEXT = "artifact download exceeded its total deadline";

// The artifact's file name: `url` cut at its first "?", then the text after
// its last "/", exactly as it stands. A name that does not stay one file in the
// "updates" folder (empty, ".", "..", or one the file system reads as a path,
// such as "..\x" on Windows) is refused, and so is a URL that holds a NUL: the
// HTTPS client and the file system would cut the text there, asking for
// another file and writing to another name.
std::string artifact_name(std::string_view url) {
  std::string_view name = url.substr(0, url.find('?'));
  if (url.find('\0') != std::string_view::npos)
    throw UpdateError("artifact URL holds a NUL character: " + quote::quoted(name));
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const fs::path as_path = utf8::to_path(name);
  if (name.empty() || name == "." || name == ".." || as_path.has_root_path() || as_path.filename() != as_path)
    throw UpdateError("artifact URL names no usable file: " + quote::quoted(name));
  return std::string(name);
}

// The decimal integer of a Content-Length value (optional sign, digits), in
// its shortest form; nothing when it is not one. Works on the digits, so a
// value of any length compares exactly.
std::optional<std::string> decimal_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") negative = false;
  return (negative ? "-" : "") + std::string(text);
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, std::error_code error) {
  throw fs::filesystem_error(what, path, error);
}

// Steps from the request to the verified ".part" file; the caller deletes the
// ".part" file on any failure.
void fetch_into(const std::string& url, std::string_view sha256, std::int64_t size, const ProgressCallback& on_progress,
                const internal::DownloadLimits& limits, const fs::path& part) {
  digest::Sha256 digest;
  std::int64_t done = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.total);
  // The deadline also ends the connection, the handshake, the head and every
  // read, however much trickles in without delivering the body.
  std::optional<https_client::Response> response = https_client::Response::open(
      https_client::SSL_CONTEXT(), url, "Dovrel", std::min(limits.idle, limits.total), deadline);

  // A missing or empty header is fine: the length is then proved by reading.
  if (const auto header = response->header("Content-Length"); header && !header->empty()) {
    const auto length = decimal_integer(*header);
    if (!length) throw UpdateError("invalid artifact Content-Length");
    if (*length != std::to_string(size))
      throw UpdateError("artifact Content-Length " + *length + " does not match signed size " + std::to_string(size));
  }

  std::error_code error;
  auto file = platform::file::OutputFile::create(part, platform::file::FinalLink::kRefuse,
                                                 fs::perms::owner_read | fs::perms::owner_write, error);
  if (error) throw_file_error("cannot create the partial artifact file", part, error);

  // One block in memory, whatever the artifact's size.
  const auto block = std::make_unique_for_overwrite<char[]>(internal::CHUNK);
  for (;;) {
    const Seconds remaining = deadline - Clock::now();
    if (remaining.count() <= 0) throw UpdateError(std::string(DEADLINE_TEXT));
    _set_response_timeout(*response, std::min(limits.idle, remaining));
    // One byte more than is still expected lets an over-long body show itself
    // without reading further.
    const auto ask = static_cast<std::size_t>(std::min<std::int64_t>(internal::CHUNK, size - done + 1));
    const std::size_t got = response->read(block.get(), ask);
    // Also when the read brought data: a body that trickles in slowly enough
    // never trips the idle time-out.
    if (Clock::now() > deadline) throw UpdateError(std::string(DEADLINE_TEXT));
    if (got == 0) break;
    done += static_cast<std::int64_t>(got);
    if (done > size) throw UpdateError("artifact exceeded its signed size");
    const std::string_view bytes(block.get(), got);
    if (const auto write_error = file.write(bytes))
      throw_file_error("cannot write the partial artifact file", part, write_error);
    digest.update(bytes);
    if (on_progress) on_progress(done, size);
  }
  if (const auto close_error = file.close()) throw_file_error("cannot write the partial artifact file", part, close_error);
  response.reset();

  if (done != size)
    throw UpdateError("artifact ended at " + std::to_string(done) + " bytes, expected signed size " +
                      std::to_string(size));
  const std::string actual = digest.hex();
  if (actual != text::ascii_lower(sha256))
    throw UpdateError("SHA-256 mismatch: expected " + std::string(sha256) + ", got " + actual);
}

}  // namespace

std::filesystem::path download(const std::string& url, std::string_view sha256, std::int64_t size,
                               const ProgressCallback& on_progress) {
  return internal::download(url, sha256, size, on_progress, internal::DownloadLimits{});
}

namespace internal {

std::filesystem::path download(const std::string& url, std::string_view sha256, std::int64_t size,
                               const ProgressCallback& on_progress, const DownloadLimits& limits) {
  const std::string name = artifact_name(url);
  const fs::path folder = core::paths::data_dir() / UPDATES_DIR_NAME;
  platform::file::create_folders(folder);
  const fs::path final_path = folder / utf8::to_path(name);
  const fs::path part = folder / utf8::to_path(name + ".part");
  if (size < 1 || size > MAX_ARTIFACT_BYTES) throw UpdateError("artifact has an invalid signed size");

  try {
    fetch_into(url, sha256, size, on_progress, limits, part);
    // Replaces an artifact of the same name only now, after every check.
    platform::file::rename(part, final_path);
  } catch (...) {
    // Nothing of the partial file survives a failure, also one an earlier,
    // interrupted run left; the failure itself goes on unchanged.
    platform::file::remove_file(part);
    throw;
  }
  _log("downloaded " + name + " (" + std::to_string(size) + " bytes, hash verified)");
  return final_path;
}

}  // namespace internal

}  // namespace core::updater
