// One file to one pre-signed URL: a single HTTPS PUT (through core::https_client,
// with its one TLS context), gated by the machine's processor load
// (platform::system::cpu_load_percent) and cancellable before, during the gate
// and per body block.
//
// UploadResult: {"ok": true} or {"ok": false, "reason": <text>}, keys in this order.
//
// Thread-safety: any number of uploads may run at once on their own threads;
// they share only the cancel event (read only) and the TLS context (read only
// after set-up).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/event.h"
#include "core/net/https_client.h"
#include "core/storage/drives.h"

namespace core::storage::s3_upload {

using drives::Json;
using drives::Roots;
using platform::system::System;

inline constexpr double DEFAULT_CPU_LIMIT = 60;
// Body blocks pulled per cancel test.
inline constexpr std::size_t BODY_BLOCK_BYTES = 8192;
// Bound of every network operation (connect, each block sent, the wait for the answer).
inline constexpr std::chrono::seconds NETWORK_TIMEOUT{1200};

inline constexpr std::string_view NOT_A_DRIVE_FILE = "path is not a regular file on an external drive";

// The TLS context type lives with the HTTPS client that uses it.
using https_client::TlsContext;

// Uploads `path` (admitted by `allowed_roots` as a regular file; none allows
// nothing) with one PUT to `presigned_url`, over https_client::SSL_CONTEXT(). Blocks until the upload has ended.
// Only https URLs are used. The answer is {"ok": true} only when the whole file
// went out, the final answer's status is 200-299 and the transfer ended without
// a failure: a connection that breaks after an early "200" is a failure with the
// break's own text. The body is read from the open file as it goes out, so
// memory does not grow with the file; its Content-Length is the size at open,
// and a file that grows or shrinks while it is sent fails the upload with a
// reason that says so (never a body of another length). Throws only when the
// processor load cannot be measured.
Json upload_file(std::string_view path, const std::string& presigned_url, const core::Event& cancel_event,
                 double cpu_limit = DEFAULT_CPU_LIMIT,
                 const std::optional<Roots>& allowed_roots = std::nullopt);
// The same with an explicit TLS context and operating-system facts.
Json upload_file(std::string_view path, const std::string& presigned_url, const core::Event& cancel_event,
                 double cpu_limit, const std::optional<Roots>& allowed_roots, const TlsContext& tls,
                 const System& sys = platform::system::host());

}  // namespace core::storage::s3_upload
