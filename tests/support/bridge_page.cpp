#include "support/bridge_page.h"

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "core/bridge/setup.h"
#include "startup_window.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace korvo_test {

namespace webview = platform::webview;
using Json = BridgePage::Json;

BridgePage::BridgePage() { reports.add_report_method(*api); }

void BridgePage::set_up_modules() {
  const std::filesystem::path bundle = home.path() / "ca.pem";
  ca.write_cert(bundle);
  core::setup::set_up_modules(bundle);
}

void BridgePage::open_main_window() {
  if (!main_window) main_window = startup::create_main_window(data_dir() / "core/bridge/api_fixture/index.html", api);
}

void BridgePage::run(std::function<void()> scenario) {
  open_main_window();
  run_gui(std::move(scenario));
}

Json BridgePage::outcome(const std::string& expression, std::chrono::milliseconds wait, webview::Window* window) {
  const std::string label = "probe-" + std::to_string(++probes_);
  (window ? *window : *main_window).evaluate_script(probe(label, expression));
  std::optional<Json> reported = reports.wait_for(label, wait);
  if (!reported) {
    ADD_FAILURE() << "the page did not answer within " << wait.count() << " ms: " << expression;
    return nullptr;
  }
  return *reported;
}

Json BridgePage::value(const std::string& expression, std::chrono::milliseconds wait, webview::Window* window) {
  const Json got = outcome(expression, wait, window);
  if (!got.is_object() || got.value("ok", false) != true) {
    ADD_FAILURE() << expression
                  << " failed: " << core::json_text::to_line(got, core::json_text::InvalidUtf8::kByteEscapes);
    return nullptr;
  }
  return got["value"];
}

std::string BridgePage::js(std::string_view text) {
  std::string literal;
  core::json_text::append_string(literal, text, core::json_text::InvalidUtf8::kByteEscapes);
  return literal;
}

std::shared_ptr<webview::Window> BridgePage::wait_for_window(std::string_view title, std::chrono::milliseconds wait) {
  std::shared_ptr<webview::Window> found;
  wait_until(
      [&] {
        for (const auto& window : webview::windows()) {
          if (window->title() == title) {
            found = window;
            return true;
          }
        }
        return false;
      },
      wait);
  return found;
}

}  // namespace korvo_test
