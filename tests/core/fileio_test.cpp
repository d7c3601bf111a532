#include "core/fileio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileIo, ReadAllReportsTheSystemsError) {
  korvo_test::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(core::fileio::read_all(dir / "f"), std::string("a\0b", 3));
  try {
    core::fileio::read_all(dir / "missing");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), dir / "missing");
  }
  EXPECT_THROW(core::fileio::read_all(dir.path()), fs::filesystem_error);
}

TEST(FileIo, ReplaceAtomicallyWritesWholeFilesWithTheirMode) {
  korvo_test::TempDir dir;
  const fs::path file = dir / "state.json";
  core::fileio::replace_atomically(file, "first");
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);
  fs::permissions(file, fs::perms(0644));
  core::fileio::replace_atomically(file, "second", 0640);
  EXPECT_EQ(read_file(file), "second");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(file), 0640u & ~mask);
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_THROW(core::fileio::replace_atomically(dir / "no" / "such", "x"), fs::filesystem_error);
}

TEST(FileIo, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
  korvo_test::TempDir dir;
  const fs::path file = dir / "state.json";
  core::fileio::replace_atomically(file, "old content");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Writing fails midway (file size limit), even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      core::fileio::replace_atomically(file, std::string(1000, 'n'));
    } catch (const fs::filesystem_error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure was reported";
  EXPECT_EQ(read_file(file), "old content");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileIo, LineEnds) {
  using core::fileio::LineEnd;
  using core::fileio::with_line_ends;
  EXPECT_EQ(with_line_ends("a\r\nb\rc\nd\r", LineEnd::Lf), "a\nb\nc\nd\n");
  EXPECT_EQ(with_line_ends("a\r\nb\rc\nd\n\n", LineEnd::CrLf), "a\r\nb\r\nc\r\nd\r\n\r\n");
  EXPECT_EQ(with_line_ends("\r\r\n", LineEnd::Lf), "\n\n");
  EXPECT_EQ(core::fileio::platform_line_end(), LineEnd::Lf);
}

}  // namespace
