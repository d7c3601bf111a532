#include "core/shell/diag_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>

#include "base/logsafe.h"
#include "base/utf8.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using core::diag_log::Permissions;
using core::fileio::LineEnd;
using korvo_test::mode_of;
using korvo_test::read_file;
using korvo_test::write_file;

const std::string STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  )";

// A home of its own for every test: the log lands in <temp>/.dovrel/startup.log.
class DiagLog : public ::testing::Test {
 protected:
  korvo_test::TempHome home_;
  fs::path dir_ = home_.data_dir();
  fs::path log_ = dir_ / "startup.log";
};

TEST(LogLine, ExactForm) {
  struct Case {
    const char* message;
    LineEnd end;
    const char* line;
  };
  const Case cases[] = {
      {"event loop exited cleanly", LineEnd::kCrLf, "2025-03-01T14:05:09  event loop exited cleanly\r\n"},
      {"event loop exited cleanly", LineEnd::kLf, "2025-03-01T14:05:09  event loop exited cleanly\n"},
      {"a\nb\r\nc\rd", LineEnd::kLf, "2025-03-01T14:05:09  a\nb\nc\nd\n"},
      {"a\nb\r\nc\rd", LineEnd::kCrLf, "2025-03-01T14:05:09  a\r\nb\r\nc\r\nd\r\n"},
      {"", LineEnd::kLf, "2025-03-01T14:05:09  \n"},
      {"trailing\n", LineEnd::kLf, "2025-03-01T14:05:09  trailing\n\n"},
      {"caf\xC3\xA9 \xFF!", LineEnd::kLf, "2025-03-01T14:05:09  caf\xC3\xA9 \xEF\xBF\xBD!\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::diag_log::internal::format_line("2025-03-01T14:05:09", c.message, c.end), c.line)
        << c.message;
}

TEST(LogLine, LocalStampToWholeSeconds) {
  {
    korvo_test::ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(core::diag_log::internal::local_stamp(1740837909), "2025-03-01T14:05:09");
    korvo_test::ScopedEnv tz2("TZ", "XST-09:30");
    ::tzset();
    EXPECT_EQ(core::diag_log::internal::local_stamp(1740837909), "2025-03-01T23:35:09");
    EXPECT_EQ(core::diag_log::internal::local_stamp(0), "1970-01-01T09:30:00");
  }
  ::tzset();
}

TEST_F(DiagLog, OwnerOnlyWriterTightensFolderAndFile) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0755));
  write_file(log_, "old line\n");
  fs::permissions(log_, fs::perms(0644));
  EXPECT_TRUE(core::diag_log::append_line("new", Permissions::kOwnerOnly));
  EXPECT_TRUE(std::regex_match(read_file(log_), std::regex("old line\n" + STAMP + "new\n")));
  EXPECT_EQ(mode_of(log_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(DiagLog, KeepingWriterCreatesOwnerOnlyAndChangesNoPermissions) {
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(core::diag_log::append_line("[updater] token=abc", Permissions::kKeep));  // callers redact
  ::umask(old_mask);
  EXPECT_EQ(mode_of(log_), 0600u);
  EXPECT_NE(read_file(log_).find("  [updater] token=abc\n"), std::string::npos);

  fs::permissions(log_, fs::perms(0640));
  fs::permissions(dir_, fs::perms(0751));
  EXPECT_TRUE(core::diag_log::append_line("again", Permissions::kKeep));
  EXPECT_EQ(mode_of(log_), 0640u);
  EXPECT_EQ(mode_of(dir_), 0751u);
}

TEST_F(DiagLog, TaggedWriterRedactsPrintsAndAppendsOneLine) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0751));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(core::diag_log::write_tagged("[updater] ", "got access_token=abc\ndone"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[updater] got access_token=***\ndone\n");
  EXPECT_TRUE(std::regex_match(read_file(log_), std::regex(STAMP + R"(\[updater\] got access_token=\*\*\*)" + "\ndone\n")))
      << read_file(log_);
  EXPECT_EQ(mode_of(dir_), 0751u);
}

TEST_F(DiagLog, WritersReportTheLineLostWhenTheFolderCannotBeMade) {
  // HOME is a regular file: the log's folder cannot be made.
  const fs::path file_home = home_.path() / "plain-file";
  write_file(file_home, "x");
  korvo_test::ScopedEnv env("HOME", file_home.string());
  EXPECT_FALSE(core::diag_log::append_line("lost", Permissions::kKeep));
  EXPECT_FALSE(core::diag_log::append_line("lost", Permissions::kOwnerOnly));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(core::diag_log::write_tagged("[updater] ", "still printed"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[updater] still printed\n");
  EXPECT_THROW(core::diag_log::prepared_path(Permissions::kKeep), fs::filesystem_error);
}

TEST_F(DiagLog, DiskFullLosesTheLineNotTheCaller) {
  fs::create_directories(dir_);
  write_file(log_, std::string(64, 'x'));
  const int status = korvo_test::run_forked([] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{80, 80};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return core::diag_log::append_line(std::string(100, 'z'), Permissions::kKeep) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

// Whatever stands at the log's path in place of a regular file, every writer
// returns at once and reports the line lost; nothing reaches it and the
// owner-only writer leaves its permissions alone.
TEST_F(DiagLog, AnythingButARegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
  };
  const Case cases[] = {
      {"pipe without a reader", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      // A node of its own for the null device, so that a writer that wrongly
      // tightened it would not touch the machine's /dev/null.
      {"link to a device",
       [](const fs::path& p) {
         const fs::path node = p.parent_path() / "null";
         if (::mknod(node.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) return false;
         fs::create_symlink(node, p);
         return true;
       }},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.make(log_)) {
      ADD_FAILURE() << "cannot make a " << c.what << " here";
      continue;
    }
    const unsigned mode_before = mode_of(log_);
    const int lost_everywhere = korvo_test::run_forked([] {
      ::alarm(10);  // a writer that waits is killed: the child then dies from a signal
      std::freopen("/dev/null", "w", stdout);
      const bool any_written = core::diag_log::append_line("x", Permissions::kKeep) ||
                               core::diag_log::append_line("x", Permissions::kOwnerOnly) ||
                               core::diag_log::write_tagged("[updater] ", "x");
      return any_written ? 1 : 0;
    });
    EXPECT_EQ(lost_everywhere, 0) << "-1: a writer waited until it was killed";
    EXPECT_EQ(mode_of(log_), mode_before);
  }
}

TEST_F(DiagLog, PipeWithAReaderGetsNothing) {
  fs::create_directories(dir_);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0644), 0);
  const int reader = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int status = korvo_test::run_forked([] {
    ::alarm(10);
    return core::diag_log::append_line("x", Permissions::kOwnerOnly) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "the pipe received a line";
  ::close(reader);
}

}  // namespace

// The piecewise test of the start-up decides as the whole text does, also when
// what it must see together lies across the boundary of one read: a quoted
// secret whose name, colon and value stand on different lines, a CR LF, a
// character of several bytes, a byte that is not UTF-8, a value at the end.
// Reads of a few bytes put a boundary at every place of each text.
TEST_F(DiagLog, PiecewiseRedactionTestAgreesWithTheWholeText) {
  const auto whole_is_redacted = [](const std::string& content) {
    if (!core::utf8::is_valid(content)) return false;
    const std::string text = core::fileio::with_line_ends(content, LineEnd::kLf);
    return core::logsafe::redact(text) == text;
  };
  const std::string line = "2024-01-01T00:00:00  opening /cb?code=***&state=y {\"oid\": \"***\"}\n";
  fs::create_directories(dir_);
  const struct {
    const char* name;
    std::string middle;
    bool redacted;
  } cases[] = {
      {"clean", "2024-01-01T00:00:00  plain words\n", true},
      {"masked across lines", "{\"code\"\n:\n\"***\"}\n", true},
      {"name and colon on two lines", "{\"code\"\n: \"x\"}\n", false},
      {"value on the next line", "{'code':\n\n 'x'}\n", false},
      {"blank lines before a colon", "\"otp\"\n\n\n   :'x'\n", false},
      {"CR LF", "2024-01-01T00:00:00  windows\r\n2024\r\n", true},
      {"a secret after CR LF", "x\r\ncode=x\r\n", false},
      {"several bytes", "2024-01-01T00:00:00  \xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xe2\x84\xaa\n", true},
      {"not UTF-8", "2024-01-01T00:00:00  \xff\n", false},
      {"a value at the end", "x\ncode=x", false},
  };
  for (const auto& c : cases) {
    const std::string content = line + "x\n" + c.middle + (c.middle.back() == '\n' ? line : "");
    write_file(log_, content);
    ASSERT_EQ(whole_is_redacted(content), c.redacted) << c.name;
    for (const std::size_t read_bytes : {1, 2, 3, 5, 7, 11, 16, 64, 1 << 20})
      EXPECT_EQ(core::diag_log::internal::is_redacted(log_, read_bytes), c.redacted)
          << c.name << ", reads of " << read_bytes;
  }
  write_file(log_, line);
  EXPECT_TRUE(core::diag_log::is_redacted(log_));
  EXPECT_FALSE(core::diag_log::is_redacted(dir_ / "missing.log"));
}
