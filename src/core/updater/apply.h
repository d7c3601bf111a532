// Applying an update, the part of the updater that needs no network and no
// window (core/updater/updater.h includes it): the Windows cross build takes this
// header and the Windows road (updater/apply_win.cpp) without the rest.
//
// `apply` hands an update file that is already on disk to this system's way of
// replacing the installation and ends the process; nothing it does before the
// hand-over changes the installation. The update file is an installer (".exe")
// on Windows, a disk image holding the app bundle (".dmg") on macOS and a
// gzip-compressed tar archive holding the installation folder (".tar.gz") on
// Linux. On Windows the installer replaces the installation and starts the new
// build. On Linux this process checks the archive and the new build, swaps the
// new installation folder in by one exchange of names, and leaves the removal
// of the old copy and the start of the new build to a detached script
// (`finish_script`) that runs once this process has ended; on macOS the swap
// script (`swap_script`) copies the new bundle in after this process has ended.
//
// Outside programs (tar, hdiutil, codesign, ditto, powershell, the installer,
// /bin/sh) run through platform::process without a shell; names without a
// folder are found through the search path.
//
// Thread-safety: `apply` runs on its caller's thread and never returns when it
// succeeds; `swap_script`, `finish_script`, `shell_quote`, `validate_artifact`, `install_root`
// and `mac_app_bundle` may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace core::updater {

using core::json_text::Json;

// Anything that must abort an update and leave the installation untouched. Its
// message is written for people to read; whoever catches it logs it.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The enhanced key usage (dotted-decimal object identifier) of the maker's
// code-signing certificate that pins the publisher of Windows installers; empty
// when the build sets none (CMake cache variable WIN_PUBLISHER_EKU, empty by
// default). While it is empty no publisher check runs and PowerShell never starts.
extern const std::string_view WIN_PUBLISHER_EKU;

// How long one PowerShell signature query may run before it is killed.
inline constexpr std::chrono::seconds WIN_SIGNATURE_TIMEOUT{30};

// Replaces the installation with the update file at `artifact` and ends the
// process with status 0 (std::_Exit: no exit handlers, no flushing, no thread
// waited for). `artifact` is made absolute with its links resolved, validated
// (validate_artifact), logged as "applying update from <path>" and handed to
// _apply_win, _apply_mac or _apply_linux by platform_key(). Returns only by
// throwing, with the installation untouched: UpdateError for every refusal,
// the system's error for a program that cannot be started or a folder that
// cannot be made. Logs no error itself.
[[noreturn]] void apply(const std::filesystem::path& artifact);

// Fails with UpdateError "Update file not found: <artifact>" unless `artifact`
// is an existing regular file (links followed), and with "<name> is not a
// <Linux|macOS|Windows> update (expected a <suffix> file)" unless its file name
// ends with this platform's suffix (".tar.gz", ".dmg", ".exe"; letter case
// significant). The content is not looked at.
void validate_artifact(const std::filesystem::path& artifact);

// The nearest folder above the running executable (absolute, links resolved)
// whose name ends in ".app" (letter case significant); nothing when there is none.
std::optional<std::filesystem::path> mac_app_bundle();

// The folder an update replaces: on macOS the enclosing app bundle (UpdateError
// "Not running from a .app bundle — a source run cannot self-update. Build and
// install a packaged app first." without one); elsewhere the folder that holds
// the running executable, taken from the executable's own path so that a launch
// through the search path still names the installation.
std::filesystem::path install_root();

// The swap script for "/bin/sh" (macOS): five lines joined by line feeds, none
// after the last (A is the old path followed by ".korvo-old", the old
// installation's place while the new one goes in). It has no pause of its own:
// _spawn_detached starts it only once this process has ended.
//   set -e
//   rm -rf <A>; mv <old> <A>
//   if <install_cmd> <new> <old>; then rm -rf <A>; else rm -rf <old>; mv <A> <old>; fi
//   <extra_cleanup>              (an empty line when empty)
//   <relaunch>
// Paths are POSIX-quoted (`shell_quote`); `relaunch`, `extra_cleanup` and
// `install_cmd` go in as given. The old installation is removed only once the
// new one is in its place; when the install command fails, whatever it left is
// removed, the old installation goes back, and the clean-up and the relaunch
// run as usual, so the old build starts again. Any other failing command stops
// the script ("set -e"). An "A" left by an earlier, killed script is removed
// first.
std::string swap_script(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                        std::string_view relaunch, std::string_view extra_cleanup = {},
                        std::string_view install_cmd = "mv");

// The script that finishes a Linux update for "/bin/sh", once the new build is
// in place (three lines joined by line feeds, none after the last):
//   say() { ... }                                   (stamps each line it reads
//                                                    into the log at `log` as
//                                                    "[updater] swap: <line>")
//   ( rm -rf <leftovers> 2>&1 | say & )
//   exec <program>
// The removal of the old copy runs in the background, outside the new build's
// children, and its complaints reach the diagnostic log; the new build starts
// at once, also when the removal fails (the next update clears what it left).
// Paths are POSIX-quoted.
std::string finish_script(const std::filesystem::path& leftovers, const std::filesystem::path& program,
                          const std::filesystem::path& log);

// `text` quoted for the POSIX shell: as it stands when it is not empty and made
// only of ASCII letters, digits and _ @ % + = : , . / -; else in single quotes,
// each single quote inside written '"'"'; the empty text as ''.
std::string shell_quote(std::string_view text);

// Logs "handing off to swap script:", a line feed and `script`, then starts
// "/bin/sh" detached (its own session, the standard descriptors and no other)
// to run `script` once this process has ended and released everything it held
// (platform::process::start_detached_after_exit), so that the relaunched build
// finds the single-instance lock free however long this process takes to end.
// Throws std::system_error when the shell cannot be started.
void _spawn_detached(const std::string& script);

// Windows: the publisher check (only while WIN_PUBLISHER_EKU is set), then the
// installer started detached with "/SILENT /NORESTART". UpdateError "<name> is
// not signed by VEMLA, and the installed app is VEMLA-signed or its signature
// could not be read. Refusing to apply." when the check refuses.
void _apply_win(const std::filesystem::path& artifact);

// The running executable's path as the system reports it.
std::filesystem::path _installed_win_exe();

// The Authenticode status of `path` as PowerShell prints it (a JSON value with
// Status, Subject and Ekus); nothing when PowerShell cannot start, exits with
// another status than 0, takes longer than WIN_SIGNATURE_TIMEOUT (it is then
// killed) or prints something that is not JSON.
std::optional<Json> _win_signature(const std::filesystem::path& path);

// Whether `sig` is a valid signature whose certificate carries
// WIN_PUBLISHER_EKU (`Ekus` may be one text instead of a list). False for
// nothing, an empty value, or while the pin is empty. Throws std::invalid_argument
// for a non-empty value that is not an object.
bool _sig_is_vemla(const std::optional<Json>& sig);

// _sig_is_vemla(_win_signature(path)); false without starting anything while
// WIN_PUBLISHER_EKU is empty.
bool _is_vemla_signed_win(const std::filesystem::path& path);

// macOS: attaches the image at a private mount folder, finds the first "*.app"
// in it, refuses an unsigned new bundle when the installed one is signed, and
// starts the swap script (ditto from the image, detach, open). UpdateError for
// a folder that cannot be written, an image without an app, the signature guard.
void _apply_mac(const std::filesystem::path& artifact);

// Whether `app` passes "codesign --verify --deep --strict". Throws
// std::system_error when codesign cannot be started.
bool _is_signed(const std::filesystem::path& app);

// Linux, on the installed build's side while it still runs:
//  1. removes what earlier updates left beside the installation (staging
//     folders "korvo-update-*", an old copy "<root>.korvo-old"); what cannot be
//     removed is logged and left;
//  2. lists the archive (check_archive_listing) and refuses it before anything
//     is written unless every member is a folder, a regular file or a link that
//     stays inside its top folder, with no setuid or setgid bit;
//  3. extracts it into a private staging folder beside the installation,
//     without the archive's owners and permissions;
//  4. requires the folder named like the installation at its top, holding the
//     program "Dovrel" as a regular, executable file and "VERSION";
//  5. exchanges the new folder and the installation's in one step
//     (platform::file::exchange), so that the installation's path never lacks
//     a whole build; where the file system cannot exchange, it says so in the
//     log and moves the old folder into the staging folder, then the new one
//     into place;
//  6. starts finish_script (remove the staging folder, which now holds the old
//     copy; exec the new "Dovrel"); when that start fails, the exchange is
//     undone.
// Every failure removes the staging folder and leaves the installation as it
// was. UpdateError "<name> does not contain a <root name>/ directory", "<name>
// does not contain the program <root name>/Dovrel as an executable file",
// "<name> does not contain a <root name>/VERSION file", "<name> holds a member
// that would land outside its folder: <member>", "<name> holds a <kind>, which
// is not installed: <member>", "<name> holds a setuid or setgid member:
// <member>", "<name> holds more than one member named <member>", "cannot put
// the new build in place of <root>: <reason>", or "Command '<tar ...>' returned
// non-zero exit status <n>. <tar's first lines>".
void _apply_linux(const std::filesystem::path& artifact);

namespace internal {

// Everything the apply road reads from the machine it runs on, so that every
// system's road runs under test here.
struct ApplyHost {
  std::string platform_key;            // "win", "mac" or "linux"
  std::filesystem::path executable;    // the running executable (absolute)
  std::string publisher_eku;           // WIN_PUBLISHER_EKU
  std::chrono::milliseconds signature_timeout = WIN_SIGNATURE_TIMEOUT;
  // Starts the swap script; _spawn_detached unless a test runs it itself.
  std::function<void(const std::string& script)> spawn_script;
  // The diagnostic log, where the Linux finishing script writes what fails.
  std::filesystem::path log_path = "/dev/null";
};

// This machine's facts.
ApplyHost current_apply_host();

// `apply` without the process end: steps up to the hand-over, then returns.
void hand_over(const std::filesystem::path& artifact, const ApplyHost& host);

void validate_artifact(const std::filesystem::path& artifact, std::string_view platform_key);
std::optional<std::filesystem::path> mac_app_bundle(const std::filesystem::path& executable);
std::filesystem::path install_root(const ApplyHost& host);
void apply_win(const std::filesystem::path& artifact, const ApplyHost& host);
std::optional<Json> win_signature(const std::filesystem::path& path, std::chrono::milliseconds timeout);
bool sig_is_vemla(const std::optional<Json>& sig, std::string_view publisher_eku);
bool is_vemla_signed_win(const std::filesystem::path& path, const ApplyHost& host);
// The PowerShell command text that prints the status of `path`.
std::string win_signature_command(const std::filesystem::path& path);
void apply_mac(const std::filesystem::path& artifact, const ApplyHost& host);
void apply_linux(const std::filesystem::path& artifact, const ApplyHost& host);
// Refuses (UpdateError naming `archive` and the member, as _apply_linux lists)
// an archive whose listing by "tar -tvzf --quoting-style=c --numeric-owner"
// holds anything but folders, regular files, symbolic links whose target,
// resolved from the link's folder, stays inside its top folder, and hard links
// to a regular file of the same top folder; absolute members and members with
// ".." or below a link of the archive count as leaving; so do setuid and setgid
// bits, and two members of one name where one is a link.
void check_archive_listing(std::string_view listing, const std::string& archive);

}  // namespace internal

}  // namespace core::updater
