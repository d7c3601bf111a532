// Module set-up: the one call that start-up makes before anything else runs, and
// the test that the script bridge makes before it serves a call.
//
// `set_up_modules` prepares, in this order:
//   1. the TLS client context of uploads and the updater, from the installed CA
//      bundle and from nothing else (core::https_client::set_up_ssl_context);
//   2. the telemetry schema (core::storage::sei::register_schema);
//   3. the staging folder's path, the data folder joined with "upload_staging"
//      (core::storage::footage::STAGING_DIR; the folder itself is not created);
//   4. the event log's path (core::event_log::set_up);
//   5. the redaction and callback patterns, compiled now so that a pattern the
//      regular-expression library refuses ends start-up instead of a later call.
// The callback slots (core::oauth_bridge) and the record stores' locks need no
// step: they exist before main runs.
//
// Thread-safety: every function may be called from any thread. Set-up runs under
// a lock, so concurrent calls do the work once; `modules_ready` never blocks.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "core/net/https_client.h"

namespace core::setup {

// A call that needs the modules came before `set_up_modules` had succeeded.
class ModulesNotSetUp : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Sets every module up (see the top of this file). Idempotent: once it has
// succeeded, later calls return at once and ignore their argument. Throws what a
// step throws (a CA bundle that is missing or unreadable: TlsContextError; no home
// folder: std::runtime_error); start-up then ends with status 1. A failed call
// leaves the modules unready and may be repeated.
void set_up_modules(const std::filesystem::path& ca_bundle = core::https_client::installed_ca_bundle());

// Whether `set_up_modules` has succeeded in this process.
bool modules_ready() noexcept;

// Throws ModulesNotSetUp, naming `what` (the operation that was asked for), unless
// the modules are ready.
void require_modules(std::string_view what);

}  // namespace core::setup
