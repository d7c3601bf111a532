// Module set-up: what it prepares, that it happens once, and that a failure
// leaves the modules unready so that the bridge refuses calls. Each TEST runs in
// a process of its own (set-up is once per process).
#include "core/bridge/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/records/event_log.h"
#include "core/storage/footage.h"
#include "core/net/https_client.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace https = core::https_client;

TEST(ModuleSetUp, AMissingBundleIsAStartUpErrorAndTheModulesStayUnready) {
  korvo_test::TempHome home;
  EXPECT_THROW(core::setup::set_up_modules(home.path() / "cacert.pem"), https::TlsContextError);
  EXPECT_FALSE(core::setup::modules_ready());
  EXPECT_TRUE(core::event_log::LOG_PATH().empty());
  try {
    core::setup::require_modules("get_drives()");
    ADD_FAILURE() << "no error before set-up";
  } catch (const core::setup::ModulesNotSetUp& e) {
    EXPECT_STREQ(e.what(),
                 "get_drives() needs the program's modules, which are not set up yet: start-up calls "
                 "core::setup::set_up_modules() first");
  }
  // A later call with a good bundle succeeds.
  core::setup::set_up_modules(korvo_test::install_dir() / https::CA_BUNDLE_NAME);
  EXPECT_TRUE(core::setup::modules_ready());
  EXPECT_NO_THROW(core::setup::require_modules("get_drives()"));
}

TEST(ModuleSetUp, PreparesEveryModuleOnce) {
  korvo_test::TempHome home;
  const fs::path installed = korvo_test::install_dir() / https::CA_BUNDLE_NAME;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { core::setup::set_up_modules(installed); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(core::setup::modules_ready());
  EXPECT_EQ(https::SSL_CONTEXT().bundle(), installed);
  EXPECT_EQ(core::storage::footage::STAGING_DIR(), (home.data_dir() / "upload_staging").string());
  EXPECT_FALSE(fs::exists(home.data_dir() / "upload_staging"));
  EXPECT_EQ(core::event_log::LOG_PATH(), home.data_dir() / "event_log.jsonl");

  // Once set up, a repeated call changes nothing, whatever it is given.
  EXPECT_NO_THROW(core::setup::set_up_modules(home.path() / "missing.pem"));
  EXPECT_EQ(https::SSL_CONTEXT().bundle(), installed);
}

}  // namespace
