// Applying an update: the file's check, where the installation lies, the swap
// script and its detached start, and the hand-over to this system's road.
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/updater/updater.h"
#include "core/shell/paths.h"
#include "platform/process/child.h"
#include "platform/process/process.h"

namespace core::updater {

#ifndef KORVO_WIN_PUBLISHER_EKU
#define KORVO_WIN_PUBLISHER_EKU ""
#endif
const std::string_view WIN_PUBLISHER_EKU = KORVO_WIN_PUBLISHER_EKU;

namespace fs = std::filesystem;

namespace {

struct PlatformRoad {
  std::string_view key;
  std::string_view suffix;
  std::string_view label;
};

constexpr PlatformRoad ROADS[] = {
    {"win", ".exe", "Windows"},
    {"mac", ".dmg", "macOS"},
    {"linux", ".tar.gz", "Linux"},
};

const PlatformRoad& road_for(std::string_view key) {
  for (const auto& road : ROADS) {
    if (road.key == key) return road;
  }
  return ROADS[2];
}

// Absolute with every link of the part that exists resolved; a path that does
// not exist is still made absolute.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canonical = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canonical;
}

bool is_safe_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string swap_script(const fs::path& old_path, const fs::path& new_path, std::string_view relaunch,
                        std::string_view extra_cleanup, std::string_view install_cmd) {
  const std::string old_q = shell_quote(old_path.string());
  const std::string aside_q = shell_quote(old_path.string() + ".korvo-old");
  const std::string new_q = shell_quote(new_path.string());
  // No pause: the script starts only once this process has ended.
  std::string script = "set -e\n";
  // Moved aside rather than removed: until the new installation is in place the
  // old one must still exist somewhere it can be put back from.
  script += "rm -rf " + aside_q + "; mv " + old_q + " " + aside_q + "\n";
  script += "if ";
  script += install_cmd;
  script += " " + new_q + " " + old_q + "; then rm -rf " + aside_q + "; else rm -rf " + old_q + "; mv " +
            aside_q + " " + old_q + "; fi\n";
  script += extra_cleanup;
  script += '\n';
  script += relaunch;
  return script;
}

std::string finish_script(const fs::path& leftovers, const fs::path& program, const fs::path& log) {
  std::string script =
      "say() { umask 077; while IFS= read -r line; do printf '%s  [updater] swap: %s\\n' "
      "\"$(date +%Y-%m-%dT%H:%M:%S)\" \"$line\" >> " +
      shell_quote(log.string()) + "; done; }\n";
  // In the background, outside the new build's children: the new build starts
  // at once, however long the removal takes.
  script += "( rm -rf " + shell_quote(leftovers.string()) + " 2>&1 | say & )\n";
  script += "exec " + shell_quote(program.string());
  return script;
}

void _spawn_detached(const std::string& script) {
  _log("handing off to swap script:\n" + script);
  // The script runs only once this process has ended and let go of everything
  // it held: the pause of its second line alone is a guess, and a relaunched
  // build that still found the single-instance lock taken would end at once as
  // a duplicate launch, leaving the user without a window. The wait descriptor
  // is closed again so that the new build does not inherit it.
  const std::string fd = std::to_string(platform::process::AFTER_EXIT_FD);
  platform::process::start_detached_after_exit(
      {"/bin/sh", "-c", "read -r _ <&" + fd + " || :\nexec " + fd + "<&-\neval \"$1\"", "sh", script});
}

void validate_artifact(const fs::path& artifact) { internal::validate_artifact(artifact, platform_key()); }

std::optional<fs::path> mac_app_bundle() {
  return internal::mac_app_bundle(platform::process::executable_path());
}

fs::path install_root() { return internal::install_root(internal::current_apply_host()); }

void apply(const fs::path& artifact) {
  internal::hand_over(artifact, internal::current_apply_host());
  // The new build takes over from here; nothing of this process may linger
  // (exit handlers, other threads) while the installation is replaced.
  std::_Exit(0);
}

void _apply_win(const fs::path& artifact) { internal::apply_win(artifact, internal::current_apply_host()); }

fs::path _installed_win_exe() { return platform::process::executable_path(); }

std::optional<Json> _win_signature(const fs::path& path) {
  return internal::win_signature(path, WIN_SIGNATURE_TIMEOUT);
}

bool _sig_is_vemla(const std::optional<Json>& sig) { return internal::sig_is_vemla(sig, WIN_PUBLISHER_EKU); }

bool _is_vemla_signed_win(const fs::path& path) {
  return internal::is_vemla_signed_win(path, internal::current_apply_host());
}

void _apply_mac(const fs::path& artifact) { internal::apply_mac(artifact, internal::current_apply_host()); }

void _apply_linux(const fs::path& artifact) { internal::apply_linux(artifact, internal::current_apply_host()); }

namespace internal {

ApplyHost current_apply_host() {
  ApplyHost host;
  host.platform_key = platform_key();
  host.executable = platform::process::executable_path();
  host.publisher_eku = std::string(WIN_PUBLISHER_EKU);
  host.spawn_script = &_spawn_detached;
  try {
    host.log_path = core::paths::diag_log_path();
  } catch (const std::exception&) {
    host.log_path = "/dev/null";
  }
  return host;
}

void validate_artifact(const fs::path& artifact, std::string_view platform_key) {
  std::error_code ec;
  if (!fs::is_regular_file(artifact, ec)) throw UpdateError("Update file not found: " + artifact.string());
  const PlatformRoad& road = road_for(platform_key);
  const std::string name = artifact.filename().string();
  if (name.size() >= road.suffix.size() && name.compare(name.size() - road.suffix.size(), road.suffix.size(),
                                                        road.suffix) == 0)
    return;
  throw UpdateError(name + " is not a " + std::string(road.label) + " update (expected a " +
                    std::string(road.suffix) + " file)");
}

std::optional<fs::path> mac_app_bundle(const fs::path& executable) {
  const fs::path exe = resolved(executable);
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

fs::path install_root(const ApplyHost& host) {
  if (host.platform_key == "mac") {
    if (auto bundle = mac_app_bundle(host.executable)) return *bundle;
    throw UpdateError(
        "Not running from a .app bundle — a source run cannot self-update. Build and install a packaged app "
        "first.");
  }
  return resolved(host.executable).parent_path();
}

void hand_over(const fs::path& artifact, const ApplyHost& host) {
  const fs::path path = resolved(artifact);
  validate_artifact(path, host.platform_key);
  _log("applying update from " + path.string());
  if (host.platform_key == "win")
    apply_win(path, host);
  else if (host.platform_key == "mac")
    apply_mac(path, host);
  else
    apply_linux(path, host);
}

}  // namespace internal
}  // namespace core::updater
