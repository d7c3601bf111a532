// Whole Linux updates on real processes: an installation folder holding a
// small program that calls run_if_needed as start-up does (updater_app_tool),
// a local HTTPS channel with a signed manifest, and a .tar.gz of the same
// program with another VERSION file. The progress window shows under Xvfb,
// the artifact is downloaded, recorded and applied, the swap script replaces
// the folder and starts the new build, which finds its own version in the
// record. Then the roads where it must not happen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/updater/updater.h"
#include "platform/process/child.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/update_channel.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using korvo_test::write_file;
using namespace std::chrono_literals;

constexpr const char* ARTIFACT = "korvo-2.0.tar.gz";

// The tool program laid out as an installation "app" of `version` in `parent`.
void install(const fs::path& parent, const std::string& version) {
  fs::create_directories(parent / "app");
  fs::copy_file(korvo_test::bin_dir() / "updater_app_tool", parent / "app" / "Dovrel",
                fs::copy_options::overwrite_existing);
  write_file(parent / "app" / "VERSION", version);
}

struct WholeUpdate : ::testing::Test {
  korvo_test::TempHome home;
  korvo_test::UpdateChannel channel;
  korvo_test::TempDir dir;
  fs::path opt = fs::canonical(dir.path()) / "opt";
  korvo_test::ScopedEnv ca{"KORVO_TEST_CA", channel.ca_bundle().string()};
  korvo_test::ScopedEnv key{"KORVO_TEST_CHANNEL_KEY", korvo_test::UpdateChannel::base64(channel.public_key())};

  void SetUp() override { install(opt, "1.0"); }

  // Publishes an archive of the program with `archived_version`, announced as
  // 2.0; its body is sent in slow pieces so that the bar is seen part-way, and
  // with `hold_half` the second half waits for the server's release(). A
  // tampered artifact differs on the wire in one byte.
  std::string publish(const std::string& archived_version, bool tampered = false, bool hold_half = false) {
    const fs::path build = dir / "build";
    fs::remove_all(build);
    install(build, archived_version);
    const fs::path archive = dir / ARTIFACT;
    const auto tar = platform::process::run_child({"tar", "-czf", archive.string(), "-C", build.string(), "app"},
                                                  platform::process::ChildOutput::kCapture);
    EXPECT_EQ(tar.exit_status, 0) << tar.err;
    const std::string bytes = read_file(archive);
    channel.publish(korvo_test::UpdateChannel::manifest_for(1, "2.0", ARTIFACT, bytes));
    std::string served = bytes;
    if (tampered) served[served.size() / 2] ^= 0x5a;
    std::vector<korvo_test::TlsServer::Step> body;
    const std::size_t pieces = 40;
    const std::size_t piece = served.size() / pieces + 1;
    for (std::size_t at = 0; at < served.size(); at += piece) {
      if (hold_half && at >= served.size() / 2 && at < served.size() / 2 + piece)
        body.push_back(korvo_test::TlsServer::Step::await_release());
      body.push_back(korvo_test::TlsServer::Step::send(served.substr(at, piece)));
      body.push_back(korvo_test::TlsServer::Step::sleep(100ms));
    }
    channel.server().set_route(korvo_test::UpdateChannel::target(ARTIFACT),
                               korvo_test::raw_answer({"Content-Length: " + std::to_string(served.size())}, body));
    return bytes;
  }

  // Output lines of the launch (and of what it hands over to) until one that
  // begins with `last` arrives or the output ends.
  static std::vector<std::string> lines_until(korvo_test::ChildProcess& app, const std::string& last,
                                              std::chrono::milliseconds wait = 90s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = app.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (line->rfind(last, 0) == 0) break;
    }
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string installed_version() { return read_file(opt / "app" / "VERSION"); }
};

TEST_F(WholeUpdate, TheNewBuildReplacesTheFolderStartsAndDeletesTheRecord) {
  publish("2.0", false, /*hold_half=*/true);
  const fs::path png = korvo_test::bin_dir() / "update-progress.png";
  fs::remove(png);
  korvo_test::ScopedEnv shot("KORVO_TEST_SCREENSHOT", png.string());
  korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
  // Half the artifact has arrived and the rest waits until the bar has been
  // seen part-way.
  auto lines = lines_until(app, "screenshot part-way", 120s);
  channel.server().release();
  const auto rest = lines_until(app, "launching normally");
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_EQ(app.wait_for(10s), 0);  // the first build ended once it had handed over
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "version 1.0");
  EXPECT_TRUE(has(lines, "[updater] update available: v1.0 -> v2.0")) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "screenshot part-way")) << testing::PrintToString(lines);
  EXPECT_TRUE(fs::exists(png));
  EXPECT_TRUE(has(lines, "[updater] handing off to swap script:"));
  EXPECT_TRUE(has(lines, "version 2.0")) << testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "[updater] v2.0 is current")) << testing::PrintToString(lines);
  EXPECT_FALSE(has(lines, "main window visible"));
  EXPECT_EQ(lines.back(), "launching normally");
  EXPECT_EQ(installed_version(), "2.0");
  EXPECT_EQ(korvo_test::entry_names(opt), std::vector<std::string>{"app"});
  EXPECT_FALSE(fs::exists(home.data_dir() / "last_update.json"));
  const std::string log = home.diag_log();
  EXPECT_NE(log.find("applying update from " + (home.data_dir() / "updates" / ARTIFACT).string()), std::string::npos)
      << log;
}

TEST_F(WholeUpdate, ATamperedArtifactLeavesTheInstalledBuildRunning) {
  publish("2.0", /*tampered=*/true);
  korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
  const auto lines = lines_until(app, "main window visible");
  EXPECT_EQ(app.wait_for(20s), 0);
  EXPECT_TRUE(has(lines, "[updater] update FAILED, launching installed version: UpdateError(")) << testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "main window visible");
  EXPECT_FALSE(has(lines, "launching normally"));  // nothing after the run's own GUI loop
  EXPECT_FALSE(has(lines, "handing off"));
  EXPECT_EQ(installed_version(), "1.0");
  EXPECT_EQ(korvo_test::entry_names(opt), std::vector<std::string>{"app"});
  EXPECT_FALSE(fs::exists(home.data_dir() / "last_update.json"));
}

TEST_F(WholeUpdate, AnArtifactThatBringsTheSameBuildIsRefusedOnTheNextLaunches) {
  // The manifest claims 2.0, the archive holds 1.0.
  const std::string bytes = publish("1.0");
  korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
  const auto lines = lines_until(app, "launching normally");
  EXPECT_EQ(app.wait_for(10s), 0);
  EXPECT_TRUE(has(lines, "[updater] handing off to swap script:"));
  // The relaunched build is still 1.0: the guard refuses the same artifact.
  EXPECT_TRUE(has(lines, "[updater] REFUSING to re-apply ")) << testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "launching normally");
  ASSERT_TRUE(fs::exists(home.data_dir() / "last_update.json"));
  // And again on the launch after that, without a download.
  const auto requests_before = channel.server().requests().size();
  korvo_test::ChildProcess again(opt / "app" / "Dovrel", {});
  const auto next = lines_until(again, "launching normally");
  EXPECT_EQ(again.wait_for(10s), 0);
  EXPECT_TRUE(has(next, "[updater] REFUSING to re-apply ")) << testing::PrintToString(next);
  for (std::size_t i = requests_before; i < channel.server().requests().size(); ++i)
    EXPECT_EQ(channel.server().requests()[i].target.find(ARTIFACT), std::string::npos);
  EXPECT_EQ(installed_version(), "1.0");
}

TEST_F(WholeUpdate, AnInstallationInAFolderTheUserCannotWriteIsNotUpdated) {
  publish("2.0");
  // An ordinary user may reach the program but not write beside it (root
  // ignores permission bits, so the program runs as "nobody").
  for (fs::path p = opt; p != p.root_path(); p = p.parent_path()) {
    if (p.string().size() <= fs::temp_directory_path().string().size()) break;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(home.path(), fs::perms::all);
  korvo_test::ScopedEnv run_as("KORVO_TEST_RUN_AS", "65534");
  korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
  const auto lines = lines_until(app, "launching normally");
  EXPECT_EQ(app.wait_for(10s), 0);
  EXPECT_TRUE(has(lines, "[updater] self-update unavailable (" + opt.string() + " is not writable) — launching normally"))
      << testing::PrintToString(lines);
  EXPECT_EQ(channel.server().requests().size(), 0u);
  EXPECT_EQ(installed_version(), "1.0");
}

}  // namespace
