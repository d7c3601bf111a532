// Open-URL events: the handler and a duplicate launch's stray-callback wait, run
// against the in-process Apple Event stand-in (and against this machine's own
// system, which has no Apple Events). Forwards go to a relay in a real second
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/signin/oauth_bridge.h"
#include "support/callback_slots.h"
#include "support/child_process.h"
#include "support/fake_apple_events.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace ob = core::oauth_bridge;
namespace ae = platform::apple_events;
using korvo_test::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view REGISTERED =
    "[oauth_bridge] registered macOS Apple Event handler for signinwithapple:// and korvo://app-open\n";

// Log lines without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 21 ? line.substr(21) : line);
  return out;
}

class StrayCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    korvo_test::empty_all_slots();
    previous_ = ae::install_system(fake_);
  }
  void TearDown() override { ae::install_system(previous_); }

  // A running instance in another process, whose relay receives the forwards.
  std::unique_ptr<ChildProcess> start_instance() {
    auto instance = std::make_unique<ChildProcess>(korvo_test::bin_dir() / "oauth_relay_tool",
                                                   std::vector<std::string>{"serve", "30"});
    EXPECT_TRUE(instance->read_line_after("ready ", 10s).has_value());
    return instance;
  }

  // The delivery lines the instance printed, until `count` have come.
  static std::vector<std::string> deliveries(ChildProcess& instance, std::size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      const auto line = instance.read_line(10s);
      if (!line) break;
      if (line->find("delivered") != std::string::npos) got.push_back(*line);
    }
    return got;
  }

  korvo_test::TempHome home_;
  std::shared_ptr<korvo_test::FakeAppleEvents> fake_ = std::make_shared<korvo_test::FakeAppleEvents>();
  std::shared_ptr<ae::System> previous_;
};

TEST(FourCharCodes, AreBigEndianAsciiIntegers) {
  EXPECT_EQ(ae::GET_URL_EVENT, 0x4755524Cu);
  EXPECT_EQ(ae::GET_URL_EVENT, 1196773964u);
  EXPECT_EQ(ae::DIRECT_OBJECT_KEYWORD, 0x2D2D2D2Du);
  EXPECT_EQ(ae::DIRECT_OBJECT_KEYWORD, 757935405u);
}

TEST(StrayCallbackOnThisSystem, ReturnsAtOnceLogsAndRegistersNothing) {
  korvo_test::TempHome home;
  korvo_test::empty_all_slots();
  ASSERT_NE(ae::current_system().os(), platform::OsFamily::kMacOS);
  const auto handler_before = ob::_apple_event_handler;
  const auto start = Clock::now();
  ob::wait_briefly_for_stray_callback_and_forward();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(home.diag_log(), "");
  EXPECT_EQ(ob::_apple_event_handler, handler_before);
  // Registering needs the Apple Event manager, which this system lacks.
  EXPECT_ANY_THROW(ob::register_url_scheme_handler());
}

TEST_F(StrayCallback, NothingArrivesWithinTheTimeOut) {
  const auto start = Clock::now();
  ob::wait_briefly_for_stray_callback_and_forward(0.5);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(fake_->application_started());
  EXPECT_EQ(fake_->handlers_installed(), 1);
  // Each slice lasts at least 0.1 s, and the deadline is tested before each: at
  // most one slice starts after the time-out has (nearly) passed.
  EXPECT_GE(fake_->slices(), 1);
  EXPECT_LE(fake_->slices(), 6);
  EXPECT_EQ(home_.diag_log().substr(21), REGISTERED);  // the registration is all that is logged
}

TEST_F(StrayCallback, ACallbackInTheFirstSliceIsForwardedOnce) {
  auto instance = start_instance();
  fake_->post_get_url("korvo://app-open#access_token=STRAYTOKEN&state=g1");
  const auto start = Clock::now();
  ob::wait_briefly_for_stray_callback_and_forward();
  EXPECT_LT(Clock::now() - start, 3s);  // well before the 5 s time-out
  EXPECT_EQ(fake_->slices(), 1);
  EXPECT_THAT(deliveries(*instance, 1),
              ElementsAre("[oauth_bridge] delivered Google callback: 'korvo://app-open#access_token=***&state=g1'"));
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] second instance caught a stray Google callback, forwarding: "
                             "'korvo://app-open#access_token=***&state=g1'\n"));
  EXPECT_THAT(log, Not(HasSubstr("STRAYTOKEN")));
}

TEST_F(StrayCallback, CallbacksOfSeveralKindsAreForwardedAppleThenResetThenGoogle) {
  auto instance = start_instance();
  fake_->post_get_url("korvo://app-open#state=google");
  fake_->post_get_url("korvo://app-open?oid=OID1&resetPassCode=RPC1&username=u");
  fake_->post_get_url("signinwithapple://cb?code=C1&state=apple");
  ob::wait_briefly_for_stray_callback_and_forward();
  EXPECT_THAT(deliveries(*instance, 3),
              ElementsAre("[oauth_bridge] delivered callback: 'signinwithapple://cb?code=***&state=apple'",
                          "[oauth_bridge] delivered reset-password callback: "
                          "'korvo://app-open?oid=***&resetPassCode=***&username=u'",
                          "[oauth_bridge] delivered Google callback: 'korvo://app-open#state=google'"));
  std::vector<std::string> stray;
  for (const auto& m : messages(home_.diag_log()))
    if (m.find("second instance") != std::string::npos) stray.push_back(m);
  EXPECT_THAT(stray, ElementsAre(HasSubstr("stray Apple callback"), HasSubstr("stray reset-password callback"),
                                 HasSubstr("stray Google callback")));
}

// A wrapped reset link whose code holds an encoded blank and an ampersand: the
// duplicate launch's line and the running instance's line show no byte of the
// secrets, and the instance stores the link exactly as the duplicate did.
TEST_F(StrayCallback, AHostileStrayLinkLeavesNoSecretInEitherLog) {
  auto instance = start_instance();
  const std::string link =
      "korvo%3A%2F%2Fapp-open%3Foid%3DOIDSEC%26resetPassCode%3DHEADSEC%2520%2526TAILSEC%26username%3Du";
  fake_->post_get_url(link);
  ob::wait_briefly_for_stray_callback_and_forward();
  EXPECT_EQ(korvo_test::slot_state(korvo_test::CallbackKind::ResetPassword).url,
            "korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC &TAILSEC&username=u");
  const std::string shown = "'korvo://app-open?oid=***&resetPassCode=***&username=u'";
  EXPECT_THAT(deliveries(*instance, 1), ElementsAre("[oauth_bridge] delivered reset-password callback: " + shown));
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("second instance caught a stray reset-password callback, forwarding: " + shown + "\n"));
  for (const char* secret : {"OIDSEC", "HEADSEC", "TAILSEC"}) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(StrayCallback, ACallbackThatArrivesLaterEndsTheWaitWithinASlice) {
  auto instance = start_instance();
  std::thread system([this] {
    // The event comes while the wait runs, not before it.
    std::this_thread::sleep_for(300ms);
    fake_->post_get_url("signinwithapple://cb?state=late");
  });
  const auto start = Clock::now();
  ob::wait_briefly_for_stray_callback_and_forward(5.0);
  EXPECT_LT(Clock::now() - start, 3s);  // well before the 5 s time-out
  system.join();
  EXPECT_THAT(deliveries(*instance, 1),
              ElementsAre("[oauth_bridge] delivered callback: 'signinwithapple://cb?state=late'"));
}

TEST_F(StrayCallback, EmptyAndMissingUrlsDispatchNothing) {
  fake_->post_get_url("");
  fake_->post_get_url(std::nullopt);
  ob::wait_briefly_for_stray_callback_and_forward(0.3);
  const auto lines = messages(home_.diag_log());
  ASSERT_EQ(lines.size(), 2u) << home_.diag_log();
  EXPECT_EQ(lines[0] + "\n", REGISTERED);
  EXPECT_EQ(lines[1],
            "[oauth_bridge] URL scheme handler error: "
            "platform::apple_events::MissingParameterError('the event has no such parameter')");
  EXPECT_FALSE(korvo_test::any_slot_set());
}

TEST_F(StrayCallback, AFailedForwardIsNotRetried) {
  // No instance runs: no port file, so the forward fails.
  fake_->post_get_url("signinwithapple://cb?state=lost");
  ob::wait_briefly_for_stray_callback_and_forward();
  const auto lines = messages(home_.diag_log());
  EXPECT_THAT(lines, ElementsAre(HasSubstr("registered macOS Apple Event handler"),
                                 "[oauth_bridge] delivered callback: 'signinwithapple://cb?state=lost'",
                                 "[oauth_bridge] second instance caught a stray Apple callback, forwarding: "
                                 "'signinwithapple://cb?state=lost'"));
}

TEST_F(StrayCallback, AZeroTimeOutTurnsTheRunLoopAtMostOnce) {
  ob::wait_briefly_for_stray_callback_and_forward(0);
  EXPECT_LE(fake_->slices(), 1);
  ob::wait_briefly_for_stray_callback_and_forward(-1);
  EXPECT_LE(fake_->slices(), 1);
}

TEST_F(StrayCallback, AFirstInstancesHandlerRoutesEventsLikeTheRelay) {
  ob::register_url_scheme_handler();
  ASSERT_NE(ob::_apple_event_handler, nullptr);
  ASSERT_TRUE(fake_->deliver_get_url_now("korvo%3A%2F%2Fapp-open%3Foid%3D3%26resetPassCode%3Dq"));
  EXPECT_TRUE(ob::_reset_password_callback_event.is_set());
  EXPECT_EQ(ob::wait_for_reset_password_callback(0).dump(), R"({"ok":true,"params":{"oid":"3","resetPassCode":"q"}})");
  ASSERT_TRUE(fake_->deliver_get_url_now("mailto:someone"));
  EXPECT_THAT(home_.diag_log(), HasSubstr("unrecognized custom-scheme callback, ignoring: 'mailto:someone'"));
}

}  // namespace
