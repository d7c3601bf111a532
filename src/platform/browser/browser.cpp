// The replaceable launcher of platform/browser/browser.h; the desktop's launcher
// itself lives in one file per operating system.
#include "platform/browser/browser.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace platform::browser {
namespace {

std::mutex& launcher_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

Launcher& launcher_slot() {
  static auto* launcher = new Launcher;
  return *launcher;
}

}  // namespace

Launcher set_launcher(Launcher launcher) {
  std::lock_guard<std::mutex> hold(launcher_lock());
  return std::exchange(launcher_slot(), std::move(launcher));
}

bool is_web_url(std::string_view url) {
  return core::ascii::starts_with_ignoring_case(url, "https://") || core::ascii::starts_with_ignoring_case(url, "http://");
}

bool open_in_default_browser(const std::string& url) {
  if (!is_web_url(url)) return false;
  Launcher launcher;
  {
    std::lock_guard<std::mutex> hold(launcher_lock());
    launcher = launcher_slot();
  }
  try {
    return launcher ? launcher(url) : open_with_desktop_launcher(url);
  } catch (...) {
    return false;
  }
}

}  // namespace platform::browser
