// The start-up update run: the decision, the loop guard, the progress window
// and the worker that downloads and applies while the window shows progress.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/quote.h"
#include "core/updater/updater.h"
#include "platform/file/file.h"

namespace core::updater {

namespace fs = std::filesystem;
namespace webview = platform::webview;

namespace internal {

const std::string_view PROGRESS_HTML = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<style>
  html, body { height: 100%; margin: 0; }
  body {
    background: #1a1a1a; color: #eee; font-size: 14px;
    font-family: -apple-system, "Segoe UI", system-ui, sans-serif;
    display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 14px;
  }
  #bar { width: 280px; height: 6px; background: #333; border-radius: 3px; overflow: hidden; }
  #fill { width: 0; height: 100%; background: #4ade80; transition: width 0.2s; }
  #status { opacity: 0.6; }
</style>
</head>
<body>
  <div>Updating KORVO Desktop…</div>
  <div id="bar"><div id="fill"></div></div>
  <div id="status">starting</div>
  <script>
    function setProgress(p) {
      document.getElementById("fill").style.width = p + "%";
      document.getElementById("status").textContent = p + "%";
    }
  </script>
</body>
</html>
)HTML";

RunHost current_run_host() {
  RunHost host;
  host.check = [](std::string_view version) { return core::updater::check(version); };
  host.download = [](const UpdateOffer& offer, const ProgressCallback& progress) {
    return core::updater::download(offer.url, offer.sha256, offer.size, progress);
  };
  host.apply_host = current_apply_host();
  return host;
}

std::optional<std::string> cannot_update_reason(const ApplyHost& host) {
  fs::path root;
  try {
    root = install_root(host);
  } catch (const UpdateError& e) {
    return std::string(e.what());
  }
  const fs::path parent = root.parent_path();
  if (host.platform_key == "win" || platform::file::writable(parent)) return std::nullopt;
  if (root.string().rfind("/Volumes/", 0) == 0)
    return "running from the disk image at " + parent.string() +
           " — drag KORVO Desktop into Applications to enable updates";
  return parent.string() + " is not writable";
}

namespace {

// The error as the "launching installed version" lines show it: UpdateError('...').
std::string described(const std::exception& error) {
  return quote::described_error(error, quote::TypeName::kUnqualified);
}

// Downloads, records and applies; on success the process ends in here. On
// failure the installed build's session goes on in the main window.
void run_worker(const UpdateOffer& offer, const std::string& version, const RunHost& host,
                const std::shared_ptr<webview::Window>& progress,
                const std::shared_ptr<webview::Window>& main_window) {
  try {
    const fs::path artifact = host.download(
        offer, [&progress](std::int64_t done, std::int64_t total) { _report(*progress, done, total); });
    _record_applied(offer, version);
    hand_over(artifact, host.apply_host);
    std::_Exit(0);
  } catch (const std::exception& e) {
    _log("update FAILED, launching installed version: " + described(e));
  }
  _forget_applied();
  // The main window first: should either host call fail, the user must still be
  // left with a window that leads somewhere rather than a stuck progress bar.
  try {
    main_window->show();
  } catch (const std::exception& e) {
    _log("could not show the main window after the failed update: " + described(e));
  }
  try {
    progress->destroy();
  } catch (const std::exception& e) {
    _log("could not close the progress window: " + described(e));
  }
}

}  // namespace

void run_if_needed(std::string_view version_view, const MainWindowFactory& on_abort,
                   const std::optional<fs::path>& icon, const RunHost& host) {
  const std::string version(version_view);
  if (_last_applied().version == version) _forget_applied();

  if (auto reason = cannot_update_reason(host.apply_host)) {
    _log("self-update unavailable (" + *reason + ") — launching normally");
    return;
  }
  std::optional<UpdateOffer> offer;
  try {
    offer = host.check(version);
  } catch (const std::exception& e) {
    _log("update check failed, launching installed version: " + described(e));
    return;
  }
  if (!offer) {
    _log("v" + version + " is current");
    return;
  }
  if (offer->version == version) {
    _log("channel offered v" + version + ", which is already installed — ignoring");
    return;
  }
  const AppliedUpdateRecord record = _last_applied();
  if (!offer->sha256.empty() && record.sha256 == offer->sha256 && record.from == version) {
    _log("REFUSING to re-apply " + offer->sha256.substr(0, 12) + "… — already applied, yet this build is still v" +
         version + " while the manifest claims v" + offer->version +
         ". The published artifact does not contain the version the manifest advertises; re-publish it. "
         "Launching normally.");
    return;
  }
  _log("update available: v" + version + " -> v" + offer->version);

  webview::WindowOptions options;
  options.title = "Updating KORVO Desktop";
  options.html = std::string(PROGRESS_HTML);
  options.width = 420;
  options.height = 180;
  options.frameless = true;
  options.background_color = "#1a1a1a";
  const auto progress = webview::create_window(std::move(options));
  const auto main_window = on_abort(true);

  webview::StartOptions start;
  start.icon = icon;
  start.on_start = [offer = *offer, version, host, progress, main_window] {
    run_worker(offer, version, host, progress, main_window);
  };
  webview::start(std::move(start));
  std::_Exit(0);
}

}  // namespace internal

void run_if_needed(std::string_view version, const MainWindowFactory& on_abort,
                   const std::optional<fs::path>& icon) {
  internal::run_if_needed(version, on_abort, icon, internal::current_run_host());
}

std::optional<std::string> cannot_update_reason() {
  try {
    return internal::cannot_update_reason(internal::current_apply_host());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void _report(webview::Window& window, std::int64_t done, std::int64_t total) {
  try {
    const std::int64_t percent = total == 0 ? 0 : done * 100 / total;
    window.evaluate_script("setProgress(" + std::to_string(percent) + ")");
  } catch (...) {
    // Progress is a courtesy: a closed window or a slow page never stops the update.
  }
}

}  // namespace core::updater
