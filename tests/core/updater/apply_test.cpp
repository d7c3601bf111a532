// Applying an update: the file check, the installation's place, the swap script
// run by a real shell, the Linux road with real tar archives (hostile ones
// included), and the Windows and macOS roads against stand-in programs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/updater/updater.h"
#include "platform/process/child.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/hostile_archives.h"
#include "support/publisher_check.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace updater = core::updater;
using korvo_test::read_file;
using korvo_test::write_file;
using korvo_test::publisher_check::message_of;

// Splits at each newline and keeps empty lines, so the result has one entry more than there are
// newlines: "a\n" gives {"a", ""} and an empty text gives {""}. Tests that count a script's lines
// depend on that, since an empty cleanup line still counts. On the last line `end` is npos, and
// substr cuts the oversized length to what is left.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Runs `script` with /bin/sh and waits for it, as the detached start would,
// without leaving a process behind the test.
int run_script(const std::string& script) {
  // Only the shell itself is waited for. A job that the script puts in the background can outlive
  // this call, so tests of such scripts poll for the effect instead of checking it at once.
  return platform::process::run_child({"/bin/sh", "-c", script}, platform::process::ChildOutput::kInherit)
      .exit_status;
}

// Text made only of harmless characters stays bare, and anything else goes into single quotes,
// where the shell expands nothing. A single quote cannot stand inside single quotes, so it closes
// them, adds itself in double quotes and opens them again: it's becomes 'it', "'" and 's' written
// together. The empty text needs '' or the argument would vanish from the command.
TEST(ShellQuote, QuotesWhatTheShellWouldSplitOrExpand) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"/opt/korvo/Dovrel", "/opt/korvo/Dovrel"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"", "''"},
      {"/home/me/My Apps", "'/home/me/My Apps'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::shell_quote(c.text), c.quoted) << c.text;
}

// The arguments are the installed folder, the new one and the relaunch line, then optionally a
// cleanup line and the command that puts the new folder in place, which is mv if none is given.
// Without a cleanup its line stays empty, so the relaunch is the fifth line either way and other
// tests can pick lines by index.
TEST(SwapScript, FiveLinesWithTheOldOneKeptUntilTheNewOneIsInPlace) {
  const std::string script = updater::swap_script("/opt/app", "/opt/stage/app", "exec /opt/app/Dovrel");
  EXPECT_EQ(script,
            "set -e\n"
            "rm -rf /opt/app.korvo-old; mv /opt/app /opt/app.korvo-old\n"
            "if mv /opt/stage/app /opt/app; then rm -rf /opt/app.korvo-old; else rm -rf /opt/app; "
            "mv /opt/app.korvo-old /opt/app; fi\n"
            "\n"
            "exec /opt/app/Dovrel");
  const auto quoted = lines_of(updater::swap_script("/x/My App's", "/s/n ew", "open", "cleanup", "ditto"));
  ASSERT_EQ(quoted.size(), 5u);
  EXPECT_EQ(quoted[1], "rm -rf '/x/My App'\"'\"'s.korvo-old'; mv '/x/My App'\"'\"'s' '/x/My App'\"'\"'s.korvo-old'");
  EXPECT_EQ(quoted[2].rfind("if ditto '/s/n ew' '/x/My App'\"'\"'s'; then", 0), 0u) << quoted[2];
  EXPECT_EQ(quoted[3], "cleanup");
  EXPECT_EQ(quoted[4], "open");
}

// An installation folder with a "Dovrel" that records its own version when it
// starts, as the relaunch line starts it.
void make_installation(const fs::path& root, const std::string& version, const fs::path& marker) {
  fs::create_directories(root);
  write_file(root / "VERSION", version);
  // The program finds VERSION beside itself when it runs, so the marker tells which copy was
  // started even after folders have been renamed. The marker's path is put between single quotes
  // as it is, so it must not hold a single quote itself.
  write_file(root / "Dovrel", "#!/bin/sh\ncat \"$(dirname \"$0\")/VERSION\" > '" + marker.string() + "'\n");
  fs::permissions(root / "Dovrel", fs::perms::owner_all);
}

TEST(SwapScript, RunByTheShellReplacesTheInstallationAndStartsTheNewBuild) {
  korvo_test::TempDir dir;
  const fs::path marker = dir / "started";
  make_installation(dir / "My App", "1.0", marker);
  make_installation(dir / "stage" / "My App", "2.0", marker);
  // The space in "My App" takes the quoting through a real shell in the swap, the relaunch and the
  // marker's program. The cleanup removes the staging folder, which is possible only because the
  // new build has been moved out of it by then.
  const std::string script = updater::swap_script(dir / "My App", dir / "stage" / "My App",
                                                  "exec " + updater::shell_quote((dir / "My App" / "Dovrel").string()),
                                                  "rm -rf " + updater::shell_quote((dir / "stage").string()));
  EXPECT_EQ(run_script(script), 0);
  EXPECT_EQ(read_file(dir / "My App" / "VERSION"), "2.0");
  EXPECT_EQ(read_file(marker), "2.0");
  EXPECT_FALSE(fs::exists(dir / "stage"));
  EXPECT_FALSE(fs::exists(dir / "My App.korvo-old"));
}

TEST(SwapScript, AFailingInstallCommandPutsTheOldInstallationBackAndStartsIt) {
  korvo_test::TempDir dir;
  const fs::path marker = dir / "started";
  make_installation(dir / "app", "1.0", marker);
  make_installation(dir / "new", "2.0", marker);
  // "cp -R" into the moved-away name leaves a part of the new build behind
  // before it fails on the missing file: that part must not stay either.
  write_file(dir / "fail-install", "#!/bin/sh\ncp -R \"$1\" \"$2\"; exit 1\n");
  fs::permissions(dir / "fail-install", fs::perms::owner_all);
  // The old build is already at app.korvo-old when the command runs. The command copies "new" to
  // "app" and answers 1, so the else branch removes that copy before it moves the old build back;
  // with "app" still there, mv would put the old folder inside it. A failing condition of an if
  // does not trip set -e, so the script goes on to the relaunch and ends with 0.
  const std::string script =
      updater::swap_script(dir / "app", dir / "new", "exec " + updater::shell_quote((dir / "app" / "Dovrel").string()),
                           "", updater::shell_quote((dir / "fail-install").string()));
  EXPECT_EQ(run_script(script), 0);
  EXPECT_EQ(read_file(dir / "app" / "VERSION"), "1.0");
  EXPECT_EQ(read_file(marker), "1.0");
  EXPECT_FALSE(fs::exists(dir / "app.korvo-old"));
}

TEST(SwapScript, AnyOtherFailureStopsBeforeTheRelaunch) {
  korvo_test::TempDir dir;
  make_installation(dir / "app", "1.0", dir / "started");
  make_installation(dir / "new", "2.0", dir / "started");
  // The cleanup line here is "false". It runs after the swap is complete, and set -e ends the
  // script at it, which is why the new version is installed but nothing is relaunched. Only a
  // failure of the install command itself leads back to the old build.
  const std::string script = updater::swap_script(dir / "app", dir / "new", "touch " + (dir / "relaunched").string(),
                                                  "false");
  EXPECT_NE(run_script(script), 0);
  EXPECT_EQ(read_file(dir / "app" / "VERSION"), "2.0");
  EXPECT_FALSE(fs::exists(dir / "relaunched"));
}

// The apply road of one system, with the swap script recorded instead of started.
struct Road {
  updater::internal::ApplyHost host;
  std::vector<std::string> scripts;

  Road(std::string key, fs::path executable) {
    host.platform_key = std::move(key);
    host.executable = std::move(executable);
    // The callback holds the address of this object, so a Road must stay where it was built: a
    // copy or a moved one would still append to the scripts of the first. The fixtures below
    // therefore build it in place as a member.
    host.spawn_script = [this](const std::string& script) { scripts.push_back(script); };
  }
};

TEST(Apply, RefusesWhatIsNoUpdateFileForThisSystemBeforeAnythingElse) {
  korvo_test::TempHome home;
  korvo_test::TempDir dir;
  fs::create_directories(dir / "folder.tar.gz");
  write_file(dir / "build.tgz", "x");
  write_file(dir / "Setup.EXE", "x");
  write_file(dir / "real-name.zip", "x");
  fs::create_symlink(dir / "real-name.zip", dir / "named-like.tar.gz");
  write_file(dir / "link-target.tar.gz", "x");
  fs::create_symlink(dir / "link-target.tar.gz", dir / "other-name");
  // The messages show the path with links resolved, while the temporary folder's own path may run
  // through a link. The expected texts are built from the canonical folder to match on such
  // systems too.
  const fs::path resolved_dir = fs::canonical(dir.path());
  const struct {
    std::string key;
    fs::path given;
    std::string message;
  } cases[] = {
      {"linux", dir / "folder.tar.gz", "Update file not found: " + (resolved_dir / "folder.tar.gz").string()},
      {"linux", dir / "missing.tar.gz", "Update file not found: " + (resolved_dir / "missing.tar.gz").string()},
      {"linux", dir / "build.tgz", "build.tgz is not a Linux update (expected a .tar.gz file)"},
      {"win", dir / "Setup.EXE", "Setup.EXE is not a Windows update (expected a .exe file)"},
      {"mac", dir / "build.tgz", "build.tgz is not a macOS update (expected a .dmg file)"},
      // A link is judged by the name of the file it leads to.
      {"linux", dir / "named-like.tar.gz", "real-name.zip is not a Linux update (expected a .tar.gz file)"},
  };
  // The program at dir/bin/Dovrel is never created. The refusals come from the given file alone,
  // so no case needs an installation to exist.
  for (const auto& c : cases) {
    Road road(c.key, dir / "bin" / "Dovrel");
    EXPECT_EQ(message_of([&] { updater::internal::hand_over(c.given, road.host); }), c.message) << c.given;
    EXPECT_TRUE(road.scripts.empty());
  }
  // A relative path is made absolute against the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back below before anything else
  // runs. message_of hands the error back as text, so the refusal does not skip that step.
  fs::current_path(dir.path());
  Road road("linux", dir / "bin" / "Dovrel");
  EXPECT_EQ(message_of([&] { updater::internal::hand_over("gone.tar.gz", road.host); }),
            "Update file not found: " + (resolved_dir / "gone.tar.gz").string());
  fs::current_path(cwd);
  // Looked up before the next road is tried, because that one passes the check of the name and
  // goes further than the refusals above.
  EXPECT_EQ(home.diag_log().find("applying update"), std::string::npos);
  // A link named otherwise that leads to an archive is accepted by its target's
  // name and goes on to tar (which finds no archive in it).
  Road linked("linux", dir / "bin" / "Dovrel");
  EXPECT_EQ(message_of([&] { updater::internal::hand_over(dir / "other-name", linked.host); })
                .rfind("Command 'tar -tvzf " + (resolved_dir / "link-target.tar.gz").string(), 0),
            0u);
}

TEST(InstallRoot, IsTheEnclosingBundleOnMacAndTheExecutablesFolderElsewhere) {
  korvo_test::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "Outer.app" / "Contents" / "Inner.app" / "Contents" / "MacOS");
  write_file(dir / "Outer.app" / "Contents" / "Inner.app" / "Contents" / "MacOS" / "Dovrel", "x");
  fs::create_directories(dir / "install");
  write_file(dir / "install" / "Dovrel.app", "x");
  fs::create_symlink(dir / "install" / "Dovrel.app", dir / "launcher");

  // With bundles inside one another the nearest one above the executable counts: going up from
  // MacOS, Inner.app is met before Outer.app. The answer has its links resolved, hence the
  // comparison with `real`.
  EXPECT_EQ(updater::internal::mac_app_bundle(dir / "Outer.app/Contents/Inner.app/Contents/MacOS/Dovrel"),
            real / "Outer.app/Contents/Inner.app");
  // The executable itself is never the bundle, and letter case counts.
  EXPECT_EQ(updater::internal::mac_app_bundle(dir / "install" / "Dovrel.app"), std::nullopt);
  fs::create_directories(dir / "Upper.APP");
  write_file(dir / "Upper.APP" / "Dovrel", "x");
  EXPECT_EQ(updater::internal::mac_app_bundle(dir / "Upper.APP" / "Dovrel"), std::nullopt);

  Road mac("mac", dir / "install" / "Dovrel.app");
  EXPECT_EQ(message_of([&] { updater::internal::install_root(mac.host); }),
            "Not running from a .app bundle — a source run cannot self-update. Build and install a packaged app "
            "first.");
  // Elsewhere the executable's own folder, links resolved: a launch through a
  // link or the search path still names the installation.
  Road linux("linux", dir / "launcher");
  EXPECT_EQ(updater::internal::install_root(linux.host), real / "install");
}

// ---- The Linux road with real archives ----

// Makes a .tar.gz of `entries` under `from` with GNU tar; `extra` goes before them.
fs::path make_archive(const fs::path& out, const fs::path& from, const std::vector<std::string>& entries,
                      const std::vector<std::string>& extra = {}) {
  // The order matters to tar: `extra` stands before -C so that its options are in force for the
  // entries, and -C stands before the entries so that they are stored relative to `from`. Packing
  // "app" from build/ gives members named app/..., the top folder that the updater looks for.
  std::vector<std::string> argv = {"tar", "-czf", out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-C");
  argv.push_back(from.string());
  argv.insert(argv.end(), entries.begin(), entries.end());
  const auto result = platform::process::run_child(argv, platform::process::ChildOutput::kCapture);
  // Thrown instead of asserted, because a fatal assertion can only be used in a function that
  // returns nothing. The test fails here with tar's words and not later with a puzzling refusal of
  // a missing archive.
  if (result.exit_status != 0) throw std::runtime_error("tar failed: " + result.err);
  return out;
}

// An installation "app" under `dir`/"opt" whose executable is app/Dovrel.
struct LinuxInstall {
  korvo_test::TempDir dir;
  fs::path opt = fs::canonical(dir.path()) / "opt";
  fs::path root = opt / "app";
  fs::path marker = fs::canonical(dir.path()) / "started";
  Road road{"linux", root / "Dovrel"};

  LinuxInstall() { make_installation(root, "1.0", marker); }

  // The installation holds `version` alone (no staging or moved-aside folder
  // beside it) and that build was the one started.
  void expect_installed_and_started(const std::string& version) const {
    EXPECT_EQ(read_file(root / "VERSION"), version);
    EXPECT_EQ(read_file(marker), version);
    EXPECT_EQ(korvo_test::entry_names(opt), std::vector<std::string>{"app"});
  }

  // Answers an empty path when there is no such folder. With several it would return whichever the
  // listing gives first, so it is meant for a moment when hand_over has left exactly one.
  fs::path staging() const {
    for (const auto& e : fs::directory_iterator(opt)) {
      if (e.path().filename().string().rfind("korvo-update-", 0) == 0) return e.path();
    }
    return {};
  }
};

TEST(ApplyLinux, ExchangesTheNewBuildInAndLeavesTheOldCopyToTheScript) {
  LinuxInstall install;
  make_installation(install.dir / "build" / "app", "2.0", install.marker);
  write_file(install.dir / "build" / "README", "extra");
  const fs::path archive = make_archive(install.dir / "app-2.0.tar.gz", install.dir / "build", {"app", "README"});

  updater::internal::hand_over(archive, install.road.host);
  ASSERT_EQ(install.road.scripts.size(), 1u);
  const fs::path staging = install.staging();
  ASSERT_FALSE(staging.empty());
  // Mode 0700 keeps other users out of the folder while a build that is about to be installed lies
  // in it.
  EXPECT_EQ(korvo_test::mode_of(staging), 0700u);
  // The two folders have swapped names: the new build is installed, the old
  // one waits in the staging folder for the script to remove it.
  EXPECT_EQ(read_file(install.root / "VERSION"), "2.0");
  EXPECT_EQ(read_file(staging / "app" / "VERSION"), "1.0");
  // Exchanging the folders is finished when hand_over returns, so the recorded script has only the
  // removal and the relaunch left to do. That is why it is finish_script's three lines here and
  // not the five of swap_script.
  EXPECT_EQ(install.road.scripts[0],
            updater::finish_script(staging, install.root / "Dovrel", install.road.host.log_path));
  const auto lines = lines_of(install.road.scripts[0]);
  ASSERT_EQ(lines.size(), 3u);
  // The trailing & inside the parentheses puts the removal in the background, so that a large old
  // copy does not hold back the relaunch. 2>&1 joins rm's complaints to its output, otherwise they
  // would go past the pipe and be lost to the log.
  EXPECT_EQ(lines[1], "( rm -rf " + staging.string() + " 2>&1 | say & )");
  EXPECT_EQ(lines[2], "exec " + (install.root / "Dovrel").string());

  EXPECT_EQ(run_script(install.road.scripts[0]), 0);
  EXPECT_EQ(read_file(install.marker), "2.0");
  // The removal runs in the background: wait for it.
  EXPECT_TRUE(korvo_test::wait_until([&] { return !fs::exists(staging); }, std::chrono::seconds(60)));
  install.expect_installed_and_started("2.0");
}

TEST(FinishScript, RelaunchesWhenTheOldCopyCannotBeRemovedAndLogsWhy) {
  korvo_test::TempDir dir;
  const fs::path marker = dir / "started";
  make_installation(dir / "app", "2.0", marker);
  make_installation(dir / "korvo-update-x" / "app", "1.0", marker);
  // rm cannot remove a file from a folder it may not write: run as "nobody".
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "app", fs::perms::all);
  fs::permissions(dir / "app" / "Dovrel", fs::perms::all);
  fs::permissions(dir / "korvo-update-x", fs::perms::all);
  // Deleting an entry needs write permission on the folder that holds it, not on the entry. This
  // folder can be read and entered by others but not written, so rm gets as far as its contents
  // and fails there. The other permissions are wide open so that the same user can still start the
  // program, write the marker and append to the log.
  fs::permissions(dir / "korvo-update-x" / "app", fs::perms::owner_read | fs::perms::owner_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
  write_file(dir / "log", "");
  fs::permissions(dir / "log", fs::perms::all);
  const std::string script = updater::finish_script(dir / "korvo-update-x", dir / "app" / "Dovrel", dir / "log");
  // The rights are given up in a forked child, so the test itself keeps its own and can clean up.
  // The status tells the causes apart: 3 means that the user could not be changed, 1 that the
  // script failed.
  const int status = korvo_test::run_forked([&] {
    if (!korvo_test::drop_root(65534)) return 3;
    return run_script(script + "\n") == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(marker), "2.0");
  // The background removal has written its complaint, stamped, to the log.
  std::string log;
  // The program is relaunched without waiting for the removal, so the log may still be empty when
  // the child has ended. `log` keeps the last text read, and after a time-out the checks below
  // print it.
  korvo_test::wait_until(
      [&] {
        log = read_file(dir / "log");
        return log.find("Permission denied") != std::string::npos;
      },
      std::chrono::seconds(60));
  const auto lines = lines_of(log);
  ASSERT_GE(lines.size(), 1u) << log;
  // A stamp such as 2026-01-01T10:00:00 has 19 characters, with a dash at index 4 and the T at 10.
  // The two blanks take 19 and 20, so the message starts at 21. The size is tested first because
  // the indexes and compare need a line that long.
  EXPECT_EQ(lines[0].size() > 21 && lines[0][4] == '-' && lines[0][10] == 'T' && lines[0].compare(19, 2, "  ") == 0,
            true)
      << log;
  EXPECT_NE(lines[0].find("  [updater] swap: rm: cannot remove '" + (dir / "korvo-update-x" / "app").string()),
            std::string::npos)
      << log;
}

// An archive whose top folder lacks what the relaunch needs is refused before
// anything is swapped, and leaves no staging folder.
TEST(ApplyLinux, RefusesANewBuildWithoutItsProgramOrVersion) {
  LinuxInstall install;
  const fs::path src = install.dir / "src";
  // Makes a complete build and answers its folder, so each line below can spoil one thing in it.
  // Apart from that one thing the build is acceptable, which ties the refusal to what was spoiled.
  const auto build = [&](const std::string& name) {
    make_installation(src / name / "app", "2.0", install.marker);
    return src / name;
  };
  fs::remove(build("no-program") / "app" / "Dovrel");
  fs::remove(build("no-version") / "app" / "VERSION");
  fs::permissions(build("not-executable") / "app" / "Dovrel", fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(build("program-folder") / "app" / "Dovrel");
  fs::create_directories(src / "program-folder" / "app" / "Dovrel");
  fs::remove(build("program-link") / "app" / "Dovrel");
  // The link leads to a file in its own folder, so it does not land outside and the listing gives
  // no reason to refuse it. It is the later check of the unpacked program that has to turn it
  // down.
  fs::create_symlink("VERSION", src / "program-link" / "app" / "Dovrel");
  const std::string no_program = " does not contain the program app/Dovrel as an executable file";
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"no-program", no_program},
      {"not-executable", no_program},
      {"program-folder", no_program},
      {"program-link", no_program},
      {"no-version", " does not contain a app/VERSION file"},
  };
  // The cases share one installation. Anything that a refused archive changes or leaves in `opt`
  // would fail the checks of its own round and not go unseen into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = make_archive(install.dir / (c.name + ".tar.gz"), src / c.name, {"app"});
    EXPECT_EQ(message_of([&] { updater::internal::hand_over(archive, install.road.host); }),
              c.name + ".tar.gz" + c.message);
    EXPECT_TRUE(install.road.scripts.empty());
    EXPECT_EQ(read_file(install.root / "VERSION"), "1.0");
    EXPECT_EQ(korvo_test::entry_names(install.opt), std::vector<std::string>{"app"});
  }
}

TEST(ApplyLinux, LeftoversOfEarlierUpdatesAreClearedFirst) {
  LinuxInstall install;
  make_installation(install.opt / "app.korvo-old", "0.9", install.marker);
  make_installation(install.opt / "korvo-update-old1" / "app", "0.9", install.marker);
  // A plain file with the staging prefix has to go as well as a folder. The neighbour made next
  // has neither the prefix nor the .korvo-old ending and must survive, since the folder above an
  // installation may hold things that belong to others.
  write_file(install.opt / "korvo-update-old2", "a file");
  write_file(install.opt / "neighbour" / "kept", "kept");
  make_installation(install.dir / "build" / "app", "2.0", install.marker);
  const fs::path archive = make_archive(install.dir / "app.tar.gz", install.dir / "build", {"app"});
  updater::internal::hand_over(archive, install.road.host);
  ASSERT_EQ(install.road.scripts.size(), 1u);
  const fs::path staging = install.staging();
  EXPECT_EQ(korvo_test::entry_names(install.opt),
            (std::vector<std::string>{"app", staging.filename().string(), "neighbour"}));
  EXPECT_EQ(read_file(install.root / "VERSION"), "2.0");
}

TEST(ApplyLinux, RefusesAnArchiveWithoutTheInstallationsFolderAtItsTop) {
  LinuxInstall install;
  make_installation(install.dir / "build" / "other", "2.0", install.marker);
  make_installation(install.dir / "build" / "wrap" / "app", "2.0", install.marker);
  fs::create_directories(install.dir / "build" / "linked");
  fs::create_symlink("/usr", install.dir / "build" / "linked" / "app");
  const struct {
    std::string name;
    std::vector<std::string> entries;
    std::string from;
  } cases[] = {
      {"other.tar.gz", {"other"}, "build"},
      {"deeper.tar.gz", {"wrap"}, "build"},
  };
  // The second archive does hold an app folder, but as wrap/app. Only the top level counts, so it
  // gets the same answer as an archive with no app at all.
  for (const auto& c : cases) {
    const fs::path archive = make_archive(install.dir / c.name, install.dir / c.from, c.entries);
    EXPECT_EQ(message_of([&] { updater::internal::hand_over(archive, install.road.host); }),
              c.name + " does not contain a app/ directory");
  }
  // A link named like the installation would be swapped into its place.
  const fs::path link = make_archive(install.dir / "link.tar.gz", install.dir / "build/linked", {"app"});
  EXPECT_EQ(message_of([&] { updater::internal::hand_over(link, install.road.host); }),
            "link.tar.gz holds a member that would land outside its folder: app");
  EXPECT_TRUE(install.road.scripts.empty());
  EXPECT_EQ(read_file(install.root / "VERSION"), "1.0");
}

// What lies under `dir`, with each file's content, leaving out the staging
// folders (which may hold anything) and the archives.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.rfind("korvo-update-", 0) == 0 || name.find(".tar") != std::string::npos) {
      // A folder that is left out must not be entered either, or its contents would still be
      // listed. is_directory follows links, and the iterator does not go into linked folders by
      // default, so only a real folder has a descent to call off.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const auto rel = fs::relative(it->path(), dir).string();
    // The link test comes first because is_regular_file follows links. A link to a file would
    // otherwise be recorded by the content of its target, and replacing the link with a plain copy
    // would not show.
    out[rel] = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string()
               : it->is_regular_file() ? read_file(it->path())
                                       : "dir";
  }
  return out;
}

TEST(ApplyLinux, NothingOfAHostileArchiveLandsOutsideTheStagingFolder) {
  LinuxInstall install;
  const fs::path top = fs::canonical(install.dir.path());
  const fs::path outside = top / "outside";
  const fs::path src = top / "src";
  make_installation(src / "a" / "app", "2.0", install.marker);
  write_file(outside / "abs.txt", "evil");
  write_file(outside / "escaped.txt", "evil");
  fs::create_directories(src / "l" / "app");
  fs::create_symlink(outside, src / "l" / "app" / "link");
  write_file(src / "t" / "app" / "link" / "through.txt", "evil");
  fs::create_directories(src / "r" / "app");
  // The target climbs three levels from the folder app: to r, to src and to `top`, and so reaches
  // outside. Unpacked in opt/korvo-update-.../app the same three steps lead through the staging
  // folder and opt to `top` again, so the link hits the real folder in both places. The ".."
  // member in the table below counts on the same depth.
  fs::create_symlink("../../../outside", src / "r" / "app" / "up");
  // In this tree "up" is a real folder, while in r it is a link. Appended after r, the member
  // app/up/through.txt would be written through the link that had been unpacked just before it.
  write_file(src / "u" / "app" / "up" / "through.txt", "evil");
  fs::create_directories(src / "f" / "app");
  fs::create_symlink(outside / "target.txt", src / "f" / "app" / "VERSION");
  write_file(src / "g" / "app" / "VERSION", "evil");

  // -P makes tar keep a leading slash and ".." in member names, which it would otherwise strip
  // while packing; the first two archives would then be harmless. Each -C sets the folder from
  // which the names after it are taken.
  const struct {
    std::string name;
    std::vector<std::vector<std::string>> parts;  // one tar run per part, appended in order
  } cases[] = {
      {"absolute", {{"-P", (outside / "abs.txt").string()}, {"-C", (src / "a").string(), "app"}}},
      {"dotdot", {{"-P", "-C", (src / "a").string(), "app", "app/../../../outside/escaped.txt"}}},
      // A link to a folder outside, then a member written through it.
      {"through-link", {{"-C", (src / "l").string(), "app"}, {"-C", (src / "t").string(), "app/link/through.txt"}}},
      {"through-relative-link", {{"-C", (src / "r").string(), "app"}, {"-C", (src / "u").string(), "app/up/through.txt"}}},
      // A link to a file outside, then a regular file of the same name.
      {"over-file-link", {{"-C", (src / "f").string(), "app"}, {"-C", (src / "g").string(), "app/VERSION"}}},
  };
  std::vector<fs::path> archives;
  for (const auto& c : cases) {
    const fs::path plain = top / (c.name + ".tar");
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      // The first part creates the archive and later ones append, which keeps the members in the
      // order given: a link has to come before the file that goes through it. tar cannot append to
      // a compressed archive, so gzip runs once at the end and turns name.tar into name.tar.gz.
      std::vector<std::string> argv = {"tar", i == 0 ? "-cf" : "-rf", plain.string()};
      argv.insert(argv.end(), c.parts[i].begin(), c.parts[i].end());
      const auto r = platform::process::run_child(argv, platform::process::ChildOutput::kCapture);
      ASSERT_EQ(r.exit_status, 0) << c.name << ": " << r.err;
    }
    ASSERT_EQ(platform::process::run_child({"gzip", "-f", plain.string()}, platform::process::ChildOutput::kCapture)
                  .exit_status,
              0);
    archives.push_back(top / (c.name + ".tar.gz"));
  }
  // What the archives would overwrite or create outside now holds other content.
  fs::remove_all(outside);
  write_file(outside / "target.txt", "original");
  // Taken once, after the archives are packed and `outside` is reset, and used for all rounds. It
  // takes in opt/app too, so a round that exchanged the installation for the archive's build would
  // also differ.
  const auto before = snapshot(top);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    try {
      updater::internal::hand_over(archives[i], install.road.host);
    } catch (const std::exception&) {
      // Refused or not, only what lies outside the staging folder matters here.
    }
    EXPECT_EQ(snapshot(top), before) << cases[i].name;
  }
}

// Every archive of the shared hostile table is refused before anything is
// swapped, with a message that names the member, and leaves nothing behind.
TEST(ApplyLinux, HostileArchivesAreRefusedNamingTheMemberAndLeaveNothing) {
  LinuxInstall install;
  const fs::path top = fs::canonical(install.dir.path());
  make_installation(top / "build" / "app", "2.0", install.marker);
  const fs::path out = top / "archives";
  const auto archives = korvo_test::hostile_archives(top / "build" / "app", out);
  // Without a lower limit an empty table would let the loop below pass without checking anything.
  ASSERT_GE(archives.size(), 9u);
  for (const auto& a : archives) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(message_of([&] { updater::internal::hand_over(a.path, install.road.host); }), a.cause);
    EXPECT_TRUE(install.road.scripts.empty());
    EXPECT_EQ(read_file(install.root / "VERSION"), "1.0");
    EXPECT_EQ(korvo_test::entry_names(install.opt), std::vector<std::string>{"app"});
    for (const auto& p : korvo_test::hostile_targets(out, install.opt)) {
      std::error_code ec;
      // symlink_status looks at the entry itself, so a link that leads nowhere still counts as
      // something left behind. With the error code a missing path is an ordinary answer and does
      // not throw.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p, ec))) << p;
    }
  }
}

// The listing's reading, line by line as tar writes it.
TEST(ArchiveListing, AdmitsFoldersFilesAndLinksThatStayInside) {
  const std::string dir = "drwxr-xr-x 0/0 0 2026-01-01 10:00 ";
  const std::string file = "-rwxr-xr-x 0/0 9 2026-01-01 10:00 ";
  const std::string link = "lrwxrwxrwx 0/0 0 2026-01-01 10:00 ";
  const std::string hard = "hrw-r--r-- 0/0 0 2026-01-01 10:00 ";
  const std::string good = dir + "\"app/\"\n" + file + "\"app/Dovrel\"\n" + dir + "\"app/lib/\"\n" + file +
                           "\"app/lib/a.so.1\"\n" + link + "\"app/lib/a.so\" -> \"a.so.1\"\n" + dir +
                           "\"app/share/\"\n" + link + "\"app/share/a\" -> \"../lib/./a.so\"\n" + hard +
                           "\"app/h\" link to \"app/Dovrel\"\n" + file + "\"README\"\n" + file +
                           "\"app/we \\\"ird -> x\\n\"\n" + "drwxrwxrwt 0/0 0 2026-01-01 10:00 \"app/tmp/\"\n";
  // A link's target is followed from the folder of the link, through links listed earlier. From
  // app/x, "../../y" passes the top after two steps up. "self/self/../../y" looks like app/y when
  // read as text, but self leads to app itself, so both steps start at app and it ends outside as
  // well. By contrast "../lib/./a.so" from app/share comes to app/lib/a.so and is admitted.
  const struct {
    std::string what;
    std::string listing;
    std::string message;  // empty: admitted
  } cases[] = {
      {"a release's usual members", good, ""},
      {"a link up past its top folder", good + link + "\"app/x\" -> \"../../y\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/x"},
      {"a link at the top", link + "\"app\" -> \"other\"\n",
       "u.tar.gz holds a member that would land outside its folder: app"},
      {"an absolute link", good + link + "\"app/x\" -> \"/etc\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/x"},
      {"up after a step through a link", good + link + "\"app/self\" -> \".\"\n" + link +
                                             "\"app/x\" -> \"self/self/../../y\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/x"},
      {"a member below a link", good + link + "\"app/l\" -> \"lib\"\n" + file + "\"app/l/f\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/l/f"},
      {"a link, then a file of its name", good + link + "\"app/V\" -> \"x\"\n" + file + "\"app/V\"\n",
       "u.tar.gz holds more than one member named app/V"},
      {"a hard link to a folder", good + hard + "\"app/h2\" link to \"app/lib\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/h2"},
      {"a hard link to a missing file", good + hard + "\"app/h2\" link to \"app/none\"\n",
       "u.tar.gz holds a member that would land outside its folder: app/h2"},
      {"setgid without execution", good + "-rw-r-Sr-- 0/0 0 2026-01-01 10:00 \"app/g\"\n",
       "u.tar.gz holds a setuid or setgid member: app/g"},
      {"a block device", good + "brw-r--r-- 0/0 8,0 2026-01-01 10:00 \"app/sda\"\n",
       "u.tar.gz holds a block device, which is not installed: app/sda"},
      {"a line that is not a member", good + "garbage\n", "u.tar.gz holds a member that cannot be read: garbage"},
  };
  // Most bad lines are added to the `good` listing, which is admitted by the first case, so the
  // refusal can only come from what was added. The hard link cases need it as well: app/lib is
  // known there as a folder and app/none is not listed at all.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { updater::internal::check_archive_listing(c.listing, "u.tar.gz"); }),
              c.message.empty() ? "(no error)" : c.message)
        << c.what;
  }
}

// tar's own words reach the error, and the staging folder goes.
TEST(ApplyLinux, ABrokenArchiveIsRefusedWithTarsMessage) {
  LinuxInstall install;
  write_file(install.dir / "broken.tar.gz", "not gzip at all");
  const std::string message =
      message_of([&] { updater::internal::hand_over(install.dir / "broken.tar.gz", install.road.host); });
  EXPECT_EQ(message.rfind("Command 'tar -tvzf ", 0), 0u) << message;
  // tar and gzip write their complaints on separate lines, and the error joins them with "; " into
  // one. The end is left open because tar's own wording follows.
  EXPECT_NE(message.find("returned non-zero exit status 2. gzip: stdin: not in gzip format; tar: "),
            std::string::npos)
      << message;
  EXPECT_EQ(korvo_test::entry_names(install.opt), std::vector<std::string>{"app"});
}

// ---- The Windows and macOS roads against stand-in programs ----

// A folder first on the search path holding the stand-ins under their names.
struct StandIns {
  korvo_test::TempDir dir;
  fs::path log = dir / "calls.log";
  korvo_test::ScopedEnv path{"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))};
  korvo_test::ScopedEnv log_env{"STAND_IN_LOG", log.string()};
  korvo_test::ScopedEnv dir_env{"STAND_IN_DIR", dir.path().string()};

  StandIns() {
    fs::create_directories(dir / "bin");
    for (const char* name : {"powershell", "hdiutil", "codesign", "ditto"})
      fs::create_symlink(korvo_test::bin_dir() / "updater_stand_in_tool", dir / "bin" / name);
    write_file(log, "");
  }
  // The calls so far: each the program's name and its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : lines_of(read_file(log))) {
      if (line.empty()) {
        if (!out.back().empty()) out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    if (out.back().empty()) out.pop_back();
    return out;
  }
  void powershell_answer(const std::string& file_name, const std::string& answer) {
    write_file(dir / ("ps-" + file_name), answer);
  }
};

using korvo_test::publisher_check::PIN;

struct WinRoad : StandIns {
  korvo_test::TempDir install;
  fs::path started = install / "installer-started";
  fs::path exe = install / "Dovrel.exe";
  fs::path installer = install / "KORVO-Setup.exe";
  Road road{"win", exe};

  WinRoad() {
    write_file(exe, "x");
    // The "installer" records its arguments when it runs.
    write_file(installer, "#!/bin/sh\necho \"$@\" > '" + started.string() + "'\n");
    fs::permissions(installer, fs::perms::owner_all);
    // A pin is set by default, so hand_over asks for signatures unless a test clears it.
    road.host.publisher_eku = PIN;
  }
  // The installer's shell creates its file before it writes the line into it:
  // only a whole line shows what it was given.
  bool installer_started() {
    std::string line;
    // The outcome of the wait is not used: after a time-out `line` holds the last text read, and
    // the comparison below then answers false. echo joins the arguments with one blank, so the
    // line also shows that there were exactly these two, in this order.
    korvo_test::wait_until([&] { return (line = read_file(started)).ends_with("\n"); },  // empty while there is none
                           std::chrono::seconds(20));
    return line == "/SILENT /NORESTART\n";
  }
};

TEST(ApplyWin, WithoutAPinNoPowerShellStartsAndTheInstallerRunsSilently) {
  WinRoad win;
  win.road.host.publisher_eku = "";
  updater::internal::hand_over(win.installer, win.road.host);
  EXPECT_TRUE(win.installer_started());
  EXPECT_TRUE(win.calls().empty());
  // The answer without a pin is false and comes without a query, as the call list stays empty.
  // hand_over still starts the installer, so a missing pin switches the check off and does not
  // count as a refusal.
  EXPECT_FALSE(updater::internal::is_vemla_signed_win(win.installer, win.road.host));
  EXPECT_TRUE(win.calls().empty());
}

TEST(ApplyWin, ThePublisherCheckFollowsTheInstalledProgramsSignature) {
  // Each case gets a new road, so calls and answers of one cannot reach the next. A side of the
  // case without a value gets no answer file at all, which differs from an answer that says the
  // file is unsigned.
  for (const auto& c : korvo_test::publisher_check::cases()) {
    WinRoad win;
    if (c.installed) win.powershell_answer("Dovrel.exe", *c.installed);
    if (c.installer) win.powershell_answer("KORVO-Setup.exe", *c.installer);
    const std::string error = message_of([&] { updater::internal::hand_over(win.installer, win.road.host); });
    if (c.started) {
      EXPECT_EQ(error, "(no error)") << c.name;
      EXPECT_TRUE(win.installer_started()) << c.name;
    } else {
      EXPECT_EQ(error, "KORVO-Setup.exe" + korvo_test::publisher_check::REFUSAL_TAIL) << c.name;
      EXPECT_FALSE(fs::exists(win.started)) << c.name;
    }
    const auto calls = win.calls();
    // The runs are counted exactly, since one query too many or too few means that the decision
    // took another way. The assertion also guards calls[0] below, for which each case of the table
    // must have at least one run.
    ASSERT_EQ(calls.size(), c.powershell_runs) << c.name;
    // The installed program is asked first, by its literal path.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                  "Bypass", "-Command",
                                                  updater::internal::win_signature_command(win.exe)}))
        << c.name;
  }
}

TEST(ApplyWin, SignatureQueryOfAPathWithAQuoteAndAHangingPowerShell) {
  // Inside a single-quoted PowerShell string a quote is written twice, so O'Brien becomes
  // O''Brien; one quote alone would end the path and let the rest run as commands. -LiteralPath
  // keeps brackets in a name from being read as a pattern.
  EXPECT_EQ(updater::internal::win_signature_command("C:\\Users\\O'Brien\\Setup.exe"),
            "$s = Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O''Brien\\Setup.exe'; [pscustomobject]@{ Status "
            "= $s.Status.ToString(); Subject = $s.SignerCertificate.Subject; Ekus = "
            "@($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object ObjectId) } | ConvertTo-Json -Compress");
  WinRoad win;
  win.powershell_answer("O'Brien.exe", "exit 0\n{\"Status\":\"Valid\"}");
  EXPECT_EQ(updater::internal::win_signature(win.install / "O'Brien.exe", std::chrono::seconds(20)),
            updater::Json::parse("{\"Status\":\"Valid\"}"));
  // A PowerShell that hangs is killed at the time-out and counts as no answer.
  win.powershell_answer("Dovrel.exe", "hang\n");
  win.road.host.signature_timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(message_of([&] { updater::internal::hand_over(win.installer, win.road.host); }).find("Refusing to apply"),
            std::string::npos);
  // The limit is far above the half second allowed for a query, so a slow machine passes, but it
  // still catches a wait for the hanging program itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SigIsVemla, ReadsStatusAndUsagesExactly) {
  const auto J = [](const char* text) { return std::optional<updater::Json>(updater::Json::parse(text)); };
  EXPECT_TRUE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\",\"Ekus\":[\"1.2\",\"1.2.3\"]}"), "1.2.3"));
  EXPECT_TRUE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\",\"Ekus\":\"1.2.3\"}"), "1.2.3"));
  EXPECT_FALSE(updater::internal::sig_is_vemla(J("{\"Status\":\"valid\",\"Ekus\":\"1.2.3\"}"), "1.2.3"));
  EXPECT_FALSE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\",\"Ekus\":null}"), "1.2.3"));
  EXPECT_FALSE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\"}"), "1.2.3"));
  EXPECT_FALSE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\",\"Ekus\":[\"1.2.3.4\"]}"), "1.2.3"));
  EXPECT_FALSE(updater::internal::sig_is_vemla(J("{\"Status\":\"Valid\",\"Ekus\":\"1.2.3\"}"), ""));
  EXPECT_FALSE(updater::internal::sig_is_vemla(std::nullopt, "1.2.3"));
  // Values that are empty in one way or another count as no answer and give false. The non-empty
  // ones in the next loop are no objects, so there is no Status to read, and they throw instead of
  // passing for an unsigned file.
  for (const char* empty : {"null", "{}", "[]", "\"\"", "0", "false"})
    EXPECT_FALSE(updater::internal::sig_is_vemla(J(empty), "1.2.3")) << empty;
  for (const char* other : {"[1]", "\"Valid\"", "7", "true"})
    EXPECT_THROW(updater::internal::sig_is_vemla(J(other), "1.2.3"), std::invalid_argument) << other;
}

struct MacRoad : StandIns {
  korvo_test::TempDir apps;
  fs::path bundle = fs::canonical(apps.path()) / "KORVO Desktop.app";
  fs::path image = fs::canonical(apps.path()) / "KORVO-2.0.dmg";
  Road road{"mac", bundle / "Contents" / "MacOS" / "Dovrel"};

  MacRoad() {
    write_file(bundle / "Contents" / "MacOS" / "Dovrel", "1.0");
    write_file(image, "dmg");
  }
  // The attach call reads hdiutil, attach, -nobrowse, -readonly, -mountpoint and then the folder,
  // which makes it index 5. at() throws on a shorter call instead of reading past its end.
  fs::path mount_of(const std::vector<std::string>& attach) const { return attach.at(5); }
};

TEST(ApplyMac, InstallsTheFirstAppOfTheImage) {
  MacRoad mac;
  korvo_test::ScopedEnv apps("STAND_IN_APPS", "First.app,Second.app,notes.txt");
  updater::internal::hand_over(mac.image, mac.road.host);
  const auto calls = mac.calls();
  ASSERT_GE(calls.size(), 2u);
  const fs::path mount = mac.mount_of(calls[0]);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint",
                                                mount.string(), mac.image.string()}));
  EXPECT_EQ(mount.filename().string().rfind("korvo-update-", 0), 0u);
  EXPECT_EQ(korvo_test::mode_of(mount), 0700u);
  // The first bundle in the folder's own listing order.
  fs::path first;
  // The listing order is up to the file system, so First.app need not come first. The test repeats
  // the walk over the same folder and takes what it finds, leaving notes.txt aside by its
  // extension.
  for (const auto& e : fs::directory_iterator(mount)) {
    if (e.path().extension() == ".app") {
      first = e.path();
      break;
    }
  }
  // The installed bundle is unsigned: any new one goes, and only it is verified.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"codesign", "--verify", "--deep", "--strict", mac.bundle.string()}));
  ASSERT_EQ(mac.road.scripts.size(), 1u);
  const auto lines = lines_of(mac.road.scripts[0]);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].rfind("if ditto " + updater::shell_quote(first.string()) + " " +
                               updater::shell_quote(mac.bundle.string()) + ";",
                           0),
            0u)
      << lines[2];
  // "|| true" is what lets the script go on under set -e when the image cannot be detached, as the
  // run below tries with a failing detach.
  EXPECT_EQ(lines[3], "hdiutil detach " + mount.string() + " || true");
  EXPECT_EQ(lines[4], "open " + updater::shell_quote(mac.bundle.string()));

  // The script, run with a detach that fails, still relaunches.
  korvo_test::ScopedEnv detach("STAND_IN_DETACH_STATUS", "1");
  std::string script = mac.road.scripts[0];
  // Only the relaunch is exchanged, for a command that leaves a trace without needing macOS. The
  // search goes from the end because the relaunch is the last line, and everything from there on
  // is replaced.
  script.replace(script.rfind("open "), std::string::npos, "touch " + (mac.apps / "relaunched").string());
  EXPECT_EQ(run_script(script), 0);
  EXPECT_TRUE(fs::exists(mac.apps / "relaunched"));
  EXPECT_TRUE(fs::is_directory(mac.bundle));
  EXPECT_FALSE(fs::exists(mac.bundle / "Contents"));  // the stand-in image's bundle is empty
  fs::remove_all(mount);
}

TEST(ApplyMac, RefusalsDetachTheImage) {
  // `programs` is the order of the calls. Without an app the image is attached and detached with
  // no signature looked at. In the second case the installed bundle is verified and passes, which
  // makes the new one's signature required; that one fails, and the image is detached before the
  // error goes out.
  const struct {
    std::string name;
    std::string apps;
    std::string signed_;
    std::string message;
    std::vector<std::string> programs;
  } cases[] = {
      {"no app", "readme.txt", "", "No .app found inside KORVO-2.0.dmg", {"hdiutil", "hdiutil"}},
      {"unsigned over signed", "New.app", "KORVO Desktop.app",
       "KORVO-2.0.dmg failed signature verification, but the installed app is signed. Refusing to apply.",
       {"hdiutil", "codesign", "codesign", "hdiutil"}},
  };
  for (const auto& c : cases) {
    MacRoad mac;
    korvo_test::ScopedEnv apps("STAND_IN_APPS", c.apps);
    korvo_test::ScopedEnv signed_("STAND_IN_SIGNED", c.signed_);
    EXPECT_EQ(message_of([&] { updater::internal::hand_over(mac.image, mac.road.host); }), c.message) << c.name;
    const auto calls = mac.calls();
    std::vector<std::string> programs;
    for (const auto& call : calls) programs.push_back(call[0]);
    EXPECT_EQ(programs, c.programs) << c.name;
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"hdiutil", "detach", mac.mount_of(calls[0]).string()}));
    EXPECT_TRUE(mac.road.scripts.empty());
    // The mount folder lies outside the fixture's own folders, so each test that attaches an image
    // has to remove it.
    fs::remove_all(mac.mount_of(calls[0]));
  }
  // Signed installed bundle, signed new one: both verified, installed first.
  MacRoad mac;
  korvo_test::ScopedEnv apps("STAND_IN_APPS", "New.app");
  korvo_test::ScopedEnv signed_("STAND_IN_SIGNED", "KORVO Desktop.app,New.app");
  updater::internal::hand_over(mac.image, mac.road.host);
  const auto calls = mac.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].back(), mac.bundle.string());
  EXPECT_EQ(calls[2].back(), (mac.mount_of(calls[0]) / "New.app").string());
  EXPECT_EQ(mac.road.scripts.size(), 1u);
  fs::remove_all(mac.mount_of(calls[0]));
  // An image that cannot be attached names the command and its status.
  korvo_test::ScopedEnv attach("STAND_IN_ATTACH_STATUS", "3");
  // The road is used a second time, now with an attach that fails. The error must come from
  // hdiutil's status, so the signatures set above play no part.
  const std::string error = message_of([&] { updater::internal::hand_over(mac.image, mac.road.host); });
  EXPECT_NE(error.find("Command 'hdiutil attach"), std::string::npos) << error;
  EXPECT_NE(error.find("non-zero exit status 3"), std::string::npos) << error;
}

// ---- Whether the installation can replace itself ----

TEST(CannotUpdateReason, NamesTheFolderThatCannotBeWritten) {
  korvo_test::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "locked" / "app");
  write_file(dir / "locked" / "app" / "Dovrel", "x");
  fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path exe = real / "locked" / "app" / "Dovrel";
  // Root may write anywhere: the check runs as an ordinary user.
  const int status = korvo_test::run_forked([&] {
    if (!korvo_test::drop_root()) return 10;
    updater::internal::ApplyHost linux;
    linux.platform_key = "linux";
    linux.executable = exe;
    // The folder named is the one above the installation, because that is where the staging folder
    // is made and the installation is renamed. app itself is not what the message complains of.
    if (updater::internal::cannot_update_reason(linux) != (real / "locked").string() + " is not writable") return 1;
    linux.platform_key = "win";  // the read-only mark never applies to a folder
    if (updater::internal::cannot_update_reason(linux) != std::nullopt) return 2;
    linux.platform_key = "mac";
    if (updater::internal::cannot_update_reason(linux) !=
        "Not running from a .app bundle — a source run cannot self-update. Build and install a packaged app first.")
      return 3;
    // The staging folder cannot be made there either: the apply fails before
    // anything happens.
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent never gave up its rights and made the locked folder itself, with full access for
  // the owner. The same path therefore gives no reason here, which shows that the answer depends
  // on the user who asks.
  updater::internal::ApplyHost writable;
  writable.platform_key = "linux";
  writable.executable = exe;
  EXPECT_EQ(updater::internal::cannot_update_reason(writable), std::nullopt);
}

}  // namespace
