// The whole sign-in road with a real main window under the test display: this
// process is the running instance (relay, main window, GUI loop, a waiting
// sign-in call on a bridge-like thread), and the provider's redirect comes back
// through a real second process that forwards it, as a second launch does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/signin/oauth_bridge.h"
#include "platform/browser/browser.h"
#include "platform/webview/engine.h"
#include "platform/webview/webview.h"
#include "support/callback_slots.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/webview_probe.h"

namespace ob = core::oauth_bridge;
namespace webview = platform::webview;
using korvo_test::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

webview::WindowOptions page(std::string title, bool hidden) {
  webview::WindowOptions options;
  options.title = std::move(title);
  options.html = "<!doctype html><title>sign-in test</title><p>KORVO Desktop</p>";
  options.width = 400;
  options.height = 300;
  options.hidden = hidden;
  return options;
}

// The value of `name` in the query of `url` (empty when absent).
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

TEST(SignInRoundTrip, ARelayedCallbackWakesTheWaitingSignInAndRaisesTheMainWindow) {
  korvo_test::TempHome home;
  ob::start_callback_relay();
  // The main window is the first one created; it starts hidden so that raising it
  // shows. A second window stands in front of it and must stay as it is.
  auto main_window = webview::create_window(page("KORVO Desktop", /*hidden=*/true));
  auto other_window = webview::create_window(page("Network log", /*hidden=*/false));

  // The browser: it records the authorize URL and plays the provider's redirect,
  // which the operating system hands to a new launch of the program.
  std::vector<std::string> opened;
  std::unique_ptr<ChildProcess> second_launch;
  platform::browser::set_launcher([&](const std::string& url) {
    opened.push_back(url);
    second_launch = std::make_unique<ChildProcess>(
        korvo_test::bin_dir() / "oauth_forward_tool",
        std::vector<std::string>{"korvo://app-open#access_token=ya29.SECRET-TOKEN&token_type=Bearer&state=" +
                                 query_value(url, "state"),
                                 "10"});
    return true;
  });

  ob::CallbackResult result;
  bool main_visible_before = true;
  korvo_test::run_gui([&] {
    other_window->show();
    main_visible_before = webview::internal::window_visible(*main_window);
    result = ob::open_google_signin("https://accounts.example.test/o/oauth2/auth?client_id=c&state=st-77", 20);
    EXPECT_EQ(second_launch->wait_for(10s), 0);  // the relay answered the second launch
    EXPECT_TRUE(webview::internal::window_visible(*main_window));
    EXPECT_TRUE(webview::internal::window_visible(*other_window));
  });
  platform::browser::set_launcher(nullptr);

  EXPECT_FALSE(main_visible_before);
  ASSERT_EQ(opened.size(), 1u);

  // Every window has closed now: a callback is still delivered, and no window
  // step is tried or logged.
  ASSERT_TRUE(webview::windows().empty());
  ChildProcess late(korvo_test::bin_dir() / "oauth_forward_tool", {"signinwithapple://cb?code=LATE-CODE&state=late", "10"});
  EXPECT_EQ(late.wait_for(10s), 0);
  EXPECT_EQ(korvo_test::slot_state(korvo_test::CallbackKind::Apple).url, "signinwithapple://cb?code=LATE-CODE&state=late");

  EXPECT_EQ(result.dump(), R"({"ok":true,"params":{"access_token":"ya29.SECRET-TOKEN","state":"st-77"}})");
  const std::string log = home.diag_log();
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] opening system browser for "
                             "'https://accounts.example.test/o/oauth2/auth?client_id=c&state=st-77'"));
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] delivered Google callback: "
                             "'korvo://app-open#access_token=***&token_type=Bearer&state=st-77'"));
  EXPECT_THAT(log, Not(HasSubstr("window focus step")));
  EXPECT_THAT(log, Not(HasSubstr("SECRET-TOKEN")));
  EXPECT_THAT(log, Not(HasSubstr("LATE-CODE")));
}

TEST(FocusMainWindow, AFailingStepIsLoggedAndTheNextStillRuns) {
  korvo_test::TempHome home;
  // A window that the GUI loop never opened: both steps run out of time.
  auto never_shown = webview::create_window(page("KORVO Desktop", /*hidden=*/false));
  ob::_set_window_step_wait(200ms);
  ob::_dispatch_callback_url("signinwithapple://cb?code=APPLE-SECRET&state=s");
  ob::_set_window_step_wait(webview::DEFAULT_WAIT);

  EXPECT_TRUE(ob::_apple_callback_event.is_set());  // delivered before the window steps
  const std::string log = home.diag_log();
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] window focus step restore failed: platform::webview::WebviewError('"));
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] window focus step show failed: platform::webview::WebviewError('"));
  EXPECT_LT(log.find("step restore failed"), log.find("step show failed"));
  EXPECT_THAT(log, Not(HasSubstr("APPLE-SECRET")));
}

TEST(RelayWithAWindow, ServesOneForwardAfterTheOther) {
  korvo_test::TempHome home;
  ob::start_callback_relay();
  // Raising a window that never opens makes every dispatch take a known time.
  auto never_shown = webview::create_window(page("KORVO Desktop", /*hidden=*/false));
  constexpr auto step_wait = 300ms;  // restore, then show: two of these per dispatch
  ob::_set_window_step_wait(step_wait);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration done[2];
  std::thread first([&] {
    EXPECT_TRUE(ob::forward_callback_url("signinwithapple://cb?state=one", 10.0));
    done[0] = std::chrono::steady_clock::now() - start;
  });
  std::thread second([&] {
    EXPECT_TRUE(ob::forward_callback_url("korvo://app-open#state=two", 10.0));
    done[1] = std::chrono::steady_clock::now() - start;
  });
  first.join();
  second.join();
  ob::_set_window_step_wait(webview::DEFAULT_WAIT);
  // Each answer comes after its dispatch, and the second dispatch only starts once
  // the first has been answered.
  EXPECT_GE(std::min(done[0], done[1]), 2 * step_wait);
  EXPECT_GE(std::max(done[0], done[1]), 4 * step_wait);
  EXPECT_EQ(korvo_test::slot_state(korvo_test::CallbackKind::Apple).url, "signinwithapple://cb?state=one");
  EXPECT_EQ(korvo_test::slot_state(korvo_test::CallbackKind::Google).url, "korvo://app-open#state=two");
}

}  // namespace
