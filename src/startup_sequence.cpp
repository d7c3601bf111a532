#include "startup_sequence.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/bridge/api.h"
#include "core/signin/oauth_bridge.h"
#include "base/quote.h"
#include "core/bridge/setup.h"
#include "core/shell/single_instance.h"
#include "core/updater/updater.h"
#include "base/utf8.h"
#include "platform/dialog/dialog.h"
#include "platform/os.h"
#include "platform/process/process.h"
#include "base/type_name.h"
#include "platform/webview/webview.h"
#include "startup.h"
#include "startup_window.h"

namespace startup {

namespace fs = std::filesystem;
namespace oauth = core::oauth_bridge;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The first app-open argument whose normalised form does (`with_oid`) or does not
// contain "oid=".
std::optional<PendingCallback> pending_app_open(std::span<const std::string> args, bool with_oid) {
  for (const std::string& arg : args) {
    if (!starts_with(arg, oauth::APP_OPEN_PREFIX)) continue;
    std::string normalised = oauth::normalize_percent_encoding(arg);
    if ((normalised.find("oid=") != std::string::npos) == with_oid) return PendingCallback{std::move(normalised), arg};
  }
  return std::nullopt;
}

// An app-open link as its log lines show it: normalised, with the secret values
// that the argument as it came holds masked.
std::string loggable_app_open(const PendingCallback& link) {
  return oauth::normalize_percent_encoding(oauth::loggable_url(link.argument));
}

// Hands a link to the running instance as this launch received it, not in its
// normalised form: the running instance's dispatch normalises it to the same
// URL and routes it the same way, and its log line can still tell where each
// secret value ends (a value holding an encoded "&" or "#" loses that end once
// decoded).
void forward_as_received(const PendingCallback& link) { oauth::forward_callback_url(link.argument); }

std::string runtime_tag() {
#if defined(__clang__)
  return "clang=" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc=" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return "msvc=" + std::to_string(_MSC_FULL_VER);
#else
  return "c++=" + std::to_string(__cplusplus);
#endif
}

bool is_macos() { return platform::current_os() == platform::OsFamily::kMacOS; }

// Ends a road whose work is done and that may have left threads running (the
// relay's, the GUI's): at once, so that no static object is destroyed under them.
[[noreturn]] void end_now(int status) { platform::process::end_now(status); }

// The running instance, once it holds the single-instance lock: the callback
// relay, a reset-password link delivered early, the page's API, the update
// check, the main window and the GUI loop, then the end of the process. Never
// returns normally; errors reach the caller's guarded handling.
[[noreturn]] void run_instance(const std::optional<PendingCallback>& reset_password_url) {
  oauth::start_callback_relay();
  if (is_macos()) oauth::register_url_scheme_handler();
  if (reset_password_url) {
    // Delivered before the window exists, so the page's first poll finds it; no
    // window is raised.
    _diag("pre-delivering korvo://app-open (reset-password) callback from this launch: " +
          loggable_app_open(*reset_password_url));
    oauth::deliver_reset_password_callback(reset_password_url->url, reset_password_url->argument);
  }

  const auto api = std::make_shared<core::api::Api>();
  const fs::path index_html = resource("ui/dist/index.html");
  std::error_code ec;
  const bool bundle_exists = fs::exists(index_html, ec);
  _diag("ui bundle: " + index_html.string() + " exists=" + (bundle_exists ? "True" : "False"));
  const core::updater::MainWindowFactory main_window = [api, index_html](bool hidden) {
    return create_main_window(index_html, api, hidden);
  };
  // The host never opens the developer tools by itself, in debug mode or not, so
  // debug mode only makes them available.
  const bool debug = internal::debug_from(platform::process::env("DOVREL_DEBUG"));
  const std::optional<fs::path> icon = _window_icon();

  // A launch that carries a password-reset link skips the update check without
  // a word: the user is in the middle of resetting a password.
  if (!reset_password_url) {
    const std::string bundled_version = _installed_version();
    if (bundled_version.empty()) {
      _diag("no bundled VERSION file \u2014 skipping update check");
    } else {
      // Returns when no update is to be installed; otherwise the updater runs the
      // GUI loop itself and ends the process.
      core::updater::run_if_needed(bundled_version, main_window, icon);
    }
  }

  main_window(false);
  _diag("window created; starting event loop");
  platform::webview::StartOptions options;
  options.debug = debug;
  options.icon = icon;
  platform::webview::start(std::move(options));
  _diag("event loop exited cleanly");
  end_now(0);
}

// The guarded block around run_instance: an ordinary error is logged with its
// report and shown in the box, then passed on.
[[noreturn]] void run_guarded(const std::optional<PendingCallback>& reset_password_url) {
  try {
    run_instance(reset_password_url);
  } catch (const std::exception& error) {
    const std::string tb = internal::failure_report(error);
    _diag("STARTUP FAILED:\n" + tb);
    _fatal_dialog("KORVO Desktop could not start.\n\nPlease send this log file to the KORVO Desktop team:\n" +
                  _diag_log_path().string());
    throw;
  }
}

// Every launch from its first log line: the manual update, the forwarded
// callbacks and the duplicate launch end here; the launch that takes the
// single-instance lock goes on as the running instance. Returns the status of
// the roads that end in the ordinary way.
int run_sequence(const std::vector<std::string>& argv) {
  _scrub_existing_log();
  _diag(internal::start_line(argv));
  const std::span<const std::string> args = std::span(argv).subspan(argv.empty() ? 0 : 1);

  if (const std::optional<std::string> apply_update_path = _pending_apply_update_path(args)) {
    return _run_apply_update(*apply_update_path);
  }
  if (const std::optional<PendingCallback> callback_url = _pending_apple_callback_url(args)) {
    _diag("forwarding signinwithapple:// callback to running instance: " + oauth::loggable_url(callback_url->url));
    oauth::forward_callback_url(callback_url->url);
    return 0;
  }
  if (const std::optional<PendingCallback> google_callback_url = _pending_google_callback_url(args)) {
    _diag("forwarding korvo://app-open (Google sign-in) callback to running instance: " +
          loggable_app_open(*google_callback_url));
    forward_as_received(*google_callback_url);
    return 0;
  }
  const std::optional<PendingCallback> reset_password_url = _pending_reset_password_url(args);

  if (!core::single_instance::acquire()) {
    _diag("another instance is already running \u2014 duplicate launch, exiting");
    if (reset_password_url) {
      _diag("forwarding korvo://app-open (reset-password) callback to running instance: " +
            loggable_app_open(*reset_password_url));
      forward_as_received(*reset_password_url);
    }
    if (is_macos()) oauth::wait_briefly_for_stray_callback_and_forward();
    return 0;
  }

  _check_windows_runtime();
  _pin_mime_types();
  _route_host_logs();

  run_guarded(reset_password_url);
}

}  // namespace

std::optional<std::string> _pending_apply_update_path(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only the first switch counts, also when it is the last argument.
    if (args[i] == APPLY_UPDATE_SWITCH) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<PendingCallback> _pending_apple_callback_url(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (starts_with(arg, oauth::APPLE_CALLBACK_PREFIX)) return PendingCallback{arg, arg};
  }
  return std::nullopt;
}

std::optional<PendingCallback> _pending_google_callback_url(std::span<const std::string> args) {
  return pending_app_open(args, false);
}

std::optional<PendingCallback> _pending_reset_password_url(std::span<const std::string> args) {
  return pending_app_open(args, true);
}

void _fatal_dialog(std::string_view text) { platform::dialog::show_error_box(FATAL_DIALOG_TITLE, text); }

int _run_apply_update(const std::string& path) {
  if (!core::single_instance::acquire()) {
    static constexpr std::string_view REFUSAL = "KORVO Desktop is already running. Quit it, then run the update again.";
    _diag("--apply-update refused: " + std::string(REFUSAL));
    std::cerr << REFUSAL << '\n' << std::flush;
    _fatal_dialog(REFUSAL);
    return 1;
  }
  // This process now holds the lock until it ends: replacing an installation that
  // runs can leave it broken, and no later launch becomes the running instance
  // meanwhile. apply() ends the process once the update is handed over.
  try {
    core::updater::apply(core::utf8::to_path(path));
  } catch (const std::exception& error) {
    _diag("--apply-update FAILED: " + core::quote::described_error(error, core::quote::TypeName::kUnqualified));
    std::cerr << "Update failed: " << error.what() << '\n' << std::flush;
    _fatal_dialog("Update failed.\n\n" + std::string(error.what()) + "\n\nSee " + _diag_log_path().string());
  }
  return 1;
}

int run(int argc, const char* const* argv) {
  // Before anything writes to standard output: a reader that has gone must not
  // end the process by a signal.
  platform::process::ignore_broken_pipe();
  platform::process::keep_freed_memory();
  try {
    core::setup::set_up_modules();
    const std::vector<std::string> args(argv, argv + argc);
    return run_sequence(args);
  } catch (const std::exception& error) {
    std::cerr << internal::failure_report(error) << '\n';
  } catch (...) {
    std::cerr << "unknown error\n";
  }
  // The relay's thread may be running (a start-up failure): end without
  // destroying what it uses.
  end_now(1);
}

namespace internal {

std::string start_line(const std::vector<std::string>& argv) {
  std::string list = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) list += ", ";
    list += core::quote::quoted(oauth::loggable_url(argv[i]));
  }
  list += "]";
  return "start argv=" + list + " " + runtime_tag() + " platform=" + platform::process::platform_description() +
         " frozen=True";
}

std::string failure_report(const std::exception& error) {
  return core::demangled_type_name(typeid(error)) + ": " + error.what();
}

bool debug_from(const std::optional<std::string>& value) { return value.value_or("0") == "1"; }

}  // namespace internal
}  // namespace startup
