// The updater: the signed update channel, its replay guard and the bounded
// download of an artifact it offers.
//
// Once per launch `check` asks the channel of this build's environment whether
// another build is published for this platform. It fetches the manifest
// ("dovrel-manifest.json") and its detached Ed25519 signature (".sig", 88
// characters of standard Base64) under one 2.0 s budget and hard size limits,
// verifies the signature over the bytes exactly as received before reading
// anything out of them, passes the manifest's `sequence` through the replay
// guard, and only then looks at this platform's entry. `download` streams the
// artifact such an offer names into the "updates" folder of the data folder,
// proves its size and SHA-256 in the same pass, and gives it its final name only
// when both hold. A check or download that fails leaves the installed build as
// it is.
//
// Every request goes through the program's one TLS context
// (core::https_client::SSL_CONTEXT) and follows redirects to https
// addresses only.
//
// The replay guard's file, "update_state.json" in the data folder, byte for byte:
//   {"dev": 3, "prod": 12}
// one line without a line end after it, keys sorted, ", " between entries and
// ": " after keys, pure ASCII. Each key is a build environment ("dev", "stage",
// "prod"), each value the highest manifest sequence accepted for it (an integer
// of at least 1). The file is written 0600 through its temporary file
// ".update_state.json.tmp" and an atomic rename; a file with any other key or
// value reads as empty, as a whole.
//
// Everything the updater writes to the diagnostic log goes through _log, which
// masks secret values first and tags the line "[updater] ".
//
// The code lives in src/core/updater/, one file per job: the channel check
// (channel.cpp, with the built-in key alone in channel_key.cpp), the replay
// guard (state.cpp), the download (download.cpp), the log writer (log.cpp),
// applying an update (declared with UpdateError in
// apply.h; apply.cpp, with the macOS and Linux roads in apply_unix.cpp and the
// Windows road in apply_win.cpp), the last-update record (applied.cpp) and the
// start-up run with its progress window (run.cpp).
//
// Thread-safety: `check` and the replay guard run on one thread at a time (the
// main thread during start-up, once per launch); they share the state file and
// take no lock. `download` runs on one thread at a time (the update worker) and
// is the only writer of the "updates" folder. `_log`, `platform_key`,
// `manifest_key` and `_base_url` may be called from any thread.
// `run_if_needed` runs once per launch on the main thread (its worker on a
// thread of the web-view host); `apply` runs on its caller's thread and never
// returns when it succeeds. The record functions take no lock: the main thread
// and the worker use them one after the other, never at once. `swap_script`,
// `shell_quote`, `validate_artifact`, `install_root` and `mac_app_bundle` may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/net/https_client.h"
#include "base/json_text.h"
#include "core/updater/apply.h"
#include "platform/os.h"
#include "platform/webview/webview.h"

namespace core::updater {

using core::json_text::Json;

// ---------------------------------------------------------------------------
// Update channel check

// The manifest's name below the channel's base URL; the signature lies beside
// it under the same name followed by ".sig".
inline constexpr std::string_view MANIFEST_NAME = "dovrel-manifest.json";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 1024;
// The largest artifact an entry may announce, inclusive: 2^31, not 2^31 - 1.
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 2147483648;
// One budget for the manifest and the signature together, and the idle time-out
// of every network operation of the check.
inline constexpr std::chrono::duration<double> CHECK_TIMEOUT{2.0};

namespace internal {
// The most bytes one read of the bounded fetch asks for.
inline constexpr std::size_t FETCH_CHUNK = 65536;
}  // namespace internal

// The environment variable whose value, when set and not empty, replaces the
// base URL of every build environment (as given: nothing is trimmed).
inline constexpr std::string_view UPDATE_URL_VARIABLE = "DOVREL_UPDATE_URL";

// The channel's HTTPS base URL of each build environment ("dev", "stage",
// "prod"), without a trailing "/". A build setting (CMake cache variables
// KORVO_UPDATE_BASE_URL_DEV, KORVO_UPDATE_BASE_URL_STAGE and
// KORVO_UPDATE_BASE_URL_PROD).
extern const std::map<std::string, std::string, std::less<>> UPDATE_BASE_URLS;

// The channel's Ed25519 public key, 32 bytes. A build setting (CMake cache
// variable KORVO_MANIFEST_PUBKEY: 44 characters of standard Base64), decoded
// once on first use. Throws UpdateError when the built-in text is not strict
// Base64 of 32 bytes (configuration refuses such a value, so only a build
// made around it can get there).
// Named as the constant it is; a function so that it is computed once, at the first call.
const std::string& MANIFEST_PUBKEY();

// A build another than the running one, as the verified manifest announces it.
struct UpdateOffer {
  std::string version;  // the entry's version text
  std::string url;      // base URL, "/", the entry's file (no escaping)
  std::string sha256;   // the entry's SHA-256 as hexadecimal text, as written
  std::int64_t size = 0;  // the artifact's exact length, 1 to MAX_ARTIFACT_BYTES

  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Asks this build environment's channel for a build other than `version` (the
// running one) for this platform. Answers an offer only when the verified
// manifest has a valid entry for this platform whose version differs from
// `version` (no ordering: a lower version is offered too); nothing when the
// signature cannot be fetched, decoded or verified, when the replay guard
// refuses the sequence, when there is no entry, when its size is invalid (these
// log why, except the missing entry) or when the versions are equal.
// Throws (the caller logs it and launches the installed build):
//   - std::invalid_argument from core::env::current_env, before any request;
//   - for the manifest: UpdateError at the deadline or the size limit, and
//     https_client::Error for transport failures and statuses outside 200-299;
//   - UpdateError for a verified manifest that is not UTF-8 or whose top level
//     is not an object, core::json_text::ParseError when it is not JSON (a
//     byte-order mark and escapes of lone surrogates included);
//   - UpdateError for a `platforms` or entry that is neither empty nor an
//     object, and for an entry whose `version`, `file` or `sha256` is missing
//     or not a text;
//   - std::filesystem::filesystem_error when the replay guard's file cannot be
//     written.
// The machine's TLS context must be set up (core::https_client::set_up_ssl_context).
std::optional<UpdateOffer> check(std::string_view version);

// "mac" on macOS, "win" on Windows, "linux" on any other system.
std::string platform_key();
std::string platform_key(platform::OsFamily os);

// This machine's key in the manifest's `platforms`: "mac-" and the machine
// type on macOS ("mac-arm64", "mac-x86_64"), "win64" on Windows whatever the
// processor, "linux" elsewhere.
std::string manifest_key();
std::string manifest_key(platform::OsFamily os, std::string_view machine);

// The channel's base URL: DOVREL_UPDATE_URL when set and not empty (as given, a
// trailing "/" included), else UPDATE_BASE_URLS' entry for `environment`, or
// for core::env::current_env() when `environment` is empty or not given.
// Throws std::invalid_argument for an environment the table lacks, and what
// current_env throws.
std::string _base_url(std::string_view environment = {});

// The whole body of one HTTPS GET of `url` with the "User-Agent" header `ua`,
// bounded in time and size: every connect and read waits at most `idle_timeout`
// and never past `deadline` (monotonic clock), and reads ask for at most
// FETCH_CHUNK bytes and never more than byte_limit + 1 in all, so at most
// byte_limit + 1 bytes are ever taken from the connection. Throws UpdateError
// "update fetch exceeded its total deadline" (the deadline passed before
// connecting, while connecting or waiting for the head however much moved on
// the connection, before a read, or during one, even one that brought the last
// bytes) and "update fetch exceeded its <byte_limit>-byte limit"; transport
// failures and statuses outside 200-299 come as https_client::Error unchanged.
// The connection is closed on every way out.
std::string _fetch_limited(const std::string& url, const std::string& ua, std::size_t byte_limit,
                           std::chrono::steady_clock::time_point deadline,
                           std::chrono::duration<double> idle_timeout);

// Sets the receive time-out of the connection under `response`: the next read
// waits at most `timeout` for data.
void _set_response_timeout(https_client::Response& response, std::chrono::duration<double> timeout);

// The updater's diagnostic line: `msg` redacted, printed to standard output
// after the tag "[updater] " and appended to the diagnostic log as one stamped
// line. Never fails because of the log file.
void _log(std::string_view msg);

namespace internal {

// `check` with another channel key in place of MANIFEST_PUBKEY (tests sign with
// a key of their own).
std::optional<UpdateOffer> check(std::string_view version, std::string_view public_key);

// `text` decoded as strict standard Base64: only the alphabet A-Z a-z 0-9 + /,
// a length that is a multiple of 4, and "=" padding only where the last group
// needs it (one or two at the very end). Anything else (a line break or blank
// inside, the URL-safe alphabet, missing, misplaced or surplus padding, data
// after the padding) throws std::invalid_argument naming what is wrong. Empty
// text decodes to no bytes.
std::string decode_base64_strict(std::string_view text);

}  // namespace internal

// ---------------------------------------------------------------------------
// Update state and replay guard

// The highest manifest sequence accepted per build environment.
using UpdateState = std::map<std::string, std::int64_t, std::less<>>;

inline constexpr std::string_view UPDATE_STATE_NAME = "update_state.json";

// The data folder's "update_state.json". Creates nothing.
std::filesystem::path _update_state_path();

// The state as the file holds it; the empty state when the file is missing or
// unreadable, is not JSON, is not an object, or holds one entry whose key is not
// a build environment or whose value is not an integer of at least 1 (a boolean,
// 2.5 and values beyond the signed 64-bit range count as invalid). Never throws.
UpdateState _load_update_state();

// Writes `state` in the file's one-line form: data folder created with missing
// parents, the temporary file ".update_state.json.tmp" written, set to 0600,
// and renamed over the file. On every failure the temporary file is gone and an
// earlier file is unchanged. Throws std::filesystem::filesystem_error.
void _write_update_state(const UpdateState& state);

// Whether a manifest whose `sequence` is `sequence` (nothing when the manifest
// has none) may be used for `environment`. Refuses, logging why, a sequence
// that is not an integer of at least 1 (without reading the file) and one below
// the stored value for the environment; stores a higher or first value (the
// state as loaded plus this one entry); accepts an equal one without writing.
// Throws what _write_update_state throws: the manifest is then neither accepted
// nor refused.
bool _accept_manifest_sequence(std::string_view environment, const std::optional<Json>& sequence);

// ---------------------------------------------------------------------------
// Artifact download

// Total deadline of one download, counted from before the connection is opened.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{14400};
// Time-out of the connection and of every single read.
inline constexpr std::chrono::duration<double> DOWNLOAD_IDLE_TIMEOUT{60.0};
// The folder of the data folder that holds artifacts and the ".part" file.
inline constexpr std::string_view UPDATES_DIR_NAME = "updates";

namespace internal {
// The most bytes one read of the download asks for.
inline constexpr std::size_t CHUNK = 1048576;
}  // namespace internal

// Called after every block has been written and hashed, on the downloading
// thread, with the bytes so far and the signed size. An exception aborts the
// download like any other failure.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

// Downloads the artifact at `url` into the data folder's "updates" folder and
// answers its path. The file is named by the URL cut at its first "?" and taken
// after its last "/", as it stands (no percent-decoding); it is written as that
// name plus ".part" (created 0600, truncated, never opened through a link) and
// renamed over the final name only after its length equals `size` and its
// SHA-256 equals `sha256` (either letter case). `on_progress` gets (done, size)
// after every block. Logs "downloaded <name> (<n> bytes, hash verified)".
// Throws UpdateError for a URL whose name is empty, ".", "..", or not one plain
// file name, and for a size outside 1..MAX_ARTIFACT_BYTES (both before any
// request), a Content-Length other than `size`, a body longer or shorter than
// `size`, a digest that differs, and the 4-hour deadline; the HTTPS client's
// Error for transport failures, error statuses and 60 s without data; the file
// system's error otherwise. After any failure past the size check no ".part"
// file is left and an earlier artifact of the same name is unchanged.
std::filesystem::path download(const std::string& url, std::string_view sha256, std::int64_t size,
                               const ProgressCallback& on_progress = {});

namespace internal {

// The time limits of one download.
struct DownloadLimits {
  std::chrono::duration<double> total = DOWNLOAD_TIMEOUT;
  std::chrono::duration<double> idle = DOWNLOAD_IDLE_TIMEOUT;
};

// `download` with other time limits (tests keep them short).
std::filesystem::path download(const std::string& url, std::string_view sha256, std::int64_t size,
                               const ProgressCallback& on_progress, const DownloadLimits& limits);

}  // namespace internal

// ---------------------------------------------------------------------------
// Start-up update run and progress window
//
// `run_if_needed` decides once per launch, before the main window exists,
// whether an update is to be installed. When none is, it returns having
// created nothing. When one is, it takes the GUI loop over: a small progress
// window and the main window (hidden) open, a worker downloads and applies the
// update, and the process ends there: from the worker once the new build has
// been handed over, or with status 0 when the last window closes after a
// failed update, whose main window is shown so the session goes on in the
// installed build. Failures are logged, never shown.
//
// "last_update.json" in the data folder records the update last handed over,
// one line without a line end:
//   {"sha256": "<offer's hash as given>", "version": "<offered>", "from": "<running>"}
// (ASCII with \u escapes). The next launch of the new build finds its own
// version there and deletes it; a launch that still runs the `from` build while
// the same hash is offered refuses it (the loop guard), so a published artifact
// that does not hold the version its manifest claims is not applied again and
// again.

// The main-window factory of start-up: creates the main window, hidden when
// asked, and returns it. Errors reach run_if_needed's caller.
using MainWindowFactory = std::function<std::shared_ptr<platform::webview::Window>(bool hidden)>;

// The start-up update run (above). Returns when no update is to be installed:
// this installation cannot replace itself, the check failed, nothing or the
// running version is offered, or the loop guard refuses. Otherwise never
// returns. `on_abort` is called at most once, with hidden true. `icon` goes to
// the host's start call. Errors of the web-view host while the windows are
// created or the loop starts reach the caller.
void run_if_needed(std::string_view version, const MainWindowFactory& on_abort,
                   const std::optional<std::filesystem::path>& icon = std::nullopt);

// Why this installation cannot replace itself, or nothing when it can: the
// message of install_root's UpdateError; "running from the disk image at
// <parent> — drag KORVO Desktop into Applications to enable updates" for a root
// under "/Volumes/"; "<parent> is not writable" otherwise, where <parent> is
// the folder holding the installation root. Never throws.
std::optional<std::string> cannot_update_reason();

// What "last_update.json" holds; each key absent when the file lacks it or
// holds no text there.
struct AppliedUpdateRecord {
  std::optional<std::string> sha256;
  std::optional<std::string> version;
  std::optional<std::string> from;
};

// The data folder's "last_update.json". Creates nothing.
std::filesystem::path _last_applied_path();

// Writes the record of `update` handed over by `running_version`: the data
// folder is created when missing (not its parents) and the file rewritten in
// place. Never throws: an update goes on without a record.
void _record_applied(const UpdateOffer& update, std::string_view running_version);

// The record; empty when the file is missing, unreadable, not JSON or not an
// object. Never throws.
AppliedUpdateRecord _last_applied();

// Deletes the record; a missing file is fine. Never throws.
void _forget_applied();

// Shows done / total (integer percent; 0 when total is 0) in the progress
// window through its page's setProgress. Never throws: a window that is gone or
// a page that is not ready within the host's wait is ignored.
void _report(platform::webview::Window& window, std::int64_t done, std::int64_t total);

namespace internal {

// The progress window's page: a title line, a bar and a status text;
// setProgress(p) sets the bar to p percent and the status to "p%", as text.
extern const std::string_view PROGRESS_HTML;

// What the run uses of the outside world, so that tests can point it at their
// own channel and installation.
struct RunHost {
  std::function<std::optional<UpdateOffer>(std::string_view version)> check;
  std::function<std::filesystem::path(const UpdateOffer& offer, const ProgressCallback& progress)> download;
  ApplyHost apply_host;
};

// This machine's: check, download and current_apply_host.
RunHost current_run_host();

// run_if_needed on `host`.
void run_if_needed(std::string_view version, const MainWindowFactory& on_abort,
                   const std::optional<std::filesystem::path>& icon, const RunHost& host);

// cannot_update_reason on `host`.
std::optional<std::string> cannot_update_reason(const ApplyHost& host);

}  // namespace internal

}  // namespace core::updater
