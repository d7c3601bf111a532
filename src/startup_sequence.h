// The program's start-up sequence: what a launch is and how it ends.
//
// Every launch takes exactly one road and ends the process on it:
//
//   road             taken when                                     status
//   manual update    "--apply-update <file>" on the command line     0 once handed over;
//                                                                   1 when refused or failed
//   Apple relay      a "signinwithapple://" callback                 0, also when the forward failed
//   Google relay     a "korvo://app-open" callback without "oid="    0, also when the forward failed
//   duplicate        another process holds the single-instance lock  0
//   early failure    an error before the relay starts                1, nothing logged or shown
//   start-up failure an error from the relay to the GUI loop's end   1, "STARTUP FAILED:" logged
//   update takeover  the update check finds an update                0 (the updater ends it)
//   normal run       the last window closed                          0, ended at once
//
// Sign-in callbacks only arise while the program is open, so their launches
// forward the URL to the running instance's relay and end without trying the
// lock. A password-reset link ("korvo://app-open" with "oid=") may be the first
// thing that starts the program: its launch goes through the lock, becomes the
// running instance when it can (delivering the link to itself before the window
// opens) and forwards the link when it is a duplicate.
//
// The running instance ends at once when the GUI loop returns: uploads, sign-in
// waits and the relay still under way are cut off, nothing is cleaned up (the
// operating system frees the lock and the relay's port).
//
// Thread-safety: run() is called once, from main(), on the main thread; the
// classification functions are pure and may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

// The switch of a manual update; the argument after it is the update file.
inline constexpr std::string_view APPLY_UPDATE_SWITCH = "--apply-update";

// The title of every error box of start-up and of the manual update.
inline constexpr std::string_view FATAL_DIALOG_TITLE = "KORVO Desktop \u2014 startup error";

// A callback URL found on the command line: `url` is the form the launch uses
// (for the app-open kinds the normalised form, which a first launch delivers),
// `argument` the argument as it came, which decides what a log line masks
// (core::oauth_bridge::loggable_url) and which a duplicate launch forwards to the
// running instance.
struct PendingCallback {
  std::string url;
  std::string argument;

  bool operator==(const PendingCallback&) const = default;
};

// The command-line kinds. `args` are the arguments after the program name; for
// each kind the first argument that matches counts. Which kind wins when several
// match is decided by the order of the sequence's steps (update file, Apple,
// Google, then the password-reset link). The prefix tests are exact and
// case-sensitive, on the argument as it came. None of these fails on any input.

// The argument after the first "--apply-update", unchanged, whatever it looks
// like; none when there is no such switch or it is the last argument. The switch
// joined to its value ("--apply-update=x") is not the switch.
std::optional<std::string> _pending_apply_update_path(std::span<const std::string> args);

// The first argument that begins with "signinwithapple://", unchanged.
std::optional<PendingCallback> _pending_apple_callback_url(std::span<const std::string> args);

// The first argument that begins with "korvo://app-open" and whose normalised
// form (core::oauth_bridge::normalize_percent_encoding, three passes) does not
// contain "oid=".
std::optional<PendingCallback> _pending_google_callback_url(std::span<const std::string> args);

// The first argument that begins with "korvo://app-open" and whose normalised
// form contains "oid=" anywhere: a password-reset link.
std::optional<PendingCallback> _pending_reset_password_url(std::span<const std::string> args);

// Shows the error box titled FATAL_DIALOG_TITLE with `text` (Windows; elsewhere
// nothing) and returns when the user has dismissed it. Never throws.
void _fatal_dialog(std::string_view text);

// The manual update road for the update file `path`: takes the single-instance
// lock (refused, with status 1, when another instance holds it) and hands the
// file to the updater, which ends the process with status 0 once it has started
// the installation. Refusal and failure are logged, written to standard error and
// shown in the error box. Returns the exit status of a refusal or failure (1).
int _run_apply_update(const std::string& path);

// The whole start-up sequence for the command line `argv` (program name first).
// Returns the exit status of the roads that end in the ordinary way (the relay
// and duplicate launches, a refused or failed manual update); the running
// instance, a start-up failure and the update roads end the process themselves.
// Never throws: an early failure ends with status 1, its report on standard
// error only.
int run(int argc, const char* const* argv);

namespace internal {

// The first line of a launch: "start argv=" and the argument vector as a list
// (each argument masked by core::oauth_bridge::loggable_url, in quoted form,
// separated by ", " inside "[" and "]"), then " <runtime>=<version>" naming the
// compiler the program was built with, " platform=" and the system's description,
// and " frozen=True" (the program is always a compiled executable).
std::string start_line(const std::vector<std::string>& argv);

// The report after "STARTUP FAILED:" (and on standard error): the error's type
// name with its namespaces, ": " and its message. C++ keeps no call trace.
std::string failure_report(const std::exception& error);

// Whether DOVREL_DEBUG's value turns debug mode on: exactly "1".
bool debug_from(const std::optional<std::string>& value);

}  // namespace internal
}  // namespace startup
