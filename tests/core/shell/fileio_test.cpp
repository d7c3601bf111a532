/*
 * Tests whole-file reading, atomic replacement and line-end conversion on real files in temporary
 * folders. Reading must give exact bytes or a filesystem error, and replacement must leave either
 * the complete new file or the old one with nothing beside it. The replacement tests share a
 * fixture that fixes the umask, because file modes depend on it.
 */
#include "core/shell/fileio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "support/files.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::mode_of;
using core::fileio::replace_atomically;
using korvo_test::read_file;
using korvo_test::write_file;

TEST(FileIo, ReadAllReportsTheSystemsError) {
  korvo_test::TempDir dir;
  // The explicit length 3 keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  std::ofstream(dir / "f", std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(core::fileio::read_all(dir / "f"), std::string("a\0b", 3));
  try {
    core::fileio::read_all(dir / "missing");
    ADD_FAILURE();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), dir / "missing");
  }
  // POSIX lets a folder be opened for reading, so a successful open alone does not prove that
  // there is content to read.
  EXPECT_THROW(core::fileio::read_all(dir.path()), fs::filesystem_error);

  // A pipe in the file's place is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(core::fileio::read_all(dir / "pipe"), fs::filesystem_error);
  // With links refused, a link's target is never opened.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(core::fileio::read_all(dir / "link"), std::string("a\0b", 3));
  EXPECT_THROW(core::fileio::read_all(dir / "link", core::fileio::Links::kRefuse), fs::filesystem_error);
}

mode_t own_mode_of(const fs::path& p) {  // the link itself, not its target
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ReplaceAtomically : public ::testing::Test {
 protected:
  // With umask 022 a requested 0666 becomes 0644, whatever the caller's shell had set. The umask
  // is process-wide, hence the restore in TearDown.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  korvo_test::TempDir dir_;
  fs::path target_ = dir_ / "records.json";
  mode_t old_umask_ = 0;
};

TEST_F(ReplaceAtomically, ModesAndLinks) {
  replace_atomically(target_, "one", 0666);
  EXPECT_EQ(read_file(target_), "one");
  EXPECT_EQ(own_mode_of(target_), 0644u);
  replace_atomically(target_, "two");
  EXPECT_EQ(read_file(target_), "two");
  // Without a mode argument the file is private to its owner, and the 0644 of the file it replaces
  // is not carried over.
  EXPECT_EQ(own_mode_of(target_), 0600u);

  // A link in the file's place is replaced itself; its target is not written.
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  write_file(elsewhere, "keep me");
  fs::remove(target_);
  fs::create_symlink(elsewhere, target_);
  replace_atomically(target_, "new", 0666);
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep me");
}

TEST_F(ReplaceAtomically, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  write_file(target_, "the old content");
  // A file-size limit cuts the write short, as a full disk would.
  const int rc = korvo_test::run_forked([&] {
    // By default SIGXFSZ ends the process; when it is ignored, the write past 8 bytes fails with
    // EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    try {
      replace_atomically(target_, std::string(100000, 'x'), 0666);
    } catch (const fs::filesystem_error& e) {
      return e.code().value() == EFBIG ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(target_), "the old content");
  EXPECT_EQ(korvo_test::entry_names(dir_.path()), std::vector<std::string>{"records.json"});

  EXPECT_THROW(replace_atomically(dir_ / "missing" / "f.json", "x"), fs::filesystem_error);
  fs::create_directory(dir_ / "folder.json");
  EXPECT_THROW(replace_atomically(dir_ / "folder.json", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.json"));
  // An empty folder shows that the failed call did not put its data or a temporary file inside the
  // target.
  EXPECT_TRUE(korvo_test::entry_names(dir_ / "folder.json").empty());
}

TEST(FileIo, LineEnds) {
  using core::fileio::LineEnd;
  using core::fileio::with_line_ends;
  EXPECT_EQ(with_line_ends("a\r\nb\rc\nd\r", LineEnd::kLf), "a\nb\nc\nd\n");
  EXPECT_EQ(with_line_ends("a\r\nb\rc\nd\n\n", LineEnd::kCrLf), "a\r\nb\r\nc\r\nd\r\n\r\n");
  // A CR directly before an LF belongs to it, and any other CR is an end of its own, so these
  // three characters are two line ends, not three.
  EXPECT_EQ(with_line_ends("\r\r\n", LineEnd::kLf), "\n\n");
  EXPECT_EQ(core::fileio::platform_line_end(), LineEnd::kLf);
}

}  // namespace
