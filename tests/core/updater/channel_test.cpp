#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/net/https_client.h"
#include "core/updater/updater.h"
#include "platform/process/process.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/update_channel.h"

namespace fs = std::filesystem;
namespace updater = core::updater;
using korvo_test::ScopedEnv;
using korvo_test::TlsServer;
using korvo_test::UpdateChannel;
using Step = TlsServer::Step;
using updater::Json;
using updater::UpdateError;
using updater::UpdateOffer;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view INVALID_LINE =
    "update manifest signature INVALID — refusing (possible tampered/unsigned manifest)";
constexpr std::string_view SIZE_LINE = "update manifest artifact size is invalid or exceeds the safety limit";
constexpr std::string_view SEQUENCE_LINE = "update manifest has an invalid or missing sequence — refusing";

const std::string SHA = std::string(64, 'a');

// ---------------------------------------------------------------------------
// Platform keys, Base64, base URLs, build settings

TEST(PlatformKeys, FollowTheOperatingSystemAndOnlyMacNamesTheMachine) {
  using platform::OsFamily;
  struct Case {
    OsFamily os;
    std::string machine, platform, manifest;
  };
  const std::vector<Case> cases = {
      {OsFamily::kMacOS, "arm64", "mac", "mac-arm64"},
      {OsFamily::kMacOS, "x86_64", "mac", "mac-x86_64"},
      {OsFamily::kWindows, "AMD64", "win", "win64"},
      {OsFamily::kWindows, "ARM64", "win", "win64"},
      {OsFamily::kLinux, "aarch64", "linux", "linux"},
      {OsFamily::kOther, "riscv64", "linux", "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " " + c.machine);
    EXPECT_EQ(updater::platform_key(c.os), c.platform);
    EXPECT_EQ(updater::manifest_key(c.os, c.machine), c.manifest);
  }
  EXPECT_EQ(updater::platform_key(), "linux");
  EXPECT_EQ(updater::manifest_key(), "linux");
  EXPECT_FALSE(platform::process::machine_type().empty());
}

TEST(StrictBase64, DecodesOnlyTheStandardPaddedForm) {
  const std::string sixty_four(64, '\xfb');
  struct Good {
    std::string text, bytes;
  };
  const std::vector<Good> good = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {UpdateChannel::base64(sixty_four), sixty_four},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    EXPECT_EQ(updater::internal::decode_base64_strict(g.text), g.bytes);
  }
  const std::string sig = UpdateChannel::base64(sixty_four);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"url_safe_minus", "-_-_"},
      {"line_break_inside", sig.substr(0, 44) + "\n" + sig.substr(44)},
      {"blank_inside", "Zm9v Zm9v"},
      {"surrounding_white_space", " Zm9v"},
      {"missing_padding", "Zg"},
      {"one_padding_short", "Zg="},
      {"too_much_padding", "Zg==="},
      {"three_padding", "Z==="},
      {"only_padding", "===="},
      {"misplaced_padding", "Z=g="},
      {"data_after_padding", "Zg==Zm9v"},
      {"not_ascii", "Zm9\xc3\xa9"},
      {"nul", std::string("Zm9", 3) + '\0'},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(updater::internal::decode_base64_strict(text), std::invalid_argument);
  }
}

TEST(BaseUrl, TheVariableReplacesEveryEnvironmentAsGiven) {
  ScopedEnv url(std::string(updater::UPDATE_URL_VARIABLE), "https://mirror.example.invalid/u/ ");
  EXPECT_EQ(updater::_base_url("prod"), "https://mirror.example.invalid/u/ ");
  EXPECT_EQ(updater::_base_url("nonsense"), "https://mirror.example.invalid/u/ ");
}

TEST(BaseUrl, WithoutTheVariableTheBuildSettingOfTheEnvironment) {
  ScopedEnv env("DOVREL_ENV", "stage");
  for (const std::optional<std::string>& variable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv url(std::string(updater::UPDATE_URL_VARIABLE), variable);
    EXPECT_EQ(updater::_base_url("dev"), updater::UPDATE_BASE_URLS.at("dev"));
    EXPECT_EQ(updater::_base_url("prod"), updater::UPDATE_BASE_URLS.at("prod"));
    EXPECT_EQ(updater::_base_url(), updater::UPDATE_BASE_URLS.at("stage")) << "the build environment by default";
    EXPECT_THROW(updater::_base_url("test"), std::invalid_argument);
  }
}

TEST(BuildSettings, ThreeHttpsBasesAndA32ByteKey) {
  ASSERT_EQ(updater::UPDATE_BASE_URLS.size(), 3u);
  for (const char* env : {"dev", "stage", "prod"}) {
    const std::string& base = updater::UPDATE_BASE_URLS.at(env);
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    EXPECT_NE(base.back(), '/') << base;
  }
  EXPECT_EQ(updater::MANIFEST_PUBKEY().size(), 32u);
}

// ---------------------------------------------------------------------------
// The check against a real channel

class Check : public ::testing::Test {
 protected:
  std::optional<UpdateOffer> run(std::string_view version = "1.0.0") {
    return updater::internal::check(version, channel_.public_key());
  }
  // A manifest whose `platforms` holds this machine's entry.
  static std::string with_entry(const Json& entry, const Json& sequence = 3) {
    return Json{{"sequence", sequence}, {"platforms", {{"linux", entry}}}}.dump();
  }
  static Json entry(const Json& size = 4096, const Json& version = "2.0.0") {
    return {{"version", version}, {"file", "releases/Dovrel-2.0.0.tar.gz"}, {"sha256", SHA}, {"size", size}};
  }
  std::string logged() const { return home_.diag_log(); }
  bool logged_line(std::string_view line) const {
    return logged().find("  [updater] " + std::string(line) + "\n") != std::string::npos;
  }
  fs::path state_file() const { return home_.data_dir() / "update_state.json"; }

  korvo_test::TempHome home_;
  UpdateChannel channel_;
};

TEST_F(Check, OffersThisPlatformsEntryAfterTwoPlainRequests) {
  channel_.publish(with_entry(entry()));
  const auto offer = run("1.0.0");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (UpdateOffer{"2.0.0", channel_.base_url() + "/releases/Dovrel-2.0.0.tar.gz", SHA, 4096}));

  const auto requests = channel_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/channel/dovrel-manifest.json");
  EXPECT_EQ(requests[1].target, "/channel/dovrel-manifest.json.sig");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "Dovrel/1.0.0 (linux; " + platform::process::machine_type() + ")");
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("Range"));
  }
  EXPECT_EQ(korvo_test::read_file(state_file()), R"({"dev": 3})");
  EXPECT_EQ(logged(), "");
}

struct Outcome {
  std::string name;
  std::string manifest;
  bool offered;
  std::string line;  // the one log line expected, or "" for none
};

TEST_F(Check, ManifestContentDecidesTheOffer) {
  auto platforms = [](const Json& value) { return Json{{"sequence", 3}, {"platforms", value}}.dump(); };
  const std::vector<Outcome> cases = {
      {"entry", with_entry(entry()), true, ""},
      {"lower_version_is_offered_too", with_entry(entry(4096, "0.9.0")), true, ""},
      {"same_version", with_entry(entry(4096, "1.0.0")), false, ""},
      {"largest_size", with_entry(entry(2147483648)), true, ""},
      {"other_keys_ignored", R"({"sequence": 3, "note": [1, {}], "platforms": {"linux": {"version": "2", "file": "f",
        "sha256": "x", "size": 1, "signed_by": "me"}, "mac-arm64": 5}})",
       true, ""},
      {"no_platforms", R"({"sequence": 3})", false, ""},
      {"platforms_null", platforms(nullptr), false, ""},
      {"platforms_false", platforms(false), false, ""},
      {"platforms_zero", platforms(0), false, ""},
      {"platforms_empty_text", platforms(""), false, ""},
      {"platforms_empty_array", platforms(Json::array()), false, ""},
      {"platforms_empty_object", platforms(Json::object()), false, ""},
      {"other_platform_only", platforms({{"win64", entry()}}), false, ""},
      {"entry_null", with_entry(nullptr), false, ""},
      {"entry_false", with_entry(false), false, ""},
      {"entry_zero", with_entry(0), false, ""},
      {"entry_empty_text", with_entry(""), false, ""},
      {"entry_empty_array", with_entry(Json::array()), false, ""},
      {"entry_empty_object", with_entry(Json::object()), false, ""},
      {"size_above_limit", with_entry(entry(2147483649)), false, std::string(SIZE_LINE)},
      {"size_zero", with_entry(entry(0)), false, std::string(SIZE_LINE)},
      {"size_negative", with_entry(entry(-1)), false, std::string(SIZE_LINE)},
      {"size_true", with_entry(entry(true)), false, std::string(SIZE_LINE)},
      {"size_fraction", with_entry(entry(1.5)), false, std::string(SIZE_LINE)},
      {"size_text", with_entry(entry("4096")), false, std::string(SIZE_LINE)},
      {"size_missing", with_entry(Json{{"version", "2"}, {"file", "f"}, {"sha256", SHA}}), false, std::string(SIZE_LINE)},
      {"sequence_missing", Json{{"platforms", {{"linux", entry()}}}}.dump(), false, std::string(SEQUENCE_LINE)},
      {"sequence_null", with_entry(entry(), nullptr), false, std::string(SEQUENCE_LINE)},
      {"sequence_true", with_entry(entry(), true), false, std::string(SEQUENCE_LINE)},
      {"sequence_zero", with_entry(entry(), 0), false, std::string(SEQUENCE_LINE)},
      {"sequence_fraction", with_entry(entry(), 1.5), false, std::string(SEQUENCE_LINE)},
      {"sequence_text", with_entry(entry(), "3"), false, std::string(SEQUENCE_LINE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_file());
    const std::size_t log_before = logged().size();
    channel_.publish(c.manifest);
    const auto offer = run("1.0.0");
    EXPECT_EQ(offer.has_value(), c.offered);
    const std::string lines = logged().substr(log_before);
    if (c.line.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find("  [updater] " + c.line + "\n"), std::string::npos) << lines;
    }
  }
}

TEST_F(Check, AnAcceptedManifestWithoutThisPlatformStillRaisesTheSequence) {
  korvo_test::write_file(state_file(), R"({"dev": 2, "prod": 40})");
  channel_.publish(R"({"sequence": 9, "platforms": {"mac-arm64": {}}})");
  EXPECT_FALSE(run());
  EXPECT_EQ(korvo_test::read_file(state_file()), R"({"dev": 9, "prod": 40})");
  EXPECT_EQ(logged(), "");
}

TEST_F(Check, UnusableVerifiedManifestsReachTheCaller) {
  struct Case {
    std::string name, manifest;
  };
  const std::vector<Case> cases = {
      {"not_utf8", "{\"sequence\": 3, \"x\": \"\xff\"}"},
      {"not_json", "sequence=3"},
      {"byte_order_mark", "\xef\xbb\xbf{\"sequence\": 3}"},
      {"top_level_array", "[{\"sequence\": 3}]"},
      {"platforms_text", R"({"sequence": 3, "platforms": "linux"})"},
      {"platforms_array", R"({"sequence": 3, "platforms": [{"linux": {}}]})"},
      {"entry_number", with_entry(5)},
      {"entry_text", with_entry("2.0.0")},
      {"version_missing", with_entry(Json{{"file", "f"}, {"sha256", SHA}, {"size", 1}})},
      {"file_missing", with_entry(Json{{"version", "2"}, {"sha256", SHA}, {"size", 1}})},
      {"sha256_missing", with_entry(Json{{"version", "2"}, {"file", "f"}, {"size", 1}})},
      {"file_not_text", with_entry(Json{{"version", "2"}, {"file", 7}, {"sha256", SHA}, {"size", 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.publish(c.manifest);
    EXPECT_THROW(run(), std::runtime_error);
  }
}

TEST_F(Check, SignatureProblemsEndWithoutAnOffer) {
  const std::string manifest = with_entry(entry());
  const std::string good = UpdateChannel::base64(channel_.sign(manifest));
  const std::string fetch_failed = "update manifest signature could not be fetched/decoded (";
  struct Case {
    std::string name;
    std::string signature_text;
    std::string line_start;  // the log line begins so
    std::string line_part;   // and holds this
  };
  const std::vector<Case> cases = {
      {"1025_bytes", std::string(1025, 'A'), fetch_failed,
       "core::updater::UpdateError('update fetch exceeded its 1024-byte limit')) — treating as no update"},
      {"url_safe_alphabet", UpdateChannel::base64(std::string(64, '\xfb')), fetch_failed, "std::invalid_argument("},
      {"missing_padding", good.substr(0, 86), fetch_failed, "std::invalid_argument("},
      {"two_lines", good.substr(0, 44) + "\r\n" + good.substr(44), fetch_failed, "std::invalid_argument("},
      {"63_bytes", UpdateChannel::base64(channel_.sign(manifest).substr(0, 63)), std::string(INVALID_LINE), ""},
      {"65_bytes", UpdateChannel::base64(channel_.sign(manifest) + "x"), std::string(INVALID_LINE), ""},
      {"empty_document", "", std::string(INVALID_LINE), ""},
      {"white_space_only", " \r\n\t", std::string(INVALID_LINE), ""},
      {"of_other_bytes", UpdateChannel::base64(channel_.sign(manifest + " ")), std::string(INVALID_LINE), ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "url_safe_alphabet") {
      // The same signature in the URL-safe alphabet.
      c.signature_text = good;
      for (char& ch : c.signature_text) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      ASSERT_NE(c.signature_text, good) << "the signature holds a + or /";
    }
    const std::size_t log_before = logged().size();
    channel_.publish(manifest, c.signature_text);
    EXPECT_FALSE(run());
    const std::string lines = logged().substr(log_before);
    const auto at = lines.find("  [updater] " + c.line_start);
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_NE(lines.find(c.line_part, at), std::string::npos) << lines;
    EXPECT_FALSE(fs::exists(state_file())) << "nothing of an unverified manifest is used";
  }
}

TEST_F(Check, SignatureWithSurroundingAsciiWhiteSpaceIsAccepted) {
  const std::string manifest = with_entry(entry());
  channel_.publish(manifest, " \t\v\f\r\n" + UpdateChannel::base64(channel_.sign(manifest)) + "\r\n\n");
  EXPECT_TRUE(run());
}

TEST_F(Check, SignatureErrorsAreNamedInTheLine) {
  const std::string manifest = with_entry(entry());
  channel_.publish(manifest);
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json.sig"), TlsServer::Reply::answer(404, "Not Found"));
  EXPECT_FALSE(run());
  EXPECT_TRUE(logged_line("update manifest signature could not be fetched/decoded (core::https_client::Error("
                          "'HTTP Error 404: Not Found')) — treating as no update"))
      << logged();
}

TEST_F(Check, ManifestOfExactlyTheLimitIsReadWholeOneByteMoreFails) {
  std::string manifest = with_entry(entry());
  manifest.resize(updater::MAX_MANIFEST_BYTES, ' ');
  channel_.publish(manifest);
  EXPECT_TRUE(run());

  manifest.push_back(' ');
  channel_.publish(manifest);
  try {
    run();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "update fetch exceeded its 1048576-byte limit");
  }
}

TEST_F(Check, ManifestTransportErrorsReachTheCaller) {
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"), TlsServer::Reply::answer(503, "Busy"));
  try {
    run();
    ADD_FAILURE() << "no error";
  } catch (const core::https_client::Error& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(channel_.server().requests().size(), 1u) << "no signature request after a failed manifest";
}

TEST_F(Check, TheSignatureGetsWhatTheManifestLeftOfTheBudget) {
  // The manifest takes 1 s, the signature would come whole after another
  // 1.8 s: with a budget of its own the check would offer the update. The
  // manifest leaves its connection and handshake a whole second of the
  // budget, which a loaded machine can need.
  const std::string manifest = with_entry(entry());
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"),
                              korvo_test::raw_answer({"Content-Length: " + std::to_string(manifest.size())},
                                                     {Step::sleep(1000ms), Step::send(manifest)}));
  channel_.server().set_route(
      UpdateChannel::target("dovrel-manifest.json.sig"),
      korvo_test::raw_answer({}, {Step::sleep(1800ms), Step::send(UpdateChannel::base64(channel_.sign(manifest)))}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2600ms) << "the signature waited past the budget";
  EXPECT_NE(logged().find("[updater] update manifest signature could not be fetched/decoded ("), std::string::npos)
      << logged();
}

TEST_F(Check, ASpentBudgetFailsTheSignatureBeforeConnecting) {
  updater::_log("marker");
  const auto spent = std::chrono::steady_clock::now() - 1ms;
  try {
    updater::_fetch_limited(channel_.base_url() + "/dovrel-manifest.json.sig", "ua", 1024, spent, 2s);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "update fetch exceeded its total deadline");
  }
  EXPECT_TRUE(channel_.server().requests().empty());
}

// Every part of the head keeps the connection busy, so only the deadline itself
// can end a head that trickles in for longer than the budget.
TEST_F(Check, AHeadThatTricklesInIsCutAtTheDeadline) {
  TlsServer::Reply trickle;
  trickle.script = {Step::send("HTTP/1.1 200 OK\r\n")};
  for (int i = 0; i < 8; ++i) {
    trickle.script.push_back(Step::sleep(400ms));
    trickle.script.push_back(Step::send("X-Filler: " + std::to_string(i) + "\r\n"));
  }
  trickle.script.push_back(Step::send("Content-Length: 2\r\n\r\nok"));
  channel_.server().set_route(UpdateChannel::target("dovrel-manifest.json"), trickle);
  const auto start = std::chrono::steady_clock::now();
  try {
    updater::_fetch_limited(channel_.base_url() + "/dovrel-manifest.json", "ua", 1024, start + 1s, 2s);
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "update fetch exceeded its total deadline");
  }
  // The head takes 3.2 s in all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the head was awaited past the deadline";
}

TEST_F(Check, AnUnknownBuildEnvironmentFailsBeforeAnyRequest) {
  ScopedEnv env("DOVREL_ENV", "qa");
  channel_.publish(with_entry(entry()));
  EXPECT_THROW(run(), std::invalid_argument);
  EXPECT_TRUE(channel_.server().requests().empty());
}

TEST_F(Check, ABaseEndingInSlashGivesDoubleSlashesAndTheGuardKeepsTheBuildEnvironment) {
  ScopedEnv env("DOVREL_ENV", "stage");
  ScopedEnv url(std::string(updater::UPDATE_URL_VARIABLE), channel_.base_url() + "/");
  const std::string manifest = with_entry(entry(), 5);
  channel_.server().set_route("/channel//dovrel-manifest.json", korvo_test::ok(manifest));
  channel_.server().set_route("/channel//dovrel-manifest.json.sig",
                              korvo_test::ok(UpdateChannel::base64(channel_.sign(manifest))));
  const auto offer = run();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->url, channel_.base_url() + "//releases/Dovrel-2.0.0.tar.gz");
  EXPECT_EQ(korvo_test::read_file(state_file()), R"({"stage": 5})");
}

TEST_F(Check, ThePublicCheckTrustsOnlyTheBuiltInKey) {
  channel_.publish(with_entry(entry()));
  EXPECT_FALSE(updater::check("1.0.0"));
  EXPECT_TRUE(logged_line(INVALID_LINE)) << logged();
}

TEST_F(Check, SecretsInLogLinesAreMaskedOnStandardOutputAndInTheFile) {
  channel_.publish(with_entry(entry()));
  channel_.server().set_route(
      UpdateChannel::target("dovrel-manifest.json.sig"),
      TlsServer::Reply::answer(302, "Found", "", {"Location: http://127.0.0.1:9/sig?access_token=SECRET1&x=1"}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(run());
  const std::string printed = testing::internal::GetCapturedStdout();
  for (const std::string& text : {printed, logged()}) {
    EXPECT_EQ(text.find("SECRET1"), std::string::npos) << text;
    EXPECT_NE(text.find("[updater] update manifest signature could not be fetched/decoded ("), std::string::npos)
        << text;
    EXPECT_NE(text.find("access_token=***&x=1"), std::string::npos) << text;
  }
}

}  // namespace
