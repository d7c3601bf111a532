// A page that calls the bridge before start-up has set the modules up gets a
// failed call with a readable error, never a crash, and nothing is written; once
// the modules are set up the same calls work. The test's process must not have
// set the modules up before, so this binary holds this one test alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/bridge/setup.h"
#include "support/bridge_page.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::BridgePage;
using platform::webview::Json;

TEST(BridgeBeforeModuleSetUp, CallsFailWithAReadableErrorUntilSetUp) {
  ASSERT_FALSE(core::setup::modules_ready());
  BridgePage page;
  page.run([&] {
    const Json early = page.value(
        "fixture.calls([['get_cpu_core_count'], ['record_event', {type: 'early'}], ['open_network_log_window']])");
    ASSERT_EQ(early.size(), 3u);
    const char* const names[] = {"get_cpu_core_count", "record_event", "open_network_log_window"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(early[i]["ok"], false) << names[i];
      EXPECT_EQ(early[i]["error"]["name"], "core::setup::ModulesNotSetUp") << names[i];
      EXPECT_EQ(early[i]["error"]["message"],
                std::string(names[i]) +
                    "() needs the program's modules, which are not set up yet: start-up calls "
                    "core::setup::set_up_modules() first");
    }
    EXPECT_EQ(platform::webview::windows().size(), 1u) << "no log window";
    EXPECT_FALSE(fs::exists(page.home.data_dir() / "event_log.jsonl"));

    page.set_up_modules();
    EXPECT_TRUE(page.value("dovrel.api.get_cpu_core_count()").is_number_integer());
    EXPECT_EQ(page.value("dovrel.api.record_event({type: 'later'})"), nullptr);
    EXPECT_TRUE(fs::exists(page.home.data_dir() / "event_log.jsonl"));
  });
}

}  // namespace
