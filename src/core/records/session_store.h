// The session vault: the page's signed-in session kept across restarts as exactly
// one entry of the operating system's credential vault, never in a file.
//
// The entry: service name SERVICE (a build setting, KORVO_VAULT_SERVICE), user name
// ACCOUNT ("session"), secret the session as one line of JSON
// (core::record_files::to_line, pure ASCII). Only stores of the kinds in
// internal::SECURE_BACKENDS are used, chosen anew by every operation and called directly,
// never through a chain that could fall back to another store; when the machine
// offers none, nothing is stored and nothing is read.
//
// Earlier releases kept the session in the file "session.json" in the data folder.
// `load_session` moves such a file into the vault once (a symbolic link there is
// removed without its target being read); every operation removes the file.
//
// A vault that does not answer (a session bus that takes the connection but
// never answers) costs each operation at most VAULT_ANSWER_WAIT: the vault work
// runs on a thread of its own, and an operation that has waited that long goes
// on as with an unreachable vault (`load_session` gives nothing, a save or clear
// is not confirmed) and logs "credential vault did not answer within 3 s; ...".
// Vault calls run one at a time in the order they were asked for; a save or
// clear whose caller went on is still carried out once the vault answers,
// unless a later save or clear replaces it first, so that the vault ends with
// the latest request.
//
// Thread-safety: calls may come from any thread at once; their vault work is
// serialised on the vault's thread in the order the calls were made. No other
// lock and no state besides the facility.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json_text.h"
#include "platform/credentials/credentials.h"

namespace core::session_store {

using Json = core::json_text::Json;

// The vault service name, fixed at build time; stored sessions are found under it,
// so it stays the same from release to release.
extern const std::string_view SERVICE;

inline constexpr std::string_view ACCOUNT = "session";

// The longest an operation waits for the vault.
inline constexpr std::chrono::seconds VAULT_ANSWER_WAIT{3};

// The tag of this module's lines in the diagnostic log.
inline constexpr std::string_view LOG_TAG = "[session_store] ";

namespace internal {
inline constexpr std::array<platform::credentials::StoreKind, 5> SECURE_BACKENDS = {
    platform::credentials::StoreKind::kWindowsCredentialManager,
    platform::credentials::StoreKind::kSecretServiceLibsecret,
    platform::credentials::StoreKind::kKWallet,
    platform::credentials::StoreKind::kMacKeychain,
    platform::credentials::StoreKind::kSecretServiceDbus,
};
}  // namespace internal

// The stored session (a JSON object), or nothing when none is stored, it cannot be
// read or is not an object, or no acceptable vault is available or answers in
// time. Migrates a legacy file when the vault holds nothing. Throws only what
// core::paths::data_dir throws (before it asks the vault anything).
std::optional<Json> load_session();

// Stores `session` as the entry's secret, replacing what was there. A session that
// cannot be stored is dropped without notice. Removes a legacy file. Throws only
// what core::paths::data_dir throws (before it asks the vault anything).
void save_session(const Json& session);

// Removes the entry (when there is none, nothing happens) and a legacy file.
// Throws only what core::paths::data_dir throws (before it asks the vault
// anything).
void clear_session();

// Where the stores come from: platform::credentials::system_facility() unless set
// otherwise (another platform's layer, or a test's). Safe to call at any time. An
// operation keeps the facility in force when it was called, also for vault work
// that runs after its caller went on (or after the process began to end).
void use_facility(std::shared_ptr<platform::credentials::Facility> facility);

namespace internal {

// The store to use now: the facility's store, or the first member of its chain,
// whose kind is in internal::SECURE_BACKENDS; nothing when there is none or asking fails.
std::shared_ptr<platform::credentials::Store> _secure_backend();

// `_secure_backend`'s choice among `current` and, for a chain, its members.
std::shared_ptr<platform::credentials::Store> choose_secure(
    const std::shared_ptr<platform::credentials::Store>& current);

// The JSON object that `raw` holds; nothing for any other JSON value or non-JSON.
std::optional<Json> _decode(std::string_view raw);

// The legacy file: the data folder joined with "session.json". Creates nothing.
std::filesystem::path _legacy_path();

// Removes the legacy file, or the link itself when it is a link. A missing file and
// input/output errors are ignored.
void _delete_legacy();

}  // namespace internal
}  // namespace core::session_store
