#include "core/bridge/setup.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/records/event_log.h"
#include "base/logsafe.h"
#include "core/signin/oauth_bridge.h"
#include "core/storage/footage.h"
#include "core/storage/sei.h"

namespace core::setup {
namespace {

std::mutex g_set_up_lock;
std::atomic<bool> g_ready{false};

}  // namespace

void set_up_modules(const std::filesystem::path& ca_bundle) {
  std::lock_guard lock(g_set_up_lock);
  if (g_ready.load()) return;
  core::https_client::set_up_ssl_context(ca_bundle);
  core::storage::sei::register_schema();
  (void)core::storage::footage::STAGING_DIR();
  core::event_log::set_up();
  if (!core::logsafe::internal::try_redact("code=x")) {
    throw std::runtime_error("the redaction patterns cannot be compiled");
  }
  (void)core::oauth_bridge::extract_redirect_params("korvo://app-open?state=x");
  g_ready.store(true);
}

bool modules_ready() noexcept { return g_ready.load(); }

void require_modules(std::string_view what) {
  if (g_ready.load()) return;
  throw ModulesNotSetUp(std::string(what) +
                        " needs the program's modules, which are not set up yet: start-up calls "
                        "core::setup::set_up_modules() first");
}

}  // namespace core::setup
