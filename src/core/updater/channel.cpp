// The update channel: its build settings, the platform keys, the bounded fetch
// and the check itself.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <limits>
#include <string>

#include "base/ed25519_verify.h"
#include "core/shell/env.h"
#include "core/net/https_client.h"
#include "base/quote.h"
#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "base/utf8.h"
#include "platform/process/process.h"

#if !defined(KORVO_UPDATE_BASE_URL_DEV) || !defined(KORVO_UPDATE_BASE_URL_STAGE) || \
    !defined(KORVO_UPDATE_BASE_URL_PROD)
#error "the update channel's build settings are missing (src/core/CMakeLists.txt sets them)"
#endif

namespace core::updater {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view DEADLINE_TEXT = "update fetch exceeded its total deadline";

// Blank, tab, line feed, carriage return, vertical tab, form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of the standard Base64 alphabet's character `c`, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The member `key` of the object `object`, or nothing.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null, false, 0, an empty text, an empty array, an empty object: a value that
// announces nothing.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0;
  // nlohmann's empty() counts elements, and a text has none: look at its characters.
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// The text member `key` of a platform entry; missing or not text is an error.
std::string entry_text(const Json& entry, std::string_view key, std::string_view platform) {
  const Json* value = member(entry, key);
  if (value == nullptr)
    throw UpdateError("update manifest entry " + quote::quoted(platform) + " has no " + quote::quoted(key));
  if (!value->is_string())
    throw UpdateError("update manifest entry " + quote::quoted(platform) + " has a " + quote::quoted(key) +
                      " that is not a text");
  return value->get<std::string>();
}

}  // namespace

namespace internal {

std::optional<std::int64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1) return n;
  }
  return std::nullopt;
}

bool is_build_environment(std::string_view name) {
  return std::find(core::env::ENVS.begin(), core::env::ENVS.end(), name) != core::env::ENVS.end();
}

std::string decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    throw std::invalid_argument("Base64 text of " + std::to_string(text.size()) +
                                " characters is not a whole number of 4-character groups");
  // Padding may only close the last group, as "x==" or "xx=" after its data.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int value = base64_value(data[i]);
    if (value < 0) {
      if (data[i] == '=') throw std::invalid_argument("Base64 padding at character " + std::to_string(i) + " before the end");
      throw std::invalid_argument("character " + quote::quoted(data.substr(i, 1)) + " at " + std::to_string(i) +
                                  " is not in the standard Base64 alphabet");
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

}  // namespace internal

const std::map<std::string, std::string, std::less<>> UPDATE_BASE_URLS = {
    {"dev", KORVO_UPDATE_BASE_URL_DEV},
    {"stage", KORVO_UPDATE_BASE_URL_STAGE},
    {"prod", KORVO_UPDATE_BASE_URL_PROD},
};

std::string platform_key(platform::OsFamily os) {
  switch (os) {
    case platform::OsFamily::kMacOS:
      return "mac";
    case platform::OsFamily::kWindows:
      return "win";
    case platform::OsFamily::kLinux:
    case platform::OsFamily::kOther:
      break;
  }
  return "linux";
}

std::string platform_key() { return platform_key(platform::current_os()); }

std::string manifest_key(platform::OsFamily os, std::string_view machine) {
  switch (os) {
    case platform::OsFamily::kMacOS:
      return "mac-" + std::string(machine);
    case platform::OsFamily::kWindows:
      return "win64";
    case platform::OsFamily::kLinux:
    case platform::OsFamily::kOther:
      break;
  }
  return "linux";
}

std::string manifest_key() { return manifest_key(platform::current_os(), platform::process::machine_type()); }

std::string _base_url(std::string_view environment) {
  if (auto replaced = platform::process::env(std::string(UPDATE_URL_VARIABLE)); replaced && !replaced->empty())
    return *replaced;
  const std::string name = environment.empty() ? core::env::current_env() : std::string(environment);
  const auto found = UPDATE_BASE_URLS.find(name);
  if (found == UPDATE_BASE_URLS.end())
    throw std::invalid_argument("no update base URL for the build environment " + quote::quoted(name));
  return found->second;
}

void _set_response_timeout(https_client::Response& response, std::chrono::duration<double> timeout) {
  response.set_receive_timeout(timeout);
}

std::string _fetch_limited(const std::string& url, const std::string& ua, std::size_t byte_limit,
                           Clock::time_point deadline, std::chrono::duration<double> idle_timeout) {
  auto remaining = [deadline] { return Seconds(deadline - Clock::now()); };
  Seconds left = remaining();
  if (left.count() <= 0) throw UpdateError(std::string(DEADLINE_TEXT));
  // Closed when it goes out of scope, on every way out. The deadline also ends
  // the handshake and the head, which a slow server could otherwise stretch.
  auto response = [&] {
    try {
      return https_client::Response::open(https_client::SSL_CONTEXT(), url, ua, std::min(idle_timeout, left),
                                          deadline);
    } catch (const https_client::Error& e) {
      if (e.kind() == https_client::Error::Kind::kTimeout && Clock::now() >= deadline)
        throw UpdateError(std::string(DEADLINE_TEXT));
      throw;
    }
  }();
  std::string body;
  for (;;) {
    left = remaining();
    if (left.count() <= 0) throw UpdateError(std::string(DEADLINE_TEXT));
    _set_response_timeout(response, std::min(idle_timeout, left));
    // Never more than one byte past the limit: enough to show an overrun.
    const std::size_t ask = std::min(internal::FETCH_CHUNK, byte_limit + 1 - body.size());
    const std::size_t held = body.size();
    body.resize(held + ask);
    const std::size_t got = response.read(body.data() + held, ask);
    body.resize(held + got);
    // Also when this read brought the last bytes: a body that trickles in
    // slowly never trips the idle time-out, only this.
    if (Clock::now() > deadline) throw UpdateError(std::string(DEADLINE_TEXT));
    if (got == 0) return body;
    if (body.size() > byte_limit)
      throw UpdateError("update fetch exceeded its " + std::to_string(byte_limit) + "-byte limit");
  }
}

std::optional<UpdateOffer> check(std::string_view version) { return internal::check(version, MANIFEST_PUBKEY()); }

namespace internal {

std::optional<UpdateOffer> check(std::string_view version, std::string_view public_key) {
  const std::string environment = core::env::current_env();
  const std::string base = _base_url(environment);
  const std::string ua = "Dovrel/" + std::string(version) + " (" + platform_key() + "; " +
                         platform::process::machine_type() + ")";
  // One budget for both requests: a slow manifest leaves the signature less.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(CHECK_TIMEOUT);
  const std::string manifest_url = base + "/" + std::string(MANIFEST_NAME);
  const std::string raw = _fetch_limited(manifest_url, ua, MAX_MANIFEST_BYTES, deadline, CHECK_TIMEOUT);

  std::string signature;
  try {
    const std::string text = _fetch_limited(manifest_url + ".sig", ua, MAX_SIGNATURE_BYTES, deadline, CHECK_TIMEOUT);
    signature = decode_base64_strict(strip_ascii_space(text));
  } catch (const std::exception& e) {
    _log("update manifest signature could not be fetched/decoded (" + quote::described_error(e) +
         ") — treating as no update");
    return std::nullopt;
  }
  // The bytes exactly as received are the signed message; nothing of them is
  // read before they are proved.
  if (!ed25519_verify::verify(public_key, raw, signature)) {
    _log("update manifest signature INVALID — refusing (possible tampered/unsigned manifest)");
    return std::nullopt;
  }

  if (!utf8::is_valid(raw)) throw UpdateError("update manifest is not UTF-8 text");
  const Json manifest = json_text::parse(raw);
  if (!manifest.is_object()) throw UpdateError("update manifest is not a JSON object");

  // The guard runs before the entry is looked at: an accepted manifest raises
  // the stored sequence even when it holds nothing for this platform.
  const Json* sequence = member(manifest, "sequence");
  if (!_accept_manifest_sequence(environment, sequence ? std::optional<Json>(*sequence) : std::nullopt))
    return std::nullopt;

  const Json* platforms = member(manifest, "platforms");
  if (platforms == nullptr || is_empty_value(*platforms)) return std::nullopt;
  if (!platforms->is_object()) throw UpdateError("update manifest \"platforms\" is not an object");
  const std::string key = manifest_key();
  const Json* entry = member(*platforms, key);
  if (entry == nullptr || is_empty_value(*entry)) return std::nullopt;
  if (!entry->is_object()) throw UpdateError("update manifest entry " + quote::quoted(key) + " is not an object");

  const Json* size_value = member(*entry, "size");
  const auto size = size_value ? positive_integer(*size_value) : std::nullopt;
  if (!size || *size > MAX_ARTIFACT_BYTES) {
    _log("update manifest artifact size is invalid or exceeds the safety limit");
    return std::nullopt;
  }
  const Json* offered_version = member(*entry, "version");
  if (offered_version != nullptr && offered_version->is_string() && offered_version->get<std::string>() == version)
    return std::nullopt;
  return UpdateOffer{entry_text(*entry, "version", key), base + "/" + entry_text(*entry, "file", key),
                     entry_text(*entry, "sha256", key), *size};
}

}  // namespace internal

}  // namespace core::updater
