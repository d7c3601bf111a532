// The script bridge without a window: its method table (the page's contract),
// the network-speed sample on recorded system facts, the text of log_diag, and
// the cancel flag. The bridge on a real page is tested in api_page_test.cpp.
#include "core/bridge/api.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "core/net/https_client.h"
#include "testing/platform/system/recorded_system.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace {

namespace api = core::api;
using api::Json;
using platform::system::NetTotals;
using platform::system::RecordedSystem;

// The page's contract: every method under its own name with its parameters in
// order and the defaults of the trailing ones.
TEST(ApiContract, EveryMethodWithItsParametersAndDefaults) {
  struct Param {
    const char* name;
    std::optional<Json> default_value;
  };
  struct Method {
    const char* name;
    std::vector<Param> params;
  };
  const std::optional<Json> required;
  const Method contract[] = {
      {"get_upload_history", {}},
      {"clear_upload_history", {}},
      {"record_upload", {{"record", required}}},
      {"record_event", {{"event", required}}},
      {"get_session", {}},
      {"save_session", {{"session", required}}},
      {"clear_session", {}},
      {"get_deletion_pending", {}},
      {"set_deletion_pending", {{"username", required}}},
      {"clear_deletion_pending", {}},
      {"get_drives", {}},
      {"list_files", {{"path", required}}},
      {"list_all_files", {{"path", required}}},
      {"is_drive_readable", {{"path", required}}},
      {"check_tesla_structure", {{"path", required}}},
      {"scan_footage", {{"path", required}}},
      {"prepare_upload_set", {{"minutes", required}, {"thresholds", Json(nullptr)}}},
      {"get_network_speed", {}},
      {"get_device_mac", {}},
      {"get_cpu_core_count", {}},
      {"start_upload_batch", {}},
      {"cancel_upload", {}},
      {"upload_file_bytes", {{"path", required}, {"presigned_url", required}, {"cpu_limit", Json(60)}}},
      {"open_google_signin", {{"url", required}, {"timeout", Json(180)}}},
      {"open_apple_signin", {{"url", required}, {"timeout", Json(180)}}},
      {"wait_for_reset_password_callback", {{"timeout", Json(600)}}},
      {"log_diag", {{"msg", required}}},
      {"log_backend_call", {{"entry", required}}},
      {"get_network_log", {}},
      {"clear_network_log", {}},
      {"open_network_log_window", {}},
  };
  ASSERT_EQ(std::size(contract), 31u);
  api::Api bridge;
  for (const Method& m : contract) {
    const auto* method = bridge.find_method(m.name);
    ASSERT_NE(method, nullptr) << m.name;
    ASSERT_EQ(method->params.size(), m.params.size()) << m.name;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      EXPECT_EQ(method->params[i].name, m.params[i].name) << m.name;
      EXPECT_EQ(method->params[i].default_value, m.params[i].default_value) << m.name << " " << m.params[i].name;
      if (method->params[i].default_value) {
        // Integers, as the page would write them: the sign-in waits log 180, not 180.0.
        EXPECT_TRUE(method->params[i].default_value->is_null() ||
                    method->params[i].default_value->is_number_integer())
            << m.name;
      }
    }
  }
  // The cancel flag is no method, and nothing else is reachable under a private name.
  EXPECT_EQ(bridge.find_method("_cancel_upload"), nullptr);
}

// Every call through the table needs the modules, and says so.
TEST(ApiContract, CallsBeforeModuleSetUpFailWithAReadableError) {
  api::Api bridge;
  for (const char* name : {"get_cpu_core_count", "record_event", "get_network_log"}) {
    const auto* method = bridge.find_method(name);
    ASSERT_NE(method, nullptr);
    platform::webview::BridgeObject::Args args(method->params.size(), Json::object());
    try {
      method->call(args);
      ADD_FAILURE() << name << " ran before set-up";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(name) + "() needs the program's modules", 0), 0u)
          << e.what();
    }
  }
}

struct SpeedCase {
  const char* what;
  std::vector<std::optional<NetTotals>> readings;  // none: the reading fails
  std::int64_t upload;
  std::int64_t download;
  int pauses;
};

TEST(NetworkSpeed, TwoSamplesHalfASecondApartTimesTwo) {
  const SpeedCase cases[] = {
      {"idle", {NetTotals{100, 200}, NetTotals{100, 200}}, 0, 0, 1},
      {"traffic both ways", {NetTotals{1000, 5000}, NetTotals{1600, 9000}}, 1200, 8000, 1},
      {"a total that shrank (an interface went away)", {NetTotals{5000, 5000}, NetTotals{4000, 6000}}, -2000, 2000,
       1},
      {"counters near the 64-bit limit",
       {NetTotals{18446744073709551000u, 0}, NetTotals{18446744073709551615u, 0}}, 1230, 0, 1},
      {"the first reading fails: no pause", {std::nullopt}, 0, 0, 0},
      {"the second reading fails", {NetTotals{1, 1}, std::nullopt}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    RecordedSystem sys(platform::OsFamily::kLinux);
    std::size_t next = 0;
    sys.net_source = [&] {
      const std::optional<NetTotals> reading = c.readings.at(next++);
      if (!reading) throw std::runtime_error("cannot read /proc/net/dev");
      return *reading;
    };
    int pauses = 0;
    const Json sample = api::internal::network_speed(sys, [&] { ++pauses; });
    EXPECT_EQ(sample.dump(), Json({{"upload", c.upload}, {"download", c.download}}).dump()) << c.what;
    EXPECT_EQ(pauses, c.pauses) << c.what;
  }
}

TEST(LogDiag, TextAsItCameAndOtherValuesAsTheirOneLineJson) {
  const std::pair<Json, std::string> cases[] = {
      {Json("page says hi"), "page says hi"},
      {Json(""), ""},
      {Json("a\xFF"), "a\xFF"},  // bytes go on as they are; the log writer makes them U+FFFD
      {Json(5), "5"},
      {Json(2.5), "2.5"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
      {Json::array({"x", 1}), "[\"x\", 1]"},
      {Json{{"b", 1}, {"a", "\xC3\xA9"}}, "{\"b\": 1, \"a\": \"\\u00e9\"}"},
      {Json{{"name", "a\xFF"}}, "{\"name\": \"a\\udcff\"}"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(api::internal::diag_text(msg), text) << text;
}

// The flag is the object's own and outlives every upload: cancelled once, every
// later upload answers "cancelled" until the next batch. Checked before anything
// else, so no drive, file or server is needed.
TEST(CancelFlag, SetUntilTheNextBatch) {
  korvo_test::TempHome home;
  core::https_client::set_up_ssl_context(korvo_test::install_dir() / core::https_client::CA_BUNDLE_NAME);
  api::Api bridge;
  EXPECT_FALSE(bridge._cancel_upload.is_set());
  bridge.cancel_upload();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(bridge.upload_file_bytes("/nowhere/clip.mp4", "https://127.0.0.1:9/x").dump(),
              R"({"ok":false,"reason":"cancelled"})");
  bridge.cancel_upload();
  EXPECT_TRUE(bridge._cancel_upload.is_set());
  bridge.start_upload_batch();
  EXPECT_FALSE(bridge._cancel_upload.is_set());
  EXPECT_EQ(bridge.upload_file_bytes("/nowhere/clip.mp4", "https://127.0.0.1:9/x")["reason"],
            "path is not a regular file on an external drive");
  // A second object carries its own flag.
  api::Api other;
  bridge.cancel_upload();
  EXPECT_FALSE(other._cancel_upload.is_set());
}

}  // namespace
