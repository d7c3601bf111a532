// The macOS and Linux roads of applying an update: prepare the new build within
// reach of the installation, check what can be checked while the installed
// build still runs, and hand the replacement to a detached swap script.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/updater/updater.h"
#include "platform/file/file.h"
#include "platform/process/child.h"

namespace core::updater {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

constexpr std::string_view STAGING_PREFIX = "korvo-update-";

// Runs `argv` to its end; a non-zero exit fails with an error that names the
// command and its status. The system's error when it cannot be started.
void run_checked(const std::vector<std::string>& argv, process::ChildOutput output) {
  const auto result = process::run_child(argv, output);
  if (result.exit_status == 0) return;
  std::string command;
  for (const auto& arg : argv) {
    if (!command.empty()) command += ' ';
    command += shell_quote(arg);
  }
  throw std::runtime_error("Command '" + command + "' returned non-zero exit status " +
                           std::to_string(result.exit_status) + ".");
}

void detach_quietly(const fs::path& mount) {
  process::run_child({"hdiutil", "detach", mount.string()}, process::ChildOutput::kCapture);
}

}  // namespace

bool _is_signed(const fs::path& app) {
  const auto result =
      process::run_child({"codesign", "--verify", "--deep", "--strict", app.string()}, process::ChildOutput::kCapture);
  return result.exit_status == 0;
}

namespace internal {

void apply_mac(const fs::path& artifact, const ApplyHost& host) {
  const fs::path app = install_root(host);
  const fs::path folder = app.parent_path();
  if (!platform::file::writable(folder))
    throw UpdateError(folder.string() +
                      " is not writable — install KORVO Desktop somewhere writable (drag it into Applications) and "
                      "run this again.");
  const fs::path mount = platform::file::make_private_dir(fs::temp_directory_path(), STAGING_PREFIX);
  run_checked({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), artifact.string()},
              process::ChildOutput::kCapture);

  std::optional<fs::path> new_app;
  for (const auto& entry : fs::directory_iterator(mount)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
      new_app = entry.path();
      break;
    }
  }
  if (!new_app) {
    detach_quietly(mount);
    throw UpdateError("No .app found inside " + artifact.filename().string());
  }
  // A signed installation only takes a signed successor; a local, unsigned
  // build takes anything.
  if (_is_signed(app) && !_is_signed(*new_app)) {
    detach_quietly(mount);
    throw UpdateError(artifact.filename().string() +
                      " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  host.spawn_script(swap_script(app, *new_app, "open " + shell_quote(app.string()),
                                "hdiutil detach " + shell_quote(mount.string()) + " || true", "ditto"));
}

void apply_linux(const fs::path& artifact, const ApplyHost& host) {
  const fs::path root = install_root(host);
  // Beside the installation, on its file system, so that the new folder goes
  // into place by a rename.
  const fs::path staging = platform::file::make_private_dir(root.parent_path(), STAGING_PREFIX);
  // GNU tar keeps every member inside the staging folder by default: it strips
  // a leading "/", refuses members with "..", and creates links only after every
  // other member, so nothing is ever written through one. --no-same-owner keeps
  // the archive's owners off the extracted files when this runs as root.
  run_checked({"tar", "-xzf", artifact.string(), "-C", staging.string(), "--no-same-owner"},
              process::ChildOutput::kInherit);
  const fs::path extracted = staging / root.filename();
  std::error_code ec;
  // A link named like the installation is no installation: the rename would put
  // the link in its place.
  if (!fs::is_directory(fs::symlink_status(extracted, ec)))
    throw UpdateError(artifact.filename().string() + " does not contain a " + root.filename().string() +
                      "/ directory");
  host.spawn_script(swap_script(root, extracted, "exec " + shell_quote((root / "Dovrel").string()),
                                "rm -rf " + shell_quote(staging.string())));
}

}  // namespace internal
}  // namespace core::updater
