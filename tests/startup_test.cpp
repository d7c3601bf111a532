/*
 * Checks the start-up log against real files: appending stamped and masked lines, tightening file
 * modes, scrubbing an existing log, and copying the host logger's records into it. The fixture
 * points HOME at a fresh folder before a test body runs, and the tests then read back the bytes,
 * modes and modification times that the calls left. Cases that need a file size limit or could
 * block run in a forked child, so that the parent judges them by exit status and by what remains
 * on disk.
 */
#include "startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "core/shell/paths.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::mode_of;
using korvo_test::read_file;
using korvo_test::write_file;

// A failed stat is recorded as a test failure without stopping the test; the zeroed struct then
// makes the result the epoch instead of garbage.
timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

// A home of its own for every test: the log lands in <temp>/.dovrel/startup.log.
class LogTest : public ::testing::Test {
 protected:
  korvo_test::TempDir home_;
  // Built from home_, so it must stay declared after it; being destroyed first, it also ends
  // before the folder's owner does.
  korvo_test::ScopedEnv env_{"HOME", home_.path().string()};
  fs::path dir_ = home_.path() / ".dovrel";
  fs::path log_ = dir_ / "startup.log";

  // Runs `body` in a child process whose files may grow to `max_bytes` at most,
  // so that writing fails midway even for root; returns the child's exit status.
  static int with_file_size_limit(rlim_t max_bytes, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The default action of SIGXFSZ would kill the child at the limit. Ignored, the signal gives
      // way to a write that fails with EFBIG, which is the error the code under test has to
      // handle.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{max_bytes, max_bytes};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // Leaving through _exit afterwards skips the fixture's destructors in the child, so the
      // parent's temporary folder is not torn down twice.
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal stays distinct from success: SIGKILL, number 9, comes back as 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(LogTest, DiagWritesOneRedactedStampedLineOwnerOnly) {
  fs::create_directories(dir_);
  // Starts wider than the 0700 expected below, so the final mode proves that _diag tightens the
  // folder.
  fs::permissions(dir_, fs::perms(0755));
  startup::_diag("opening /cb?code=secret&state=y\nTraceback line");
  startup::_diag("second");
  const std::string text = read_file(log_);
  // regex_match has to cover the whole text, so an extra or missing line fails too. The stamp
  // stands once per call, not on the second line of a message.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  opening /cb\\?code=\\*\\*\\*&state=y\n"
                 "Traceback line\n"
                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  second\n")))
      << text;
  EXPECT_EQ(mode_of(log_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(LogTest, DiagTightensAnExistingLogAndAppends) {
  fs::create_directories(dir_);
  write_file(log_, "old line\n");
  fs::permissions(log_, fs::perms(0644));
  startup::_diag("new");
  EXPECT_EQ(read_file(log_).substr(0, 9), "old line\n");
  EXPECT_EQ(mode_of(log_), 0600u);
}

TEST_F(LogTest, WritersSwallowEveryFailure) {
  // HOME is a regular file: the log's folder cannot be made.
  const fs::path file_home = home_.path() / "plain-file";
  write_file(file_home, "x");
  korvo_test::ScopedEnv env("HOME", file_home.string());
  EXPECT_NO_THROW(startup::_diag("lost"));
  EXPECT_NO_THROW(startup::_scrub_existing_log());
  // The path function itself does throw here, which shows that the two calls above met the error
  // and swallowed it.
  EXPECT_THROW(startup::_diag_log_path(), fs::filesystem_error);
}

TEST_F(LogTest, DiskFullLosesTheLineNotTheCaller) {
  fs::create_directories(dir_);
  write_file(log_, std::string(64, 'x'));
  // With 64 bytes present and a limit of 80, just 16 more fit, while the stamped line needs over
  // 100. The write must therefore fail partway.
  const int status = with_file_size_limit(80, [] { startup::_diag(std::string(100, 'y')); });
  EXPECT_EQ(status, 0);
}

TEST_F(LogTest, DiagNeverWaitsOnAPipeAtTheLogsPath) {
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0644), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, and none does here. The
  // child keeps such a wait from hanging the whole test program.
  const int status = korvo_test::run_forked([] {
    ::alarm(10);  // a _diag that waits for a reader is killed
    startup::_diag("lost");
    return 0;
  });
  EXPECT_EQ(status, 0) << "_diag waited on the pipe";
  // The mode is unchanged, so tightening does not reach a path that is not a regular file.
  EXPECT_EQ(mode_of(log_), 0644u);
}

TEST_F(LogTest, ScrubMasksOnceThenLeavesTheFileAlone) {
  fs::create_directories(dir_);
  write_file(log_,
             "2024-01-01T00:00:00  opening /cb?code=secret&state=y\r\n"
             "2024-01-01T00:00:01  {\"access_token\": \"tok\"}\r\n"
             "2024-01-01T00:00:02  nothing here\n");
  fs::permissions(log_, fs::perms(0644));
  startup::_scrub_existing_log();
  // Rewriting also turns the CRLF line ends into plain LF, on top of masking the values.
  EXPECT_EQ(read_file(log_),
            "2024-01-01T00:00:00  opening /cb?code=***&state=y\n"
            "2024-01-01T00:00:01  {\"access_token\": \"***\"}\n"
            "2024-01-01T00:00:02  nothing here\n");
  EXPECT_EQ(mode_of(log_), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // An old time stamp and a mode other than 0600 make a second rewrite or tightening visible, even
  // one that would write identical bytes.
  const timespec past{1000000000, 0};
  const timespec times[2] = {past, past};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
  fs::permissions(log_, fs::perms(0640));
  startup::_scrub_existing_log();
  EXPECT_EQ(mtime_of(log_).tv_sec, past.tv_sec);
  EXPECT_EQ(mode_of(log_), 0640u);
}

TEST_F(LogTest, ScrubLeavesCleanOrUndecodableLogsUntouched) {
  fs::create_directories(dir_);
  const timespec past{1000000000, 0};
  const timespec times[2] = {past, past};
  // Three reasons to leave a file alone: nothing to mask, bytes that are not UTF-8 even though a
  // code is present, and no content. CRLF ends and mode 0644 survive as well.
  for (const std::string& content :
       {std::string("clean line\r\nand another\r\n"),
        std::string("code=secret \xFF\xFE not UTF-8\n"), std::string()}) {
    write_file(log_, content);
    fs::permissions(log_, fs::perms(0644));
    ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
    startup::_scrub_existing_log();
    EXPECT_EQ(read_file(log_), content);
    EXPECT_EQ(mtime_of(log_).tv_sec, past.tv_sec);
    EXPECT_EQ(mode_of(log_), 0644u);
  }
  // A missing log stays missing.
  fs::remove(log_);
  startup::_scrub_existing_log();
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(LogTest, ScrubThatCannotFinishKeepsTheWholeLog) {
  fs::create_directories(dir_);
  std::string content;
  for (int i = 0; i < 200; ++i)
    content += "2024-01-01T00:00:00  opening /cb?code=secret" + std::to_string(i) + "\n";
  write_file(log_, content);
  // The log holds 9490 bytes, so the limit is 4745. With each value cut to three asterisks the
  // text would still need 8400, so the replacement cannot be completed.
  const int status =
      with_file_size_limit(content.size() / 2, [] { startup::_scrub_existing_log(); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(log_), content);
  // A count of one means that the partly written copy was removed as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int THREADS = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      const std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) startup::_diag(body);
    });
  for (auto& th : threads) th.join();
  std::ifstream in(log_);
  std::string line;
  int count = 0;
  // One captured letter plus 1999 repeats equals the 2000-character body, so a line mixing two
  // threads' letters, or cut short, does not match.
  const std::regex form("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  ([a-h])\\1{1999}");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, form)) << line.substr(0, 40);
  }
  EXPECT_EQ(count, THREADS * kLines);
}

TEST_F(LogTest, HostRecordsAreCopiedWithTagLevelAndReport) {
  using platform::webview::LogLevel;
  using platform::webview::LogRecord;
  startup::internal::ToDiag handler;
  // The first record's report lacks a final line break and gains one; the second's message already
  // ends with one and gets no blank line after it.
  handler.emit(LogRecord{LogLevel::kError, "load failed code=abc",
                         "Traceback (most recent call last):\n  frame 1\nError: boom", ""});
  handler.emit(LogRecord{LogLevel::kCritical, "ends with break\n", "report", "stack 1\nstack 2"});
  const std::string text = read_file(log_);
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d  ";
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(stamp +
                 "\\[webview\\] ERROR load failed code=\\*\\*\\*\n"
                 "Traceback \\(most recent call last\\):\n  frame 1\nError: boom\n" +
                 stamp + "\\[webview\\] CRITICAL ends with break\nreport\nstack 1\nstack 2\n")))
      << text;
}

TEST_F(LogTest, RoutedHostLoggerReachesTheLogAtItsLevel) {
  auto& logger = platform::webview::host_logger();
  auto handler = startup::_route_host_logs();
  logger.log(platform::webview::LogLevel::kDebug, "not at this level");
  logger.log(platform::webview::LogLevel::kWarning, "page at http://127.0.0.1/#access_token=t");
  // The logger is reached by reference and outlives this test, so the handler is taken off again;
  // the next call checks that nothing more arrives.
  logger.remove_handler(handler);
  logger.log(platform::webview::LogLevel::kWarning, "after removal");
  const std::string text = read_file(log_);
  EXPECT_EQ(text.find("not at this level"), std::string::npos);
  EXPECT_EQ(text.find("after removal"), std::string::npos);
  EXPECT_NE(text.find("  [webview] WARNING page at http://127.0.0.1/#access_token=***\n"),
            std::string::npos)
      << text;
}

}  // namespace
