// The script bridge on a real page: the program's main window shows the
// bridge's fixture page, whose script calls every method of the page contract
// through the real bridge; behind the methods are the real record files, the
// real Secret Service of the test environment, a drive mounted through a loop
// device, a local HTTPS server, the real relay with a second process, and the
// network-log window. Each TEST runs in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/records/deletion_pending.h"
#include "core/shell/device.h"
#include "core/shell/digest.h"
#include "core/records/history.h"
#include "core/bridge/network_log.h"
#include "core/signin/oauth_bridge.h"
#include "core/records/session_store.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "platform/browser/browser.h"
#include "platform/system/system.h"
#include "support/bridge_page.h"
#include "support/callback_slots.h"
#include "support/child_process.h"
#include "support/car_drive.h"
#include "support/files.h"
#include "support/own_vault_entry.h"
#include "support/private_mounts.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

// The car drive is mounted in this process's private mounts, entered before
// the main window starts its threads.
[[maybe_unused]] const auto* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new korvo_test::PrivateMountsEnvironment);

namespace fs = std::filesystem;
namespace ob = core::oauth_bridge;
namespace s3 = core::storage::s3_upload;
using korvo_test::BridgePage;
using korvo_test::read_file;
using korvo_test::TlsServer;
using platform::webview::Json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

class BridgeOnPage : public ::testing::Test {
 protected:
  void SetUp() override { page_.set_up_modules(); }

  // The outcome of a call that failed: {"name": ..., "message": ...}.
  static Json failure(const Json& outcome) {
    if (outcome.value("ok", true) != false) return Json{{"not a failure", outcome}};
    return Json{{"name", outcome["error"]["name"]}, {"message", outcome["error"]["message"]}};
  }

  BridgePage page_;
};

// ---------------------------------------------------------------------------
// Records and session

class RecordsOnPage : public BridgeOnPage {
 protected:
  void SetUp() override {
    if (!korvo_test::in_test_environment()) GTEST_SKIP() << "needs scripts/with-test-env (a throwaway keyring)";
    BridgeOnPage::SetUp();
    core::session_store::use_facility(std::make_shared<korvo_test::OwnEntryFacility>());
    vault_ = std::make_shared<korvo_test::OwnEntryStore>(platform::credentials::make_secret_service_store());
  }
  void TearDown() override {
    if (!vault_) return;
    try {
      vault_->delete_secret(core::session_store::SERVICE, core::session_store::ACCOUNT);
    } catch (const std::exception&) {
    }
    core::session_store::use_facility(nullptr);
  }

  // This process's own session entry, as other Secret Service clients see it.
  std::optional<std::string> entry() {
    return vault_->get_secret(core::session_store::SERVICE, core::session_store::ACCOUNT);
  }

  std::shared_ptr<korvo_test::OwnEntryStore> vault_;
};

// A record the page builds goes into the history file and comes back with its
// members in the page's order, nested objects included.
TEST_F(RecordsOnPage, UploadHistoryKeepsThePagesKeyOrderThroughTheFile) {
  const fs::path file = page_.home.data_dir() / "upload_history.json";
  page_.run([&] {
    EXPECT_EQ(page_.value("dovrel.api.get_upload_history()"), Json::array());
    const Json trip = page_.value(
        "fixture.historyRoundTrip({zeta: 1, alpha: {yank: true, beta: [{d: 1, c: 2}]}, name: 'clip \\u00e9.mp4'})");
    EXPECT_EQ(trip["answer"], nullptr);
    EXPECT_EQ(trip["back"], trip["sent"]);
    EXPECT_EQ(trip["keys"], Json::array({"zeta", "alpha", "name"}));
    EXPECT_EQ(read_file(file),
              "[\n"
              "  {\n"
              "    \"zeta\": 1,\n"
              "    \"alpha\": {\n"
              "      \"yank\": true,\n"
              "      \"beta\": [\n"
              "        {\n"
              "          \"d\": 1,\n"
              "          \"c\": 2\n"
              "        }\n"
              "      ]\n"
              "    },\n"
              "    \"name\": \"clip \\u00e9.mp4\"\n"
              "  }\n"
              "]");

    EXPECT_EQ(page_.value("dovrel.api.clear_upload_history()"), nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(page_.value("dovrel.api.get_upload_history()"), Json::array());
  });
}

TEST_F(RecordsOnPage, EventLogDeletionFlagAndSession) {
  const fs::path data = page_.home.data_dir();
  page_.run([&] {
    // The event log: "at" first, then the page's members in its order.
    EXPECT_EQ(page_.value("dovrel.api.record_event({type: 'upload_done', zeta: 1, alpha: 'b'})"), nullptr);
    EXPECT_THAT(read_file(data / "event_log.jsonl"),
                MatchesRegex(std::string(R"(\{"at": "[-0-9T:.+]+", "type": "upload_done", )") +
                             R"("zeta": 1, "alpha": "b"\})" + "\n"));
    // A whole number beyond 64 bits keeps the digits the page's script wrote.
    EXPECT_EQ(page_.value("dovrel.api.record_event({at: 2 ** 64, n: [2 ** 64, -(2 ** 70)]})"), nullptr);
    EXPECT_THAT(read_file(data / "event_log.jsonl"),
                EndsWith("\n{\"at\": 18446744073709552000, \"n\": [18446744073709552000, -1.1805916207174113e+21]}\n"));

    // The deletion flag.
    EXPECT_EQ(page_.value("dovrel.api.get_deletion_pending()"), nullptr);
    EXPECT_EQ(page_.value("dovrel.api.set_deletion_pending('alex')"), nullptr);
    EXPECT_EQ(read_file(data / "deletion_pending.json"), R"({"username": "alex"})");
    EXPECT_EQ(page_.value("dovrel.api.get_deletion_pending()"), Json({{"username", "alex"}}));
    EXPECT_EQ(page_.value("dovrel.api.clear_deletion_pending()"), nullptr);
    EXPECT_FALSE(fs::exists(data / "deletion_pending.json"));
    EXPECT_EQ(page_.value("dovrel.api.get_deletion_pending()"), nullptr);

    // The session, in the real Secret Service.
    EXPECT_EQ(page_.value("dovrel.api.get_session()"), nullptr);
    const Json session = page_.value(R"JS((async () => {
      const session = {token: 't-1', user: {name: 'Alex', id: 7}, expires: 1.5};
      const answer = await dovrel.api.save_session(session);
      const back = await dovrel.api.get_session();
      return {answer, same: JSON.stringify(back) === JSON.stringify(session)};
    })())JS");
    EXPECT_EQ(session, Json({{"answer", nullptr}, {"same", true}}));
    EXPECT_EQ(entry(), R"({"token": "t-1", "user": {"name": "Alex", "id": 7}, "expires": 1.5})");
    EXPECT_EQ(page_.value("dovrel.api.clear_session()"), nullptr);
    EXPECT_EQ(page_.value("dovrel.api.get_session()"), nullptr);
    EXPECT_EQ(entry(), std::nullopt);
  });
}

// ---------------------------------------------------------------------------
// A car drive, from detection to upload, with names that are not UTF-8

std::string sha256_of(const std::string& bytes) { return core::digest::sha256_hex(bytes); }

TEST_F(BridgeOnPage, TheUploadRoadOnADriveKeepsNamesThatAreNotUtf8) {
  std::string refusal;
  const auto car = korvo_test::CarDrive::mount(64, refusal);
  if (!car) GTEST_SKIP() << refusal;
  const fs::path mount_point = car->root();

  // One minute of two cameras; the second camera's name holds the Latin-1 byte
  // 0xE4, which is no UTF-8. A folder and a file of such names beside it.
  const std::string stem = "2024-01-05_13-04-05";
  const std::string odd_camera = "b\xE4" "ck";
  car->write_minute(stem, {"front", odd_camera});
  korvo_test::write_file(car->recent_clips() / ".hidden.mp4", "hidden");
  const std::string odd_folder = "Fotos\xFF";
  const std::string odd_file = "bild\xFE.jpg";
  korvo_test::write_file(mount_point / odd_folder / odd_file, "jpeg");
  korvo_test::write_file(mount_point / "notes.txt", "notes");

  TlsServer server(page_.ca.issue({"127.0.0.1"}));
  const std::string staging = core::storage::footage::STAGING_DIR();
  page_.run([&] {
    const Json road = page_.value(
        "fixture.uploadRoad(" + BridgePage::js(mount_point.string()) + ", " + BridgePage::js(server.url("")) + ")",
        120s);
    ASSERT_TRUE(road.is_object());

    // Detection, checks and listings.
    const auto drive = std::find_if(road["drives"].begin(), road["drives"].end(),
                                    [&](const Json& d) { return d["path"] == mount_point.string(); });
    ASSERT_NE(drive, road["drives"].end()) << road["drives"].dump();
    EXPECT_EQ((*drive)["name"], "CAR");
    EXPECT_EQ(road["readable"], true);
    EXPECT_EQ(road["structure"], Json({{"ok", true}, {"reason", nullptr}}));
    std::vector<std::string> top;
    for (const Json& item : road["top"]) top.push_back(item["name"]);
    EXPECT_EQ(top, (std::vector<std::string>{odd_folder, "lost+found", "TeslaCam", "notes.txt"}));
    EXPECT_EQ(road["folderUnits"].back(), 0xDCFF) << "the page sees the stray byte as a lone surrogate";
    ASSERT_EQ(road["folder"].size(), 1u) << "the folder's path went back to the program unchanged";
    EXPECT_EQ(road["folder"][0]["name"], odd_file);
    EXPECT_EQ(road["folder"][0]["path"], (mount_point / odd_folder / odd_file).string());
    std::vector<std::string> all;
    for (const Json& item : road["all"]) all.push_back(item["name"]);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{stem + "-b\xE4" "ck.mp4", stem + "-front.mp4", odd_file,
                                             "notes.txt"}));

    // The scan and the upload set.
    EXPECT_EQ(road["scan"]["total_scanned"], 2);
    ASSERT_EQ(road["scan"]["eligible"].size(), 2u);
    const Json& set = road["set"];
    ASSERT_EQ(set["verdicts"].size(), 1u);
    EXPECT_EQ(set["verdicts"][0]["eligible"], true) << set["verdicts"].dump();
    EXPECT_EQ(road["sameWithNull"], true);
    EXPECT_EQ(road["sameWithEmpty"], true);
    EXPECT_EQ(road["strict"][0]["eligible"], false) << "thresholds reach the preparation";
    EXPECT_TRUE(fs::is_regular_file(fs::path(staging) / (stem + "-" + odd_camera + ".sei")));

    // Every file went to the server whole, the one with the odd name included.
    ASSERT_EQ(road["uploads"].size(), 6u);  // 2 clips, 2 tables, 1 fused table, 1 GPS log
    const std::vector<TlsServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Json& upload = road["uploads"][i];
      EXPECT_EQ(upload["result"], Json({{"ok", true}})) << upload["name"];
      EXPECT_EQ(requests[i].target, "/up/" + std::to_string(i));
      EXPECT_EQ(sha256_of(requests[i].body), upload["hash"]) << upload["name"];
    }
    const auto sent_odd = std::count_if(road["uploads"].begin(), road["uploads"].end(), [&](const Json& u) {
      return u["name"].get<std::string>().find(odd_camera) != std::string::npos;
    });
    EXPECT_EQ(sent_odd, 2) << "the clip and its table";

    // The odd name in the history file and back on the page.
    EXPECT_THAT(road["oddUnits"], testing::Contains(0xDCE4));
    EXPECT_EQ(road["history"]["back"], road["history"]["sent"]);
    EXPECT_THAT(read_file(page_.home.data_dir() / "upload_history.json"), HasSubstr("-b\\udce4ck.sei\""));

    // The staging folder is an upload root only: the listings, checks and the
    // scan refuse it.
    const std::string s = BridgePage::js(staging);
    const Json refused = page_.value("fixture.calls([['list_files', " + s + "], ['list_all_files', " + s +
                                     "], ['is_drive_readable', " + s + "], ['check_tesla_structure', " + s +
                                     "], ['scan_footage', " + s + "]])");
    const Json values[] = {Json::array(), Json::array(), false, Json({{"ok", false}, {"reason", "unreadable"}}),
                           core::storage::footage::EMPTY_SCAN};
    ASSERT_EQ(refused.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i)
      EXPECT_EQ(refused[i], Json({{"ok", true}, {"value", values[i]}})) << i;
  });
}

// ---------------------------------------------------------------------------
// Uploads and the cancel flag shared by both windows

TEST_F(BridgeOnPage, ACancelFromTheNetworkLogWindowStopsTheMainWindowsUpload) {
  const fs::path staging = core::storage::footage::STAGING_DIR();
  const std::string big = (staging / "big.bin").string();
  const std::string small = (staging / "small.bin").string();
  korvo_test::write_file(big, std::string(24 << 20, 'b'));
  korvo_test::write_file(small, "small");
  TlsServer server(page_.ca.issue({"127.0.0.1"}), /*keep_bodies=*/false);
  TlsServer::Reply stall;
  stall.stall_after_bytes = 1 << 20;
  server.set_reply(stall);

  page_.run([&] {
    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    const auto log_window = BridgePage::wait_for_window(core::network_log::internal::WINDOW_TITLE);
    ASSERT_TRUE(log_window);

    page_.main_window->evaluate_script(korvo_test::probe(
        "big", "dovrel.api.start_upload_batch().then(() => dovrel.api.upload_file_bytes(" + BridgePage::js(big) +
                   ", " + BridgePage::js(server.url("/big")) + ", 100))"));
    korvo_test::wait_until([&] { return server.live_body_bytes() >= (1u << 20); }, 60s);
    ASSERT_GE(server.live_body_bytes(), 1u << 20) << "the upload never started";

    EXPECT_EQ(page_.value("dovrel.api.cancel_upload()", 30s, log_window.get()), nullptr);
    EXPECT_EQ(page_.reports.wait_for("big", 20s),
              Json({{"ok", true}, {"value", {{"ok", false}, {"reason", "cancelled"}}}}));
    // The next connection is served at once (set_reply before release: it would
    // take the release back from the stalled connection).
    server.set_reply(TlsServer::Reply{});
    server.release();

    // Until the next batch every upload answers at once, from either window; the
    // processor limit left out takes its default.
    const std::string again = "dovrel.api.upload_file_bytes(" + BridgePage::js(small) + ", " +
                              BridgePage::js(server.url("/small")) + ")";
    const Json cancelled = Json({{"ok", false}, {"reason", "cancelled"}});
    EXPECT_EQ(page_.value(again), cancelled);
    EXPECT_EQ(page_.value(again, 30s, log_window.get()), cancelled);

    EXPECT_EQ(page_.value("dovrel.api.start_upload_batch()", 30s, log_window.get()), nullptr);
    const std::string sent = "dovrel.api.upload_file_bytes(" + BridgePage::js(small) + ", " +
                             BridgePage::js(server.url("/small")) + ", 100)";
    EXPECT_EQ(page_.value(sent), Json({{"ok", true}}));
  });
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].body_complete);
  EXPECT_EQ(requests[1].target, "/small");
  EXPECT_TRUE(requests[1].body_complete);
}

// ---------------------------------------------------------------------------
// Sign-in waits

TEST_F(BridgeOnPage, SignInWaitsAreWokenByACallbackThatASecondLaunchRelays) {
  korvo_test::empty_all_slots();
  ob::start_callback_relay();
  std::mutex launches_lock;
  std::vector<std::unique_ptr<korvo_test::ChildProcess>> launches;
  // A second launch of the program with a callback URL: it forwards the URL to
  // this instance's relay and ends.
  const auto second_launch = [&](const std::string& callback) {
    std::lock_guard hold(launches_lock);
    launches.push_back(std::make_unique<korvo_test::ChildProcess>(korvo_test::bin_dir() / "oauth_forward_tool",
                                                                  std::vector<std::string>{callback, "10"}));
    return launches.back().get();
  };
  // The browser plays the provider: its redirect, carrying the state of the
  // authorize URL, comes back as a second launch.
  platform::browser::set_launcher([&](const std::string& url) {
    const std::string state = url.substr(url.rfind("state=") + 6);
    if (url.find("appleid.") != std::string::npos) {
      second_launch("signinwithapple://callback?code=c-2&id_token=i-3&state=" + state);
    } else {
      second_launch("korvo://app-open#access_token=tok-1&state=" + state);
    }
    return true;
  });

  page_.run([&] {
    // Google with the default wait, Apple with one of the page's.
    EXPECT_EQ(page_.value("dovrel.api.open_google_signin('https://accounts.google.test/o/oauth2/auth?state=g-1')"),
              Json({{"ok", true}, {"params", {{"access_token", "tok-1"}, {"state", "g-1"}}}}));
    EXPECT_EQ(page_.value("dovrel.api.open_apple_signin('https://appleid.apple.test/auth/authorize?state=a-1', 20)"),
              Json({{"ok", true}, {"params", {{"code", "c-2"}, {"id_token", "i-3"}, {"state", "a-1"}}}}));

    // A password-reset link that arrived before the page asks is found at once
    // by the wait with its default time-out; then there is none.
    auto* reset = second_launch("korvo://app-open?oid=o-9&resetPassCode=r-8&username=alex");
    EXPECT_EQ(reset->wait_for(10s), 0);
    EXPECT_EQ(page_.value("dovrel.api.wait_for_reset_password_callback()", 10s),
              Json({{"ok", true}, {"params", {{"oid", "o-9"}, {"resetPassCode", "r-8"}, {"username", "alex"}}}}));
    EXPECT_EQ(page_.value("dovrel.api.wait_for_reset_password_callback(0)"),
              Json({{"ok", false}, {"error", "timed out"}}));

    // A time-out that is no number fails the call instead of waiting for ever.
    EXPECT_EQ(failure(page_.outcome("dovrel.api.open_google_signin('https://accounts.google.test/', 'soon')")),
              Json({{"name", "std::invalid_argument"},
                    {"message", "timeout must be a number of seconds, not string"}}));
  });
  platform::browser::set_launcher(nullptr);
  for (const auto& launch : launches) EXPECT_EQ(launch->wait_for(10s), 0) << "the relay answered every launch";
}

// ---------------------------------------------------------------------------
// Machine facts, diagnostic lines, arguments that do not fit

TEST_F(BridgeOnPage, MachineFactsAndTheSampleOfTheNetworkSpeed) {
  page_.run([&] {
    const Json speed = page_.value(R"JS((async () => {
      const start = performance.now();
      const sample = await dovrel.api.get_network_speed();
      return {sample, keys: Object.keys(sample), ms: performance.now() - start};
    })())JS");
    EXPECT_EQ(speed["keys"], Json::array({"upload", "download"}));
    EXPECT_TRUE(speed["sample"]["upload"].is_number_integer()) << speed.dump();
    EXPECT_TRUE(speed["sample"]["download"].is_number_integer()) << speed.dump();
    EXPECT_GE(speed["ms"].get<double>(), 450) << "two samples half a second apart";

    EXPECT_EQ(page_.value("dovrel.api.get_device_mac()"), core::device::device_mac());
    EXPECT_EQ(page_.value("dovrel.api.get_cpu_core_count()"), platform::system::cpu_core_count());
  });
}

TEST_F(BridgeOnPage, PageLinesReachTheDiagnosticLogRedactedAndTagged) {
  page_.run([&] {
    const Json outcomes = page_.value(
        "fixture.calls([['log_diag', 'page says hi access_token=abc123'], ['log_diag', {b: 1, a: 'x'}], "
        "['log_diag', 5], ['log_diag', null], ['log_diag', ['\\uDCFF']]])");
    for (const Json& outcome : outcomes) EXPECT_EQ(outcome, Json({{"ok", true}, {"value", nullptr}}));
  });
  const std::string log = page_.home.diag_log();
  for (const char* line : {"  [oauth_bridge] [frontend] page says hi access_token=***\n",
                           "  [oauth_bridge] [frontend] {\"b\": 1, \"a\": \"x\"}\n",
                           "  [oauth_bridge] [frontend] 5\n", "  [oauth_bridge] [frontend] null\n",
                           "  [oauth_bridge] [frontend] [\"\\udcff\"]\n"})
    EXPECT_THAT(log, HasSubstr(line));
  EXPECT_THAT(log, Not(HasSubstr("abc123")));
}

TEST_F(BridgeOnPage, ArgumentsThatDoNotFitFailTheCallAndChangeNothing) {
  struct Case {
    const char* call;  // a step of fixture.calls
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"['list_files']", "platform::webview::BridgeArgumentError", "list_files() missing required argument: path"},
      {"['get_drives', 1]", "platform::webview::BridgeArgumentError",
       "get_drives() takes 0 arguments but 1 were given"},
      {"['record_upload', {a: 1}, 'extra']", "platform::webview::BridgeArgumentError",
       "record_upload() takes 1 arguments but 2 were given"},
      {"['log_backend_call', {a: 1}, 2]", "platform::webview::BridgeArgumentError",
       "log_backend_call() takes 1 arguments but 2 were given"},
      {"['upload_file_bytes', '/x']", "platform::webview::BridgeArgumentError",
       "upload_file_bytes() missing required argument: presigned_url"},
      {"['list_files', 5]", "std::invalid_argument", "list_files() argument path must be text, not number"},
      {"['scan_footage', null]", "std::invalid_argument", "scan_footage() argument path must be text, not null"},
      {"['upload_file_bytes', '/x', 'https://127.0.0.1:9/', '60']", "std::invalid_argument",
       "upload_file_bytes() argument cpu_limit must be a number, not string"},
      {"['open_apple_signin', {}]", "std::invalid_argument",
       "open_apple_signin() argument url must be text, not object"},
      {"['log_backend_call', [1]]", "std::invalid_argument", "a network-log entry must be a JSON object, not array"},
      {"['log_backend_call', 'GET /']", "std::invalid_argument",
       "a network-log entry must be a JSON object, not string"},
      {"['prepare_upload_set', 'minutes']", "core::storage::footage::UploadSetError", "minutes must be a list"},
  };
  std::string steps = "[";
  for (const Case& c : cases) steps += std::string(c.call) + ", ";
  steps += "['get_network_log'], ['get_upload_history']]";
  page_.run([&] {
    const Json outcomes = page_.value("fixture.calls(" + steps + ")");
    ASSERT_EQ(outcomes.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Json got = failure(outcomes[i]);
      EXPECT_EQ(got["name"], cases[i].name) << cases[i].call;
      EXPECT_EQ(got["message"], cases[i].message) << cases[i].call;
    }
    EXPECT_EQ(outcomes[std::size(cases)], Json({{"ok", true}, {"value", Json::array()}}));
    EXPECT_EQ(outcomes[std::size(cases) + 1], Json({{"ok", true}, {"value", Json::array()}}));
  });
  EXPECT_FALSE(fs::exists(page_.home.data_dir() / "upload_history.json"));
}

// Every method without parameters refuses an argument and then does nothing:
// the records, the flag and the windows stay as they were.
TEST_F(BridgeOnPage, MethodsWithoutParametersRefuseAnArgument) {
  const char* const methods[] = {
      "get_upload_history", "clear_upload_history", "get_session",        "clear_session",
      "get_deletion_pending", "clear_deletion_pending", "get_drives",     "get_network_speed",
      "get_device_mac",     "get_cpu_core_count",   "start_upload_batch", "cancel_upload",
      "get_network_log",    "clear_network_log",    "open_network_log_window",
  };
  core::history::record_upload(Json{{"name", "kept.mp4"}});
  core::deletion_pending::set_deletion_pending("alex");
  core::network_log::record(Json{{"url", "https://kept.test/"}});
  std::string steps = "[";
  for (const char* method : methods) steps += "['" + std::string(method) + "', 'extra'], ";
  steps += "]";
  page_.run([&] {
    const Json outcomes = page_.value("fixture.calls(" + steps + ")");
    ASSERT_EQ(outcomes.size(), std::size(methods));
    for (std::size_t i = 0; i < std::size(methods); ++i) {
      EXPECT_EQ(failure(outcomes[i]), Json({{"name", "platform::webview::BridgeArgumentError"},
                                            {"message", std::string(methods[i]) +
                                                            "() takes 0 arguments but 1 were given"}}));
    }
    EXPECT_EQ(platform::webview::windows().size(), 1u);
  });
  EXPECT_EQ(core::history::load_history(), Json::array({{{"name", "kept.mp4"}}}));
  EXPECT_EQ(core::deletion_pending::get_deletion_pending(), Json({{"username", "alex"}}));
  EXPECT_EQ(core::network_log::get_log().size(), 1u);
  EXPECT_FALSE(page_.api->_cancel_upload.is_set());
}

}  // namespace
