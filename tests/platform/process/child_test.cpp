// Starting other programs: captured output and error apart, the time-out that
// kills, programs found through the search path, and the detached start in a
// session of its own that keeps no descriptor of this process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process/child.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

TEST(RunChild, CapturesOutputAndErrorApartWithTheExitStatus) {
  // More than a pipe holds on both streams at once: neither may block the other.
  const auto result = process::run_child(
      {"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"},
      process::ChildOutput::kCapture, 20s);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, std::string(200000, 'o'));
  EXPECT_EQ(result.err, std::string(200000, 'e'));
  // No shell in between: arguments arrive as they are.
  const auto echoed = process::run_child({"printf", "%s|", "a b", "$HOME", "'q'"}, process::ChildOutput::kCapture);
  EXPECT_EQ(echoed.out, "a b|$HOME|'q'|");
  EXPECT_EQ(echoed.exit_status, 0);
}

TEST(RunChild, KillsAChildThatOutlivesItsTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = process::run_child({"/bin/sh", "-c", "echo begun; exec sleep 60"}, process::ChildOutput::kCapture,
                                         300ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.out, "begun\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A child that closes its output but goes on running is killed all the same.
  const auto quiet = process::run_child({"/bin/sh", "-c", "exec sleep 60 >&- 2>&-"}, process::ChildOutput::kCapture, 300ms);
  EXPECT_TRUE(quiet.timed_out);
}

TEST(RunChild, FindsProgramsThroughTheSearchPathAndReportsOnesThatCannotStart) {
  korvo_test::TempDir dir;
  korvo_test::write_file(dir / "bin" / "hello-korvo", "#!/bin/sh\necho from the search path\n");
  fs::permissions(dir / "bin" / "hello-korvo", fs::perms::owner_all);
  korvo_test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(process::run_child({"hello-korvo"}, process::ChildOutput::kCapture).out, "from the search path\n");
  EXPECT_THROW(process::run_child({"no-such-program-korvo"}, process::ChildOutput::kCapture), std::system_error);
  EXPECT_THROW(process::start_detached({"no-such-program-korvo"}), std::system_error);
  EXPECT_THROW(process::run_child({}, process::ChildOutput::kCapture), std::invalid_argument);
}

TEST(StartDetached, LeadsItsOwnSessionAndKeepsOnlyTheStandardDescriptors) {
  korvo_test::TempDir dir;
  // A descriptor without the close-on-exec mark, as a library might leave one.
  const int leaked = ::open((dir / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 3);
  const fs::path report = dir / "report";
  process::start_detached(
      {"/bin/sh", "-c",
       "{ echo \"pid $$\"; echo \"sid $(ps -o sid= -p $$ | tr -d ' ')\"; ls /proc/$$/fd; } > " + (dir / "tmp").string() +
           " && mv " + (dir / "tmp").string() + " " + report.string()});
  korvo_test::wait_until([&] { return fs::exists(report); }, 30s);
  ::close(leaked);
  ASSERT_TRUE(fs::exists(report));
  const std::string text = korvo_test::read_file(report);
  std::istringstream in(text);
  std::string word, pid, sid;
  in >> word >> pid >> word >> sid;
  EXPECT_EQ(pid, sid) << text;  // its own session
  std::vector<std::string> fds;
  while (in >> word) fds.push_back(word);
  // 0-2, and the one the shell opened for the redirection to the report.
  for (const auto& fd : fds) EXPECT_NE(fd, std::to_string(leaked)) << text;
  EXPECT_LE(fds.size(), 4u) << text;
}

TEST(StartDetachedAfterExit, WaitsUntilTheStartingProcessHasEndedEvenWhileItIsNotReaped) {
  korvo_test::TempDir dir;
  const fs::path marker = dir / "ran";
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // Starts the program last, then lingers until it is killed.
    process::start_detached_after_exit(
        {"/bin/sh", "-c", "read -r _ <&3 || :; echo ran > " + marker.string()});
    ::pause();
    ::_exit(0);
  }
  // The starter stays alive a while: the program must not run within it.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(fs::exists(marker)) << "ran while the starting process was alive";
  ::kill(starter, SIGKILL);
  // The starter is a zombie until it is reaped below; it holds nothing any more.
  korvo_test::wait_until([&] { return korvo_test::read_file(marker) == "ran\n"; }, 30s);
  EXPECT_EQ(korvo_test::read_file(marker), "ran\n");
  int status = 0;
  EXPECT_EQ(::waitpid(starter, &status, 0), starter);
}

}  // namespace
