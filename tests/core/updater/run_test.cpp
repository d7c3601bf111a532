// The start-up update run: every road that returns with its log line, the loop
// guard, the last-update record, the progress page and its reports, and the
// failed update that hands the session to the main window (real windows under
// Xvfb). Each TEST runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/updater/updater.h"
#include "platform/webview/engine.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "support/webview_probe.h"

namespace {

namespace fs = std::filesystem;
namespace updater = core::updater;
namespace webview = platform::webview;
using korvo_test::read_file;
using korvo_test::write_file;
using namespace std::chrono_literals;

constexpr const char* HASH = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

updater::UpdateOffer offer_of(std::string version, std::string sha256 = HASH) {
  return {std::move(version), "https://127.0.0.1:1/channel/app.tar.gz", std::move(sha256), 10};
}

// A run on a writable Linux installation, with the channel's answer given.
struct Launch {
  korvo_test::TempDir install;
  updater::internal::RunHost host;
  int checks = 0;
  int downloads = 0;

  explicit Launch(std::function<std::optional<updater::UpdateOffer>()> answer) {
    write_file(install / "app" / "Dovrel", "x");
    host.apply_host.platform_key = "linux";
    host.apply_host.executable = install / "app" / "Dovrel";
    host.apply_host.spawn_script = [](const std::string&) { FAIL() << "nothing may be handed over"; };
    host.check = [this, answer](std::string_view) {
      ++checks;
      return answer();
    };
    host.download = [this](const updater::UpdateOffer&, const updater::ProgressCallback&) -> fs::path {
      ++downloads;
      throw updater::UpdateError("no download here");
    };
  }
};

// A factory that must never be called on the roads that return.
updater::MainWindowFactory no_window() {
  return [](bool) -> std::shared_ptr<webview::Window> { throw std::logic_error("a window was asked for"); };
}

TEST(RunIfNeeded, RoadsThatReturnLogOneLineAndCreateNothing) {
  const std::string refusal =
      "REFUSING to re-apply ABCDEF012345… — already applied, yet this build is still v1.0 while the manifest "
      "claims v2.0. The published artifact does not contain the version the manifest advertises; re-publish it. "
      "Launching normally.";
  const struct {
    std::string name;
    std::function<std::optional<updater::UpdateOffer>()> answer;
    std::optional<std::string> record;  // last_update.json before the run
    std::string line;
  } cases[] = {
      {"check failed", []() -> std::optional<updater::UpdateOffer> { throw updater::UpdateError("it's broken"); },
       std::nullopt, "update check failed, launching installed version: UpdateError(\"it's broken\")"},
      {"other error of the check",
       []() -> std::optional<updater::UpdateOffer> { throw std::invalid_argument("unknown environment 'qa'"); },
       std::nullopt, "update check failed, launching installed version: invalid_argument(\"unknown environment 'qa'\")"},
      {"nothing offered", [] { return std::nullopt; }, std::nullopt, "v1.0 is current"},
      {"running version offered", [] { return offer_of("1.0"); }, std::nullopt,
       "channel offered v1.0, which is already installed — ignoring"},
      {"loop guard", [] { return offer_of("2.0"); },
       std::string("{\"sha256\": \"") + HASH + "\", \"version\": \"2.0\", \"from\": \"1.0\"}", refusal},
  };
  for (const auto& c : cases) {
    korvo_test::TempHome home;
    if (c.record) write_file(home.data_dir() / "last_update.json", *c.record);
    Launch run(c.answer);
    updater::internal::run_if_needed("1.0", no_window(), std::nullopt, run.host);
    const std::string log = home.diag_log();
    EXPECT_NE(log.find("[updater] " + c.line + "\n"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("update available"), std::string::npos) << c.name;
    EXPECT_EQ(run.downloads, 0) << c.name;
    EXPECT_TRUE(webview::windows().empty()) << c.name;
    // The loop guard keeps its record: it refuses again on the next launch.
    EXPECT_EQ(fs::exists(home.data_dir() / "last_update.json"), c.record.has_value()) << c.name;
  }
}

TEST(RunIfNeeded, ARecordOfTheRunningVersionGoesFirstEvenWhenNoUpdateIsPossible) {
  korvo_test::TempHome home;
  write_file(home.data_dir() / "last_update.json", "{\"sha256\": \"aa\", \"version\": \"2.0\", \"from\": \"1.0\"}");
  Launch run([] { return std::nullopt; });
  run.host.apply_host.platform_key = "mac";  // not inside an app bundle
  updater::internal::run_if_needed("2.0", no_window(), std::nullopt, run.host);
  EXPECT_FALSE(fs::exists(home.data_dir() / "last_update.json"));
  EXPECT_EQ(run.checks, 0);
  EXPECT_NE(home.diag_log().find("self-update unavailable (Not running from a .app bundle — a source run cannot "
                                 "self-update. Build and install a packaged app first.) — launching normally"),
            std::string::npos);
}

// Past the loop guard the run creates its windows: the factory's error stops it
// there and reaches the caller, which shows how far it got. In a child process,
// since the progress window then stays in the host's list.
int reaches_the_windows(const std::string& record, const updater::UpdateOffer& offer) {
  return korvo_test::run_forked([&] {
    korvo_test::TempHome home;
    write_file(home.data_dir() / "last_update.json", record);
    Launch run([&] { return offer; });
    try {
      updater::internal::run_if_needed("1.0", [](bool hidden) -> std::shared_ptr<webview::Window> {
        throw std::runtime_error(hidden ? "hidden" : "shown");
      }, std::nullopt, run.host);
    } catch (const std::runtime_error& e) {
      const bool progress_first = webview::windows().size() == 1 &&
                                  webview::windows()[0]->title() == "Updating KORVO Desktop";
      const bool logged = home.diag_log().find("update available: v1.0 -> v" + offer.version) != std::string::npos;
      return std::string(e.what()) == "hidden" && progress_first && logged ? 0 : 2;
    }
    return 1;
  });
}

TEST(RunIfNeeded, TheLoopGuardComparesExactly) {
  const std::string recorded = std::string("{\"sha256\": \"") + HASH + "\", \"version\": \"2.0\", \"from\": \"1.0\"}";
  std::string lower = HASH;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // Another letter case is another hash.
  EXPECT_EQ(reaches_the_windows(recorded, offer_of("2.0", lower)), 0);
  // Another running build than the one that handed the update over.
  EXPECT_EQ(reaches_the_windows(std::string("{\"sha256\": \"") + HASH + "\", \"version\": \"2.0\", \"from\": \"0.9\"}",
                                offer_of("2.0")),
            0);
  // An empty hash is never refused (the download then fails on it).
  EXPECT_EQ(reaches_the_windows("{\"sha256\": \"\", \"version\": \"2.0\", \"from\": \"1.0\"}", offer_of("2.0", "")), 0);
  // No record at all, and records that are no object.
  for (const char* broken : {"", "[1, 2]", "42", "{\"sha256\": ", "null"})
    EXPECT_EQ(reaches_the_windows(broken, offer_of("2.0")), 0) << broken;
}

TEST(AppliedRecord, WrittenInOneLineReadBackAndForgotten) {
  korvo_test::TempHome home;
  ASSERT_FALSE(fs::exists(home.data_dir()));
  EXPECT_EQ(updater::_last_applied_path(), home.data_dir() / "last_update.json");
  EXPECT_FALSE(fs::exists(home.data_dir()));  // the path creates nothing

  updater::_record_applied(offer_of("2.0 \xc3\xa9"), "1.0");
  EXPECT_EQ(read_file(home.data_dir() / "last_update.json"),
            std::string("{\"sha256\": \"") + HASH + "\", \"version\": \"2.0 \\u00e9\", \"from\": \"1.0\"}");
  const auto record = updater::_last_applied();
  EXPECT_EQ(record.sha256, HASH);
  EXPECT_EQ(record.version, "2.0 \xc3\xa9");
  EXPECT_EQ(record.from, "1.0");

  // A longer record before it: the file is rewritten whole.
  write_file(home.data_dir() / "last_update.json", std::string(300, ' '));
  updater::_record_applied(offer_of("3"), "2");
  EXPECT_EQ(read_file(home.data_dir() / "last_update.json"),
            std::string("{\"sha256\": \"") + HASH + "\", \"version\": \"3\", \"from\": \"2\"}");

  write_file(home.data_dir() / "last_update.json", "{\"version\": \"2.0\", \"from\": 7}");
  const auto partial = updater::_last_applied();
  EXPECT_EQ(partial.sha256, std::nullopt);
  EXPECT_EQ(partial.version, "2.0");
  EXPECT_EQ(partial.from, std::nullopt);

  updater::_forget_applied();
  EXPECT_FALSE(fs::exists(home.data_dir() / "last_update.json"));
  updater::_forget_applied();  // already gone: fine
  EXPECT_EQ(updater::_last_applied().version, std::nullopt);

  // A data folder that cannot be made (its place is taken by a file): no record, no error.
  fs::remove_all(home.data_dir());
  write_file(home.data_dir(), "not a folder");
  EXPECT_NO_THROW(updater::_record_applied(offer_of("2.0"), "1.0"));
  EXPECT_EQ(updater::_last_applied().version, std::nullopt);
}

TEST(ProgressPage, ShowsReportsAsTextAndNeverFails) {
  // The progress page in a window with a probe bridge, so that the test can read
  // what the page shows.
  auto probe = std::make_shared<korvo_test::ProbeBridge>();
  webview::WindowOptions options;
  options.title = "progress";
  options.html = std::string(updater::internal::PROGRESS_HTML);
  options.width = 420;
  options.height = 180;
  options.bridge = probe;
  auto window = webview::create_window(options);
  const std::string read_page =
      "({status: document.getElementById('status').textContent, "
      "fill: document.getElementById('fill').style.width, "
      "bold: document.getElementsByTagName('b').length})";
  korvo_test::run_gui([&] {
    // A busy machine may take a while to bring the first page up.
    window->evaluate_script(korvo_test::probe("start", read_page), 120s);
    const auto start = probe->wait_for("start");
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["value"]["status"], "starting");
    const struct {
      std::int64_t done, total;
      std::string shown;
    } reports[] = {{0, 0, "0%"}, {1, 3, "33%"}, {3, 3, "100%"}, {2147483648, 2147483648, "100%"}, {0, 10, "0%"}};
    int n = 0;
    for (const auto& r : reports) {
      updater::_report(*window, r.done, r.total);
      const std::string label = "report" + std::to_string(n++);
      window->evaluate_script(korvo_test::probe(label, read_page));
      const auto seen = probe->wait_for(label);
      ASSERT_TRUE(seen);
      EXPECT_EQ((*seen)["value"]["status"], r.shown) << r.done << "/" << r.total;
      EXPECT_EQ((*seen)["value"]["fill"], r.shown) << r.done << "/" << r.total;
    }
    // What setProgress gets is shown as text, never as markup.
    window->evaluate_script("setProgress('<b>x</b>')");
    window->evaluate_script(korvo_test::probe("markup", read_page));
    const auto markup = probe->wait_for("markup");
    ASSERT_TRUE(markup);
    EXPECT_EQ((*markup)["value"]["status"], "<b>x</b>%");
    EXPECT_EQ((*markup)["value"]["bold"], 0);
    // A window that is gone: the report is dropped without an error.
    window->destroy();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(updater::_report(*window, 1, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  });
}

TEST(RunIfNeeded, AFailedUpdateHandsTheSessionToTheMainWindow) {
  // The whole run ends the process, so it runs in a child: status 0 when the
  // main window was shown, the progress window closed, the record forgotten,
  // and the main window's closing ended the process with status 0.
  korvo_test::TempHome home;
  const fs::path verdict = home.path() / "verdict";
  const int status = korvo_test::run_forked([&] {
    write_file(home.data_dir() / "last_update.json", "{\"sha256\": \"old\", \"version\": \"1.5\", \"from\": \"0.9\"}");
    Launch run([] { return offer_of("2.0"); });
    std::shared_ptr<webview::Window> main_window;
    run.host.download = [&](const updater::UpdateOffer&, const updater::ProgressCallback& progress) -> fs::path {
      progress(5, 10);
      throw updater::UpdateError("SHA-256 mismatch");
    };
    updater::internal::run_if_needed("1.0", [&](bool hidden) {
      webview::WindowOptions options;
      options.title = "main";
      options.html = "<p>main</p>";
      options.hidden = hidden;
      main_window = webview::create_window(options);
      // Once the failure has shown it and closed the progress window, the
      // user closes the main window.
      main_window->on_loaded([&, verdict] {
        const bool shown = korvo_test::wait_until(
            [&] { return webview::internal::window_visible(*main_window) && webview::windows().size() == 1; },
            webview::DEFAULT_WAIT);
        if (!shown) write_file(verdict, "never shown");
        else write_file(verdict, fs::exists(home.data_dir() / "last_update.json") ? "record left" : "shown");
        main_window->destroy();
      });
      return main_window;
    }, std::nullopt, run.host);
    return 7;  // never reached: the run ends the process itself
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(verdict), "shown");
  const std::string log = home.diag_log();
  EXPECT_NE(log.find("update available: v1.0 -> v2.0"), std::string::npos) << log;
  EXPECT_NE(log.find("update FAILED, launching installed version: UpdateError('SHA-256 mismatch')"), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(home.data_dir() / "last_update.json"));
}

}  // namespace
