// Whole Linux updates on real processes: an installation folder holding a
// small program that calls run_if_needed as start-up does (updater_app_tool),
// a local HTTPS channel with a signed manifest, and a .tar.gz of the same
// program with another VERSION file. The progress window shows under Xvfb,
// the artifact is downloaded, recorded and applied, the swap script replaces
// the folder and starts the new build, which finds its own version in the
// record. Then the roads where it must not happen.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/updater/updater.h"
#include "platform/process/child.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/loop_drive.h"
#include "support/private_mounts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/update_channel.h"
#include "support/wait.h"

#include <sstream>

namespace {

// The small drive of the free-space test is mounted in this process's private
// mounts, entered before the fixture's update channel starts its server thread.
[[maybe_unused]] const auto* const private_mounts =
    ::testing::AddGlobalTestEnvironment(new korvo_test::PrivateMountsEnvironment);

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
      body.push_back(korvo_test::TlsServer::Step::sleep(100ms));  // a slow download, seen in progress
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

  // Offers the program as build `version` (announced as such) under the
  // manifest's `sequence`, its body sent at once.
  void offer(const std::string& version, std::int64_t sequence) {
    const fs::path build = dir / "build";
    fs::remove_all(build);
    install(build, version);
    const std::string name = "korvo-" + version + ".tar.gz";
    const fs::path archive = dir / name;
    const auto tar = platform::process::run_child({"tar", "-czf", archive.string(), "-C", build.string(), "app"},
                                                  platform::process::ChildOutput::kCapture);
    ASSERT_EQ(tar.exit_status, 0) << tar.err;
    const std::string bytes = read_file(archive);
    channel.publish(korvo_test::UpdateChannel::manifest_for(sequence, version, name, bytes));
    channel.server().set_route(korvo_test::UpdateChannel::target(name), korvo_test::ok(bytes));
  }

  // A launch of the installation that updates to the offered `version`: the
  // first build ends with status 0, the new one starts and finds itself current.
  void expect_update_to(const std::string& version, const std::string& from) {
    korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
    const auto lines = lines_until(app, "[updater] v" + version + " is current");
    EXPECT_EQ(app.wait_for(20s), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "version " + from);
    EXPECT_TRUE(has(lines, "version " + version)) << testing::PrintToString(lines) << home.diag_log();
    EXPECT_EQ(installed_version(), version);
  }

  // Waits until `folder` holds only the installation (the old copy's removal
  // runs in the background after the relaunch).
  bool only_the_installation_in(const fs::path& folder) {
    return korvo_test::wait_until(
        [&] { return korvo_test::entry_names(folder) == std::vector<std::string>{"app"}; }, 120s);
  }

  // Lets an ordinary user reach `path` (the folders above it, up to the
  // temporary folder) and own what the program writes: its home.
  void open_for_nobody(const fs::path& path) {
    for (fs::path p = path; p != p.root_path(); p = p.parent_path()) {
      if (p.string().size() <= fs::temp_directory_path().string().size()) break;
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    chown_to_nobody(home.path());
  }

  static void chown_to_nobody(const fs::path& path) {
    const auto r = platform::process::run_child({"chown", "-R", "65534:65534", path.string()},
                                                platform::process::ChildOutput::kCapture);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
};

// The process id that a paused stand-in wrote to `file`, once it has.
pid_t paused_pid(const fs::path& file, std::chrono::milliseconds limit = 60s) {
  std::string text;
  const bool written = korvo_test::wait_until(
      [&] {
        text = read_file(file);
        return !text.empty() && text.back() == '\n';
      },
      limit);
  return written ? static_cast<pid_t>(std::stol(text)) : 0;
}

// The children of `parent` named `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::istringstream rest(text.substr(close + 2));
    rest >> state >> ppid;
    if (ppid == parent && text.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid));
  }
  return out;
}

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

namespace {

// The update killed at each step: while the archive is unpacked, after the
// exchange put the new build in place but before anything was handed over, and
// while the old copy is removed after the relaunch. At each the installation's
// path holds one whole build that starts, and a later update works and clears
// what the killed one left.
TEST_F(WholeUpdate, AKillAtAnyStepLeavesAWholeBuildAndTheNextUpdateWorks) {
  const fs::path standins = dir / "standins";
  const fs::path paused = dir / "paused";
  // Stand-ins found first on the search path: each writes its process id and
  // waits to be killed at its step.
  write_file(standins / "tar",
             "#!/bin/sh\ncase \"$1\" in -xzf) /bin/tar \"$@\" || exit $?; echo $$ > '" + paused.string() +
                 "'; exec sleep 600;; esac\nexec /bin/tar \"$@\"\n");
  write_file(standins / "rm", "#!/bin/sh\necho $$ > '" + paused.string() + "'; exec sleep 600\n");
  fs::permissions(standins / "tar", fs::perms::owner_all);
  fs::permissions(standins / "rm", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const struct {
    std::string step;
    std::string standin;  // "tar", "rm" or "" (the exchange held up by strace)
    std::string left;     // the build at the installation's path after the kill
  } cases[] = {
      {"unpacking", "tar", "1.0"},
      {"after the exchange, before the hand-over", "", "2.0"},
      {"removing the old copy after the relaunch", "rm", "2.0"},
  };
  std::int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(opt);
    install(opt, "1.0");
    fs::remove(paused);
    offer("2.0", ++sequence);
    {
      std::optional<korvo_test::ScopedEnv> search;
      if (!c.standin.empty()) {
        fs::remove_all(dir / "only");
        fs::create_directories(dir / "only");
        fs::copy_file(standins / c.standin, dir / "only" / c.standin);
        search.emplace("PATH", (dir / "only").string() + ":" + path);
      }
      std::unique_ptr<korvo_test::ChildProcess> app;
      if (c.standin.empty()) {
        // strace holds the exchange's return for minutes: the new build is
        // in place, nothing has been handed over yet.
        app = std::make_unique<korvo_test::ChildProcess>(
            "/usr/bin/strace", std::vector<std::string>{"-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e",
                                                        "trace=renameat2", "-e", "inject=renameat2:delay_exit=300000000",
                                                        (opt / "app" / "Dovrel").string()});
        korvo_test::wait_until([&] { return installed_version() == "2.0"; }, 120s);
        ASSERT_EQ(installed_version(), "2.0") << home.diag_log();
        for (pid_t pid : children_named(app->pid(), "Dovrel")) ::kill(pid, SIGKILL);
        app->kill_now();
        app->wait();
      } else {
        app = std::make_unique<korvo_test::ChildProcess>(opt / "app" / "Dovrel", std::vector<std::string>{});
        const pid_t standin = paused_pid(paused);
        ASSERT_NE(standin, 0) << home.diag_log();
        if (c.standin == "tar") app->kill_now();
        ::kill(standin, SIGKILL);
        if (c.standin == "rm") {
          // The new build started at once, without waiting for the removal.
          const auto lines = lines_until(*app, "launching normally");
          EXPECT_TRUE(has(lines, "version 2.0")) << testing::PrintToString(lines);
        }
        app->wait();
      }
    }
    EXPECT_EQ(installed_version(), c.left);
    // The build at the installation's path starts, and a later update works
    // and leaves nothing of the killed one behind.
    offer("3.0", ++sequence);
    expect_update_to("3.0", c.left);
    EXPECT_TRUE(only_the_installation_in(opt)) << testing::PrintToString(korvo_test::entry_names(opt));
  }
}

// As an ordinary user: an installation folder the user cannot change is not
// replaced (the log says why, the installed build goes on); once it can be
// changed, the next update works.
TEST_F(WholeUpdate, AnInstallationFolderThatCannotBeChangedKeepsTheInstalledBuild) {
  offer("2.0", 1);
  chown_to_nobody(opt);
  fs::permissions(opt / "app", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const auto root_owned = platform::process::run_child({"chown", "0:0", (opt / "app").string()},
                                                       platform::process::ChildOutput::kCapture);
  ASSERT_EQ(root_owned.exit_status, 0);
  open_for_nobody(opt);
  korvo_test::ScopedEnv run_as("KORVO_TEST_RUN_AS", "65534");
  {
    korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
    const auto lines = lines_until(app, "main window visible");
    EXPECT_EQ(app.wait_for(20s), 0);
    EXPECT_TRUE(has(lines, "[updater] update FAILED, launching installed version: UpdateError('cannot put the new "
                           "build in place of " +
                               (opt / "app").string() + ": Permission denied')"))
        << testing::PrintToString(lines);
    EXPECT_FALSE(has(lines, "handing off"));
  }
  EXPECT_EQ(installed_version(), "1.0");
  EXPECT_EQ(korvo_test::entry_names(opt), std::vector<std::string>{"app"});
  // The user gets the folder back: the same offer is applied at the next start.
  chown_to_nobody(opt / "app");
  expect_update_to("2.0", "1.0");
  EXPECT_TRUE(only_the_installation_in(opt));
}

// As an ordinary user: one file of the old installation cannot be removed. The
// new build still starts, the log says why the old copy stayed, and the next
// update works beside it.
TEST_F(WholeUpdate, AFileThatCannotBeRemovedStillRelaunchesAndTheNextUpdateWorks) {
  write_file(opt / "app" / "stuck" / "file", "x");
  chown_to_nobody(opt);
  fs::permissions(opt / "app" / "stuck", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  const auto root_owned = platform::process::run_child({"chown", "-R", "0:0", (opt / "app" / "stuck").string()},
                                                       platform::process::ChildOutput::kCapture);
  ASSERT_EQ(root_owned.exit_status, 0);
  open_for_nobody(opt);
  korvo_test::ScopedEnv run_as("KORVO_TEST_RUN_AS", "65534");
  offer("2.0", 1);
  expect_update_to("2.0", "1.0");
  // The removal's complaint, stamped, from the script's background step.
  const auto logged = [&](const std::string& part) {
    return korvo_test::wait_until([&] { return home.diag_log().find(part) != std::string::npos; }, 120s);
  };
  EXPECT_TRUE(logged("  [updater] swap: rm: cannot remove '")) << home.diag_log();
  EXPECT_TRUE(logged("stuck/file': Permission denied")) << home.diag_log();
  offer("3.0", 2);
  expect_update_to("3.0", "2.0");
  EXPECT_TRUE(logged("  [updater] could not remove " + opt.string() + "/korvo-update-")) << home.diag_log();
  // What stays is the one folder that holds the file; the newer copy went.
  korvo_test::wait_until([&] { return korvo_test::entry_names(opt).size() <= 2; }, 120s);
  EXPECT_EQ(korvo_test::entry_names(opt).size(), 2u) << testing::PrintToString(korvo_test::entry_names(opt));
}

// A member larger than the free space: tar's own words reach the log, and
// neither the failed try nor its retry at the next start keeps anything.
TEST_F(WholeUpdate, AnArchiveLargerThanTheFreeSpaceLeavesNothingAtEveryTry) {
  std::string refusal;
  // Room for the installation and the new program, not for the large member.
  const auto program_mib = static_cast<int>(fs::file_size(korvo_test::bin_dir() / "updater_app_tool") >> 20);
  const auto small = korvo_test::LoopDrive::mount_tmpfs(dir / "small", refusal, 2 * program_mib + 8);
  if (!small) GTEST_SKIP() << refusal;
  opt = small->mount_point();
  install(opt, "1.0");
  const fs::path build = dir / "build";
  install(build, "2.0");
  {
    std::ofstream big(build / "app" / "big", std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) big << block;
  }
  const fs::path archive = dir / ARTIFACT;
  const auto tar = platform::process::run_child({"tar", "-czf", archive.string(), "-C", build.string(), "app"},
                                                platform::process::ChildOutput::kCapture);
  ASSERT_EQ(tar.exit_status, 0) << tar.err;
  const std::string bytes = read_file(archive);
  channel.publish(korvo_test::UpdateChannel::manifest_for(1, "2.0", ARTIFACT, bytes));
  channel.server().set_route(korvo_test::UpdateChannel::target(ARTIFACT), korvo_test::ok(bytes));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    korvo_test::ChildProcess app(opt / "app" / "Dovrel", {});
    const auto lines = lines_until(app, "main window visible");
    EXPECT_EQ(app.wait_for(20s), 0);
    EXPECT_TRUE(has(lines, "[updater] update FAILED, launching installed version: UpdateError(\"Command 'tar -xzf "))
        << testing::PrintToString(lines);
    // tar names the member it could not write whole.
    EXPECT_TRUE(has(lines, ". tar: app/big: ")) << testing::PrintToString(lines);
    EXPECT_EQ(installed_version(), "1.0");
    EXPECT_EQ(korvo_test::entry_names(opt), std::vector<std::string>{"app"});
  }
}

}  // namespace
