#include "core/shell/paths.h"

#include <stdexcept>
#include <system_error>

#include "base/utf8.h"
#include "platform/file/file.h"

namespace core::paths {
namespace {

using platform::process::HostFacts;
using platform::OsFamily;

// A variable that is set to the empty text counts as unset: an empty home would
// otherwise put the data folder relative to whatever the working directory is.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path home_dir(const HostFacts& host) {
  if (host.os == OsFamily::kWindows) {
    if (auto profile = non_empty(host.env("USERPROFILE"))) return utf8::to_path(*profile);
    if (auto home_path = host.env("HOMEPATH")) {
      const std::string joined = host.env("HOMEDRIVE").value_or("") + *home_path;
      if (!joined.empty()) return utf8::to_path(joined);
    }
  } else {
    if (auto home = non_empty(host.env("HOME"))) return utf8::to_path(*home);
    if (auto home = non_empty(host.account_home ? host.account_home() : std::nullopt)) return utf8::to_path(*home);
  }
  throw std::runtime_error("could not determine the home directory");
}

std::filesystem::path data_dir(const HostFacts& host) { return home_dir(host) / DIR_NAME; }

std::filesystem::path diag_log_path(const HostFacts& host) {
  if (host.os == OsFamily::kWindows) {
    const auto local = non_empty(host.env("LOCALAPPDATA"));
    const std::filesystem::path base = local ? utf8::to_path(*local) : home_dir(host);
    return base / WINDOWS_LOG_DIR_NAME / LOG_NAME;
  }
  return data_dir(host) / LOG_NAME;
}

std::filesystem::path data_dir() { return data_dir(platform::process::current_host()); }

std::filesystem::path ensure_data_folder() {
  std::filesystem::path dir = data_dir();
  // An existing folder (links followed) is no error; anything else of that name is.
  std::error_code error;
  platform::file::create_folder(dir, error);
  if (error) throw std::system_error(error, "mkdir");
  return dir;
}

std::filesystem::path diag_log_path() { return diag_log_path(platform::process::current_host()); }

}  // namespace core::paths
