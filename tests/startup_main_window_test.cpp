// The main window on a real display: its settings, that it renders its page (a
// screenshot), its "page loaded: " lines and the hidden start.
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/webview/engine.h"
#include "startup.h"
#include "startup_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "support/webview_probe.h"

namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using namespace std::chrono_literals;

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installation layout of the test's own, with the fixture page as its UI bundle.
    fs::create_directories(install_ / "ui");
    fs::copy(korvo_test::data_dir() / "platform/webview/fixture", install_ / "ui/dist",
             fs::copy_options::recursive);
  }

  std::vector<std::string> page_loaded_lines() {
    std::ifstream in(home_ / ".dovrel/startup.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find("  page loaded: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
  }

  // Waits as long as the host waits for a window: the first load starts the
  // web engine's own processes, which takes many seconds on a loaded machine.
  bool wait_for_page_loaded_lines(std::size_t count) {
    return korvo_test::wait_until([&] { return page_loaded_lines().size() >= count; }, webview::DEFAULT_WAIT);
  }

  korvo_test::TempDir home_;
  korvo_test::ScopedEnv env_{"HOME", home_.path().string()};
  korvo_test::TempDir install_;
  fs::path index_ = install_ / "ui/dist/index.html";
  std::shared_ptr<korvo_test::ProbeBridge> api_ = std::make_shared<korvo_test::ProbeBridge>();
};

bool near(std::uint32_t pixel, std::uint32_t colour) {
  for (int shift : {16, 8, 0}) {
    int a = (pixel >> shift) & 0xff, b = (colour >> shift) & 0xff;
    if (std::abs(a - b) > 8) return false;
  }
  return true;
}

TEST_F(MainWindow, RendersItsPageAndLogsEveryLoad) {
  auto window = startup::create_main_window(index_, api_);
  EXPECT_EQ(window->title(), startup::_window_title());
  korvo_test::run_gui([&] {
    ASSERT_TRUE(wait_for_page_loaded_lines(1));
    const std::string url = window->url();
    EXPECT_EQ(page_loaded_lines().at(0), "page loaded: " + url);
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    // Wait until the page has painted (two animation frames after the load).
    window->evaluate_script(korvo_test::probe("painted",
        "new Promise(r => document.readyState === 'complete' ? r() : addEventListener('load', r))"
        ".then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))))"
        ".then(() => true)"));
    ASSERT_TRUE(api_->wait_for("painted"));
    // The display may be a frame or more behind the page: the picture is taken
    // again until it shows the panel.
    webview::internal::Screenshot shot;
    korvo_test::wait_until(
        [&] {
          shot = webview::internal::take_screenshot(*window, korvo_test::bin_dir() / "main_window_screenshot.png");
          return std::any_of(shot.pixels.begin(), shot.pixels.end(), [](auto p) { return near(p, 0x2e8b57); });
        },
        20s);
    EXPECT_EQ(shot.width, 980);
    EXPECT_EQ(shot.height, 760);
    const auto count = [&](std::uint32_t colour) {
      return std::count_if(shot.pixels.begin(), shot.pixels.end(), [&](auto p) { return near(p, colour); });
    };
    const double area = static_cast<double>(shot.pixels.size());
    // The page's panel (from its style sheet) covers most of the window, its
    // background the margin around it, and its text is drawn on the panel.
    EXPECT_GT(count(0x2e8b57) / area, 0.6);
    EXPECT_GT(count(0x1a1a1a) / area, 0.1);
    EXPECT_GT(count(0xffffff), 50);

    window->evaluate_script("location.reload()");
    ASSERT_TRUE(wait_for_page_loaded_lines(2));
    EXPECT_EQ(page_loaded_lines().at(1), "page loaded: " + url);
  });
}

TEST_F(MainWindow, HiddenUntilItsOwnerShowsIt) {
  auto window = startup::create_main_window(index_, api_, /*hidden=*/true);
  korvo_test::run_gui([&] {
    ASSERT_TRUE(wait_for_page_loaded_lines(1));
    EXPECT_FALSE(webview::internal::window_visible(*window));
    window->show();
    EXPECT_TRUE(webview::internal::window_visible(*window));
  });
}

TEST_F(MainWindow, OpensAlsoWithoutItsBundle) {
  // A missing UI bundle is logged by the start-up and is no reason to fail: the
  // window opens on the page server's "not found" answer.
  fs::remove_all(install_ / "ui");
  auto window = startup::create_main_window(index_, api_);
  korvo_test::run_gui([&] {
    ASSERT_TRUE(wait_for_page_loaded_lines(1));
    EXPECT_EQ(window->url().rfind("http://127.0.0.1:", 0), 0u) << window->url();
    EXPECT_EQ(page_loaded_lines().at(0), "page loaded: " + window->url());
    EXPECT_TRUE(webview::internal::window_visible(*window));
  });
}

TEST_F(MainWindow, HostAndToolkitRecordsReachTheDiagnosticLog) {
  startup::_route_host_logs();
  auto api = std::make_shared<korvo_test::ProbeBridge>();
  api->add_method("fail", {}, [](const webview::BridgeObject::Args&) -> webview::Json {
    throw std::runtime_error("page asked for trouble");
  });
  auto window = startup::create_main_window(index_, api);
  korvo_test::run_gui([&] {
    g_log("KorvoTest", G_LOG_LEVEL_WARNING, "toolkit warns");
    window->evaluate_script(korvo_test::probe("fail", "dovrel.api.fail()"));
    ASSERT_TRUE(api->wait_for("fail"));
  });
  std::ifstream in(home_ / ".dovrel/startup.log");
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(log.find("  [webview] WARNING KorvoTest: toolkit warns\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [webview] ERROR bridge call \"fail\" failed\nstd::runtime_error: page asked for trouble\n"),
            std::string::npos)
      << log;
  // A record's report ends where the record ends: no empty line after it.
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
}

}  // namespace
