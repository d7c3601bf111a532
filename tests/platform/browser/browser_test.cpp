// The desktop's URI launcher, for real: a private desktop set-up (XDG folders in a
// temporary folder) names a stand-in browser as the default for https, and the
// launcher must start it with the URL as one untouched argument.
#include "platform/browser/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using korvo_test::write_file;

// A desktop whose only application is the stand-in browser, registered as the
// default for https when `register_https` is set.
class PrivateDesktop {
 public:
  explicit PrivateDesktop(bool register_https)
      : data_("XDG_DATA_HOME", (dir_ / "data").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        data_dirs_("XDG_DATA_DIRS", (dir_ / "system-data").string()),
        config_dirs_("XDG_CONFIG_DIRS", (dir_ / "system-config").string()) {
    fs::create_directories(dir_ / "system-data");
    fs::create_directories(dir_ / "system-config");
    write_file(dir_ / "data/applications/korvo-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
               "Exec=" + (korvo_test::bin_dir() / "browser_recorder_tool").string() + " " + record().string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(dir_ / "config/mimeapps.list",
               register_https ? "[Default Applications]\nx-scheme-handler/https=korvo-test-browser.desktop\n"
                              : "[Default Applications]\n");
  }

  fs::path record() const { return dir_.path() / "opened.txt"; }

  // What the browser was started with, waiting for it to have run.
  std::string wait_for_record() const {
    korvo_test::wait_until([&] { return fs::exists(record()); }, 30s);
    std::ifstream file(record(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  korvo_test::TempDir dir_;
  korvo_test::ScopedEnv data_, config_, data_dirs_, config_dirs_;
};

TEST(DesktopLauncher, StartsTheDefaultBrowserWithTheUrlAsOneArgument) {
  PrivateDesktop desktop(/*register_https=*/true);
  // Characters a shell would act on reach the browser untouched.
  const std::string url =
      "https://accounts.example.test/o/auth?client_id=c&scope=a%20b&state=$(touch%20x);'q'&redirect=korvo://app-open";
  EXPECT_TRUE(platform::browser::open_in_default_browser(url));
  EXPECT_EQ(desktop.wait_for_record(), url + "\n");
}

TEST(DesktopLauncher, NoBrowserForTheSchemeIsReportedNotThrown) {
  PrivateDesktop desktop(/*register_https=*/false);
  // No application of this desktop handles the scheme.
  EXPECT_FALSE(platform::browser::open_in_default_browser("korvo-unhandled-scheme://nothing"));
}

TEST(DesktopLauncher, AnInstalledLauncherTakesOverOnlyWebAddressesReachIt) {
  std::string seen;
  platform::browser::set_launcher([&](const std::string& url) {
    seen = url;
    return true;
  });
  EXPECT_TRUE(platform::browser::open_in_default_browser("https://example.test/a"));
  EXPECT_EQ(seen, "https://example.test/a");
  EXPECT_TRUE(platform::browser::open_in_default_browser("HTTP://example.test/c"));
  EXPECT_EQ(seen, "HTTP://example.test/c");
  // Only web addresses reach a launcher: another scheme could start any program.
  seen.clear();
  for (const char* other : {"file:///etc/passwd", "javascript:alert(1)", "korvo://app-open#state=s",
                            "signinwithapple://cb", "ftp://example.test/", "https:/one-slash", " https://x", ""})
    EXPECT_FALSE(platform::browser::open_in_default_browser(other)) << other;
  EXPECT_EQ(seen, "");
  platform::browser::set_launcher([](const std::string&) -> bool { throw std::runtime_error("broken"); });
  EXPECT_FALSE(platform::browser::open_in_default_browser("https://example.test/b"));  // never throws
  platform::browser::set_launcher(nullptr);
}

}  // namespace
