// Callback slots, dispatch, normalisation, parameter extraction and the sign-in
// waits, in one process (no relay, no window).
#include "core/signin/oauth_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/logsafe.h"
#include "base/quote.h"
#include "base/json_text.h"
#include "platform/browser/browser.h"
#include "support/callback_slots.h"
#include "support/forked.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace ob = core::oauth_bridge;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

using korvo_test::empty_all_slots;
using Kind = korvo_test::CallbackKind;

// Each test runs with HOME in a fresh folder, empty slots and a browser stand-in
// that only records what it was asked to open.
class OauthBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_all_slots();
    platform::browser::set_launcher([this](const std::string& url) {
      std::lock_guard<std::mutex> hold(opened_lock_);
      opened_.push_back(url);
      if (on_open_) on_open_(url);
      return true;
    });
  }
  void TearDown() override {
    platform::browser::set_launcher(nullptr);
    for (auto& t : redirects_) t.join();
  }

  // What the provider does after the browser opened: deliver `callback` through
  // dispatch, from another thread. The sign-in emptied its slot before it
  // opened the browser, so the callback may come at any moment after.
  void play_redirect(std::string callback) {
    on_open_ = [this, callback](const std::string&) {
      redirects_.emplace_back([callback] { ob::_dispatch_callback_url(callback); });
    };
  }

  std::size_t browsers_opened() {
    std::lock_guard<std::mutex> hold(opened_lock_);
    return opened_.size();
  }

  korvo_test::TempHome home_;
  std::mutex opened_lock_;
  std::vector<std::string> opened_;
  std::function<void(const std::string&)> on_open_;
  std::vector<std::thread> redirects_;
};

// ---------------------------------------------------------------------------
// Normalisation

struct NormalizeCase {
  std::string input;
  int max_passes;
  std::string expected;
};

TEST(NormalizePercentEncoding, DecodesAsciiRunsUpToTheGivenPasses) {
  const std::string fffd = "\xEF\xBF\xBD";
  const NormalizeCase cases[] = {
      {"%2525254a", 3, "%4a"},                   // three levels undone, the fourth kept
      {"%25254a", 3, "J"},                       // stops when a pass changes nothing
      {"a+b%20c", 3, "a+b c"},                   // "+" is not a space
      {"%zz%4", 3, "%zz%4"},                     // not escapes
      {"%4A%4a", 3, "JJ"},                       // either case of hex digits
      {"%ff", 3, fffd},                          // not UTF-8
      {"%C3\xC3\xA9%A9", 3, fffd + "\xC3\xA9" + fffd},  // never joined across é
      {"%C3%A9", 3, "\xC3\xA9"},                 // é from two escapes
      {"%E2%82%AC", 3, "\xE2\x82\xAC"},          // €
      {"%E2%82", 3, fffd},                       // truncated: one maximal subpart
      {"%E2%82x", 3, fffd + "x"},
      {"%F0%80%80", 3, fffd + fffd + fffd},      // overlong lead: each byte alone
      {"%ED%A0%80", 3, fffd + fffd + fffd},      // surrogate
      {"%C0%AF", 3, fffd + fffd},
      {"%F4%90%80%80", 3, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"%F0%9F%98%80", 3, "\xF0\x9F\x98\x80"},
      {"\xC3\xA9%41", 3, "\xC3\xA9" "A"},         // other runs pass through
      {"no escapes", 3, "no escapes"},
      {"%2541", 1, "%41"},
      {"%41", 0, "%41"},
      {"%41", -1, "%41"},
      {"", 3, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ob::normalize_percent_encoding(c.input, c.max_passes), c.expected)
        << "input " << c.input << " passes " << c.max_passes;
  EXPECT_EQ(ob::normalize_percent_encoding("%2525254a"), "%4a");  // default of three passes
}

// ---------------------------------------------------------------------------
// Dispatch

constexpr std::optional<Kind> NONE = std::nullopt;

struct DispatchCase {
  std::string url;
  std::optional<Kind> kind;  // none: dropped
  std::string stored;        // the slot's URL when delivered
};

TEST_F(OauthBridge, DispatchRoutesEachUrlToItsSlotInItsStoredForm) {
  const DispatchCase cases[] = {
      {"signinwithapple://cb?code=c1&state=s1", Kind::Apple, "signinwithapple://cb?code=c1&state=s1"},
      {"signinwithapple://cb?state=a%20b", Kind::Apple, "signinwithapple://cb?state=a%20b"},  // never normalised
      {"SIGNINWITHAPPLE://cb?code=c", NONE, ""},
      {"signinwithapple%3A//cb?code=c", NONE, ""},
      {"korvo%3A%2F%2Fapp-open%3Foid%3D7%26resetPassCode%3Dr%26username%3Du", Kind::ResetPassword,
       "korvo://app-open?oid=7&resetPassCode=r&username=u"},
      {"korvo%253A%252F%252Fapp-open%253Foid%253D7", Kind::ResetPassword, "korvo://app-open?oid=7"},
      {"korvo://app-open#access_token=tok&state=s", Kind::Google, "korvo://app-open#access_token=tok&state=s"},
      {"korvo://app-open#error=access_denied&state=s", Kind::Google, "korvo://app-open#error=access_denied&state=s"},
      {"korvo://app-opener?x=1", Kind::Google, "korvo://app-opener?x=1"},
      {"korvo://app-open#state=void=1", Kind::ResetPassword, "korvo://app-open#state=void=1"},
      {"KORVO://app-open#state=s", NONE, ""},
      {"https://example.test/?code=c", NONE, ""},
      {"", NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    empty_all_slots();
    std::filesystem::remove(home_.data_dir() / "startup.log");
    ob::_dispatch_callback_url(c.url);
    for (Kind k : {Kind::Apple, Kind::Google, Kind::ResetPassword}) {
      const korvo_test::SlotState slot = korvo_test::slot_state(k);
      if (k == c.kind) {
        EXPECT_TRUE(slot.event_set);
        EXPECT_EQ(slot.url, c.stored);
      } else {
        EXPECT_FALSE(slot.event_set);
        EXPECT_EQ(slot.url, std::nullopt);
      }
    }
    const std::string log = home_.diag_log();
    if (!c.kind)
      EXPECT_THAT(log, HasSubstr("[oauth_bridge] unrecognized custom-scheme callback, ignoring: '" +
                                 core::logsafe::redact(c.url) + "'"));
    else
      EXPECT_THAT(log, Not(HasSubstr("unrecognized")));
  }
}

TEST_F(OauthBridge, DeliveryLinesNameTheKindAndMaskSecrets) {
  ob::deliver_apple_callback("signinwithapple://cb?code=APPLECODE&state=s1");
  ob::deliver_google_callback("korvo://app-open#access_token=GTOKEN&state=s2");
  ob::deliver_reset_password_callback("korvo://app-open?oid=OID9&resetPassCode=RPC9&username=u");
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] delivered callback: 'signinwithapple://cb?code=***&state=s1'\n"));
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] delivered Google callback: 'korvo://app-open#access_token=***&state=s2'\n"));
  EXPECT_THAT(log, HasSubstr("[oauth_bridge] delivered reset-password callback: "
                             "'korvo://app-open?oid=***&resetPassCode=***&username=u'\n"));
  for (const char* secret : {"APPLECODE", "GTOKEN", "OID9", "RPC9"}) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// Hostile links: secret values that hold what ends a value for `redact`
// (blanks, quotes, line breaks) or what looks like the next parameter once
// decoded (ampersands and hashes encoded once, twice, three times), and whole
// links wrapped in another level of encoding. However they come, no byte of a
// secret reaches the log file: the value is masked up to the next parameter
// of the URL as it arrived.
struct HostileLink {
  std::string url;
  std::optional<Kind> kind;
  std::vector<std::string> secrets;  // none of these may appear in the log
  std::string shown;                 // how the delivery (or the refusal) shows the URL
};

const HostileLink HOSTILE_LINKS[] = {
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%20TAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%26TAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%2526TAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%252526TAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%2520%2526x%253DTAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC\"TAILSEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC%27TAILSEC'END&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC", "END"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open?oid=OIDSEC&resetPassCode=HEADSEC\nTAILSEC%0D%0AMORESEC&username=u", Kind::ResetPassword,
     {"OIDSEC", "HEADSEC", "TAILSEC", "MORESEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo%3A%2F%2Fapp-open%3Foid%3DOIDSEC%26resetPassCode%3DHEADSEC%2520TAILSEC%26username%3Du",
     Kind::ResetPassword, {"OIDSEC", "HEADSEC", "TAILSEC"}, "korvo://app-open?oid=***&resetPassCode=***&username=u"},
    {"korvo://app-open#access_token=HEADSEC%20TAILSEC%23MORESEC&state=s", Kind::Google,
     {"HEADSEC", "TAILSEC", "MORESEC"}, "korvo://app-open#access_token=***&state=s"},
    {"korvo://app-open#access_token=HEADSEC%2523TAILSEC&state=s", Kind::Google, {"HEADSEC", "TAILSEC"},
     "korvo://app-open#access_token=***&state=s"},
    {"signinwithapple://cb?code=HEADSEC%20TAILSEC&id_token=IDSEC%2526MORESEC&state=s", Kind::Apple,
     {"HEADSEC", "TAILSEC", "IDSEC", "MORESEC"}, "signinwithapple://cb?code=***&id_token=***&state=s"},
    {"signinwithapple://cb?state=s%26code%3DHEADSEC%2520TAILSEC", Kind::Apple, {"HEADSEC", "TAILSEC"},
     "signinwithapple://cb?state=s%26code%3D***"},
    {"korvox://x?password=HEADSEC%20TAILSEC&otp=OTPSEC%0A", std::nullopt, {"HEADSEC", "TAILSEC", "OTPSEC"},
     "korvox://x?password=***&otp=***"},
};

TEST_F(OauthBridge, HostileLinksLeaveNoByteOfTheirSecretsInTheLog) {
  for (const HostileLink& link : HOSTILE_LINKS) {
    SCOPED_TRACE(link.url);
    empty_all_slots();
    std::filesystem::remove(home_.data_dir() / "startup.log");
    ob::_dispatch_callback_url(link.url);
    if (link.kind) {
      // Routing and the stored URL are as before: only the log line changed.
      const std::string stored = *link.kind == Kind::Apple ? link.url : ob::normalize_percent_encoding(link.url);
      EXPECT_EQ(korvo_test::slot_state(*link.kind).url, stored);
    }
    // The start-up's own delivery of a reset link that its command line carried.
    if (link.kind == Kind::ResetPassword)
      ob::deliver_reset_password_callback(ob::normalize_percent_encoding(link.url), link.url);

    const std::string log = home_.diag_log();
    for (const std::string& secret : link.secrets) EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(log, HasSubstr(core::quote::quoted(link.shown) + "\n"));
  }
}

TEST(LoggableUrl, MasksValuesInTheUrlsOwnStructureAtEveryLevelOfEncoding) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      // Up to the next parameter, whatever the value holds.
      {"korvo://app-open?oid=1 2&resetPassCode=a'b\"c\nd&username=u",
       "korvo://app-open?oid=***&resetPassCode=***&username=u"},
      {"signinwithapple://cb?code=x#state=y", "signinwithapple://cb?code=***#state=y"},
      {"/cb?state=x?code=y&z=1", "/cb?state=x?code=***&z=1"},
      {"code=a=code=b&c", "code=***&c"},
      // Names, boundaries and empty values as redact reads them.
      {"x-code=y&barcode=z&codes=w&my_password=v&CODE=q", "x-code=***&barcode=z&codes=w&my_password=v&CODE=***"},
      {"code=&state=y", "code=&state=y"},
      {"code=***", "code=***"},
      // A wrapped link: the parameters that decoding reveals are masked over the
      // bytes that encode them; everything else stays as it came.
      {"korvo%3A%2F%2Fapp-open%3Foid%3D7%26resetPassCode%3Dr%2520s%26username%3Du",
       "korvo%3A%2F%2Fapp-open%3Foid%3D***%26resetPassCode%3D***%26username%3Du"},
      {"korvo%253A%252F%252Fapp-open%253Foid%253D7%2526username%253Du",
       "korvo%253A%252F%252Fapp-open%253Foid%253D***%2526username%253Du"},
      // Beyond the passes normalisation makes, nothing is a parameter.
      {"x?y=%2525252526code%25252525253Dz", "x?y=%2525252526code%25252525253Dz"},
      // Bytes that are not UTF-8 and characters outside ASCII around the escapes.
      {"korvo://app-open#access_token=\xff%C3\xa9%A9&state=\xe2\x82",
       "korvo://app-open#access_token=***&state=\xe2\x82"},
      {"r\xc3\xa9sum\xc3\xa9?code=%E2%82%AC&x=%E2%82%AC", "r\xc3\xa9sum\xc3\xa9?code=***&x=%E2%82%AC"},
      // Not URLs at all: command-line arguments pass unchanged.
      {"--apply-update", "--apply-update"},
      {"/opt/korvo/Dovrel", "/opt/korvo/Dovrel"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ob::loggable_url(c.url), c.shown) << c.url;
    // Normalised, as the log shows an app-open link, it shows no value either.
    const std::string normalized = ob::normalize_percent_encoding(ob::loggable_url(c.url));
    for (const auto& [begin, end] : core::logsafe::url_secret_values(normalized))
      EXPECT_EQ(normalized.substr(begin, end - begin), "***") << c.url;
  }
  EXPECT_EQ(ob::normalize_percent_encoding(
                ob::loggable_url("korvo%3A%2F%2Fapp-open%3Foid%3D7%26resetPassCode%3Dr%2526s%26username%3Du")),
            "korvo://app-open?oid=***&resetPassCode=***&username=u");
}

TEST_F(OauthBridge, LogLinesAreStampedTaggedAndCreateTheirFolder) {
  ASSERT_FALSE(std::filesystem::exists(home_.data_dir()));
  ob::_log("[frontend] hello");
  const std::string log = home_.diag_log();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  \[oauth_bridge\] \[frontend\] hello\n)")))
      << log;
}

TEST_F(OauthBridge, LogSurvivesAFolderThatCannotBeCreated) {
  // HOME is a regular file: the data folder cannot be made below it.
  const std::filesystem::path file = home_.path() / "not-a-folder";
  std::ofstream(file) << "x";
  ::setenv("HOME", file.c_str(), 1);
  testing::internal::CaptureStdout();
  ob::_log("still printed");
  const std::string printed = testing::internal::GetCapturedStdout();
  ::setenv("HOME", home_.path().c_str(), 1);
  EXPECT_EQ(printed, "[oauth_bridge] still printed\n");
}

TEST_F(OauthBridge, LogNeverWaitsOnAPipeAtTheLogsPath) {
  std::filesystem::create_directories(home_.data_dir());
  ASSERT_EQ(::mkfifo((home_.data_dir() / "startup.log").c_str(), 0600), 0);
  const int status = korvo_test::run_forked([] {
    ::alarm(10);  // a _log that waits for a reader is killed
    ob::_log("lost");
    return 0;
  });
  EXPECT_EQ(status, 0) << "_log waited on the pipe";
}

// ---------------------------------------------------------------------------
// Parameters

TEST(ExtractRedirectParams, FindsTheEightNamesVerbatimInFirstAppearanceOrder) {
  struct Case {
    std::string url;
    nlohmann::ordered_json expected;
  };
  using J = nlohmann::ordered_json;
  const Case cases[] = {
      {"korvo://app-open#error=access_denied&access_token=t", J{{"error", "access_denied"}, {"access_token", "t"}}},
      {"signinwithapple://cb?state=a?code=b&x=1", J{{"state", "a?code=b"}}},
      {"signinwithapple://cb?code=1&code=2&state=s", J{{"code", "2"}, {"state", "s"}}},
      {"signinwithapple://cb?code=&state=s", J{{"state", "s"}}},
      {"signinwithapple://cb?Code=1&codes=2&xstate=3", J::object()},
      {"signinwithapple://cb?code=c&id_token=i&state=s&user=%7B%22n%22%7D", J{{"code", "c"}, {"id_token", "i"}, {"state", "s"}}},
      {"korvo://app-open?oid=1&resetPassCode=r&username=a+b", J{{"oid", "1"}, {"resetPassCode", "r"}, {"username", "a+b"}}},
      {"korvo://app-open?x=1#state=s&code=c", J{{"state", "s"}, {"code", "c"}}},  // query and fragment alike
      {"korvo://app-open?state=a=b#", J{{"state", "a=b"}}},
      {"korvo://app-open", J::object()},
      {"", J::object()},
  };
  for (const auto& c : cases) {
    const auto params = ob::extract_redirect_params(c.url);
    ASSERT_TRUE(params.has_value()) << c.url;
    EXPECT_EQ(params->dump(), c.expected.dump()) << c.url;
  }
}

TEST(ExtractRedirectParams, HostListChecksTheHostOrItsParentDomains) {
  const std::vector<std::string> patterns{"example.com"};
  const struct {
    std::string url;
    bool passes;
  } cases[] = {
      {"https://example.com/cb?code=c", true},
      {"https://auth.login.example.com/cb?code=c", true},
      {"https://EXAMPLE.Com/cb?code=c", true},
      {"https://user:pw@example.com:8443/cb?code=c", true},
      {"https://badexample.com/cb?code=c", false},
      {"https://example.com.evil.test/cb?code=c", false},
      {"https://evil.test/?next=example.com&code=c", false},
      {"korvo:app-open?code=c", false},  // no authority, no host
  };
  for (const auto& c : cases) {
    const auto params = ob::extract_redirect_params(c.url, patterns);
    EXPECT_EQ(params.has_value(), c.passes) << c.url;
    if (params) {
      EXPECT_EQ(params->value("code", ""), "c");
    }
  }
  EXPECT_FALSE(ob::extract_redirect_params("https://example.com/?code=c", std::vector<std::string>{}).has_value());
}

// ---------------------------------------------------------------------------
// Time-outs as the page passes them

TEST(TimeoutSeconds, KeepsTheFormItWasGivenIn) {
  EXPECT_EQ(ob::TimeoutSeconds(180).text(), "180");
  EXPECT_EQ(ob::TimeoutSeconds(180.0).text(), "180.0");
  EXPECT_EQ(ob::TimeoutSeconds(0.25).text(), "0.25");
  EXPECT_EQ(ob::TimeoutSeconds(nlohmann::json::parse("180")).text(), "180");
  EXPECT_EQ(ob::TimeoutSeconds(nlohmann::json::parse("180.0")).text(), "180.0");
  EXPECT_EQ(ob::TimeoutSeconds(nlohmann::ordered_json::parse("1e20")).text(), "1e+20");
  EXPECT_EQ(ob::TimeoutSeconds(nlohmann::json::parse("-3")).text(), "-3");
  EXPECT_DOUBLE_EQ(ob::TimeoutSeconds(nlohmann::json::parse("2.5")).seconds(), 2.5);
  // A whole number beyond 64 bits, as the bridge reads it from the page.
  const ob::TimeoutSeconds big(core::json_text::parse("18446744073709552000"));
  EXPECT_EQ(big.text(), "18446744073709552000");
  EXPECT_EQ(big.seconds(), 18446744073709552000.0);
  for (const char* bad : {"null", "true", "\"180\"", "[1]", "{}"})
    EXPECT_THROW(ob::TimeoutSeconds{nlohmann::json::parse(bad)}, std::invalid_argument) << bad;
}

// ---------------------------------------------------------------------------
// Sign-in waits

TEST_F(OauthBridge, GoogleSignInOpensTheBrowserAndAnswersTheRedirectsParams) {
  play_redirect("korvo://app-open#access_token=GTOKEN123&state=st%3D1");
  const auto result = ob::open_google_signin("https://accounts.example.test/o/auth?client_id=x&state=st", 5);
  EXPECT_EQ(result.dump(), R"({"ok":true,"params":{"access_token":"GTOKEN123","state":"st=1"}})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], "https://accounts.example.test/o/auth?client_id=x&state=st");
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("opening system browser for 'https://accounts.example.test/o/auth?client_id=x&state=st'"));
  EXPECT_THAT(log, Not(HasSubstr("GTOKEN123")));
}

TEST_F(OauthBridge, AppleSignInAnswersTheProvidersErrorOrMissingParams) {
  play_redirect("signinwithapple://cb?error=user_cancelled&code=C0DE&state=s");
  EXPECT_EQ(ob::open_apple_signin("https://appleid.example.test/auth", 5).dump(),
            R"({"ok":false,"error":"user_cancelled"})");
  play_redirect("signinwithapple://cb?user=x");
  EXPECT_EQ(ob::open_apple_signin("https://appleid.example.test/auth", 5).dump(),
            R"({"ok":false,"error":"no params in callback"})");
  EXPECT_THAT(home_.diag_log(), Not(HasSubstr("C0DE")));
}

TEST_F(OauthBridge, SignInDiscardsACallbackLeftFromAnEarlierAttempt) {
  ob::deliver_apple_callback("signinwithapple://cb?code=OLD&state=old");
  const auto result = ob::open_apple_signin("https://appleid.example.test/auth", 0.1);
  EXPECT_EQ(result.dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(korvo_test::slot_state(Kind::Apple).url, std::nullopt);
}

TEST_F(OauthBridge, ANonWebAddressIsNeverHandedToTheDesktop) {
  EXPECT_EQ(ob::open_apple_signin("file:///etc/passwd", 0).dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OauthBridge, TimeOutLinesShowTheTimeOutAsPassed) {
  EXPECT_EQ(ob::open_google_signin("https://g.example.test/", 0).dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(ob::open_google_signin("https://g.example.test/", 0.0).dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(ob::open_apple_signin("https://a.example.test/", nlohmann::json::parse("0.2")).dump(),
            R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(ob::open_apple_signin("https://a.example.test/", -1).dump(), R"({"ok":false,"error":"timed out"})");
  const std::string log = home_.diag_log();
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] timed out after 0s waiting for the korvo://app-open (Google) callback\n"));
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] timed out after 0.0s waiting for the korvo://app-open (Google) callback\n"));
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] timed out after 0.2s waiting for the signinwithapple:// callback\n"));
  EXPECT_THAT(log, HasSubstr("  [oauth_bridge] timed out after -1s waiting for the signinwithapple:// callback\n"));
}

TEST_F(OauthBridge, ATimedOutWaitTakesAboutItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  ob::open_google_signin("https://g.example.test/", 0.3);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

TEST_F(OauthBridge, TwoSignInsOfOneKindWakeOnOneCallback) {
  std::thread other([&] {
    // The second call must not clear the slot after the callback arrived: start
    // both before the redirect plays.
    const auto r = ob::open_apple_signin("https://a.example.test/1", 5);
    EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"c","state":"s"}})");
  });
  // Each sign-in empties the slot and then opens the browser.
  EXPECT_TRUE(korvo_test::wait_until([&] { return browsers_opened() == 1; }, 30s));
  std::thread redirect([&] {
    EXPECT_TRUE(korvo_test::wait_until([&] { return browsers_opened() == 2; }, 30s));
    ob::_dispatch_callback_url("signinwithapple://cb?code=c&state=s");
  });
  // This call clears the slot too, but before the callback arrives.
  const auto r = ob::open_apple_signin("https://a.example.test/2", 5);
  EXPECT_EQ(r.dump(), R"({"ok":true,"params":{"code":"c","state":"s"}})");
  redirect.join();
  other.join();
}

TEST_F(OauthBridge, PasswordResetWaitTakesTheLatestLinkOnce) {
  ob::deliver_reset_password_callback("korvo://app-open?oid=1&resetPassCode=a&username=first");
  ob::deliver_reset_password_callback("korvo://app-open?oid=2&resetPassCode=b&username=a+b");
  EXPECT_TRUE(korvo_test::slot_state(Kind::ResetPassword).event_set);
  const std::string log_before = home_.diag_log();
  EXPECT_EQ(ob::wait_for_reset_password_callback(0).dump(),
            R"({"ok":true,"params":{"oid":"2","resetPassCode":"b","username":"a+b"}})");
  EXPECT_EQ(ob::wait_for_reset_password_callback(0).dump(), R"({"ok":false,"error":"timed out"})");
  EXPECT_EQ(home_.diag_log(), log_before);  // the wait logs nothing
  const korvo_test::SlotState slot = korvo_test::slot_state(Kind::ResetPassword);
  EXPECT_FALSE(slot.event_set);
  EXPECT_EQ(slot.url, std::nullopt);
}

TEST_F(OauthBridge, PasswordResetWaitWakesOnALaterDelivery) {
  std::thread link([] {
    // A delivery that comes while the wait runs (one before it is taken as well).
    std::this_thread::sleep_for(100ms);
    ob::_dispatch_callback_url("korvo://app-open?oid%3D5%26resetPassCode%3Dz%26username%3Dq");
  });
  EXPECT_EQ(ob::wait_for_reset_password_callback(5).dump(),
            R"({"ok":true,"params":{"oid":"5","resetPassCode":"z","username":"q"}})");
  link.join();
}

}  // namespace
