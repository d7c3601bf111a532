// A small program that starts the way the real one does when it comes to
// updates: it reads its version from the "VERSION" file beside it and calls
// run_if_needed with a main-window factory. Installed (copied) into a test's
// installation folder, it is both the installed build and, in an archive with
// another VERSION file, the build that an update brings.
//
// Environment:
//   KORVO_TEST_CA           the CA bundle the TLS context trusts (required)
//   KORVO_TEST_CHANNEL_KEY  the channel's public key, standard Base64 (required)
//   KORVO_TEST_SCREENSHOT   where to save a picture of the progress window
//                           once its bar is part-way (optional)
//   KORVO_TEST_RUN_AS       a user id to run as after the set-up (optional)
// Standard output, one line each: "version <v>" at start; "screenshot
// part-way <fill width>" when the picture was saved; "main window visible"
// when the main window appears (it is then closed); "launching normally" when
// run_if_needed returns.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/updater/updater.h"
#include "platform/process/process.h"
#include "platform/webview/engine.h"
#include "support/forked.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using namespace std::chrono_literals;

// The width of the bar's green fill along the window's middle row.
int fill_width(const webview::internal::Screenshot& shot) {
  int width = 0;
  const int row = shot.height / 2;
  for (int x = 0; x < shot.width; ++x) {
    const std::uint32_t p = shot.pixels[static_cast<std::size_t>(row * shot.width + x)];
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (std::abs(r - 0x4a) < 24 && std::abs(g - 0xde) < 24 && std::abs(b - 0x80) < 24) ++width;
  }
  return width;
}

void watch(std::shared_ptr<webview::Window> main_window, std::optional<fs::path> screenshot) {
  bool saved = false;
  // Until the main window shows or is gone; the progress window's picture is
  // taken on the way, once its bar is part-way.
  korvo_test::wait_until(
      [&] {
        auto open = webview::windows();
        if (screenshot && !saved && !open.empty() && open[0]->title() == "Updating KORVO Desktop") {
          try {
            const auto shot = webview::internal::take_screenshot(*open[0]);
            const int width = fill_width(shot);
            if (width > 10 && width < 270) {
              webview::internal::take_screenshot(*open[0], *screenshot);
              std::cout << "screenshot part-way " << width << std::endl;
              saved = true;
            }
          } catch (const std::exception&) {
            // Not on screen yet, or already gone.
          }
        }
        return webview::internal::window_visible(*main_window) || !main_window->is_open();
      },
      std::chrono::minutes(10));
  if (webview::internal::window_visible(*main_window)) {
    std::cout << "main window visible" << std::endl;
    // The user closes it a moment after it shows.
    std::this_thread::sleep_for(200ms);
    main_window->destroy();
  }
}

}  // namespace

int main() {
  const fs::path dir = platform::process::executable_path().parent_path();
  std::ifstream in(dir / "VERSION");
  std::string version;
  std::getline(in, version);
  std::cout << "version " << version << std::endl;

  core::https_client::set_up_ssl_context(std::getenv("KORVO_TEST_CA"));
  const std::string key = core::updater::internal::decode_base64_strict(std::getenv("KORVO_TEST_CHANNEL_KEY"));
  if (const char* uid = std::getenv("KORVO_TEST_RUN_AS")) {
    if (!korvo_test::drop_root(static_cast<unsigned>(std::atoi(uid)))) return 3;
  }
  std::optional<fs::path> screenshot;
  if (const char* png = std::getenv("KORVO_TEST_SCREENSHOT")) screenshot = png;

  auto host = core::updater::internal::current_run_host();
  host.check = [key](std::string_view v) { return core::updater::internal::check(v, key); };
  core::updater::internal::run_if_needed(
      version,
      [screenshot](bool hidden) {
        webview::WindowOptions options;
        options.title = "KORVO Desktop";
        options.html = "<p>main</p>";
        options.hidden = hidden;
        auto window = webview::create_window(options);
        std::thread(watch, window, screenshot).detach();
        return window;
      },
      std::nullopt, host);
  std::cout << "launching normally" << std::endl;
  return 0;
}
