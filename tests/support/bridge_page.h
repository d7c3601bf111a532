// The script bridge on a real page: the program's main window
// (startup::create_main_window) showing the bridge's fixture page
// (tests/core/bridge/api_fixture) with a real core::api::Api as its bridge object, HOME
// in a fresh folder, and a test CA whose bundle the modules can be set up with.
//
// The Api gets one extra method, report(label, outcome), through which probes
// (support/webview_probe.h) hand the page's outcomes back to the test; the 31
// methods of the page contract are the Api's own.
//
//   korvo_test::BridgePage page;
//   page.set_up_modules();
//   page.run([&] {
//     Json drives = page.value("dovrel.api.get_drives()");
//     Json failed = page.outcome("dovrel.call('list_files')");  // {ok: false, error: {...}}
//   });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bridge/api.h"
#include "platform/webview/webview.h"
#include "support/temp_home.h"
#include "support/tls_server.h"
#include "support/webview_probe.h"

namespace korvo_test {

class BridgePage {
 public:
  using Json = platform::webview::Json;

  BridgePage();
  BridgePage(const BridgePage&) = delete;
  BridgePage& operator=(const BridgePage&) = delete;

  // Sets the program's modules up as start-up does, with the test CA's bundle as
  // the installed one (once per process: later calls keep the first set-up).
  void set_up_modules();

  // Creates the main window on the fixture page (once).
  void open_main_window();

  // Opens the main window and runs the GUI loop with `scenario` on the start
  // thread (run_gui: every window is destroyed after it).
  void run(std::function<void()> scenario);

  // Evaluates `expression` (a promise or a value) in `window` (the main window
  // when none) and answers its outcome: {"ok": true, "value": ...} or
  // {"ok": false, "error": {message, name, stack}}. Adds a test failure and
  // answers null when none arrives within `wait`.
  Json outcome(const std::string& expression, std::chrono::milliseconds wait = std::chrono::seconds(30),
               platform::webview::Window* window = nullptr);
  // The value of an expression that must succeed (a test failure otherwise).
  Json value(const std::string& expression, std::chrono::milliseconds wait = std::chrono::seconds(30),
             platform::webview::Window* window = nullptr);

  // A script string literal of `text`, bytes that are not UTF-8 as the lone
  // surrogates the page sees for them.
  static std::string js(std::string_view text);

  // The open window titled `title`, waiting up to `wait` for it; null when none.
  static std::shared_ptr<platform::webview::Window> wait_for_window(
      std::string_view title, std::chrono::milliseconds wait = std::chrono::seconds(20));

  TempHome home;
  TestCa ca{"KORVO Test Root CA"};
  ProbeReports reports;
  std::shared_ptr<core::api::Api> api = std::make_shared<core::api::Api>();
  std::shared_ptr<platform::webview::Window> main_window;

 private:
  int probes_ = 0;
};

}  // namespace korvo_test
