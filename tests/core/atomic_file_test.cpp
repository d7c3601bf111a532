/*
 * Replaces files in a temporary directory, then checks content, permission bits and whether the
 * temporary file beside the target is gone. Each test gets its own directory and a fixed umask.
 * The failure cases also check that what stood at the target before is still there.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>

#include "support/file_text.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using korvo_test::write_file;
using core::atomic_file::Access;
using core::atomic_file::replace;

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission and special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is set for known default permissions (0666
  // without 022 is 0644) and put back afterwards.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  korvo_test::TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order.
  fs::path target_ = dir_ / "records.json";
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFile, PermissionsOfNewAndReplacedFiles) {
  replace(target_, "one", Access::kKeepOrDefault);
  EXPECT_EQ(read_file(target_), "one");
  EXPECT_EQ(mode_of(target_), 0644u) << "new file: process default";

  ::chmod(target_.c_str(), 0640);
  replace(target_, "two", Access::kKeepOrDefault);
  EXPECT_EQ(read_file(target_), "two");
  EXPECT_EQ(mode_of(target_), 0640u) << "replaced file keeps its permissions";

  // Owner-only even over a wider file and a left-over temporary file.
  write_file(core::atomic_file::temp_path_for(target_), "stale");
  ::chmod(core::atomic_file::temp_path_for(target_).c_str(), 0666);
  // The target is 0640 and the stale file 0666 here; neither mode may carry over.
  replace(target_, "three", Access::kOwnerOnly);
  EXPECT_EQ(read_file(target_), "three");
  EXPECT_EQ(mode_of(target_), 0600u);
  EXPECT_FALSE(fs::exists(core::atomic_file::temp_path_for(target_)));
  EXPECT_EQ(core::atomic_file::temp_path_for(target_), dir_ / ".records.json.tmp");
}

TEST_F(AtomicFile, LinksAreReplacedNotFollowed) {
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  write_file(elsewhere, "keep me");
  fs::create_symlink(elsewhere, target_);
  replace(target_, "new", Access::kKeepOrDefault);
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep me");

  // A link planted at the temporary name is not written through either.
  fs::create_symlink(elsewhere, core::atomic_file::temp_path_for(target_));
  // Unlike the stale regular file in the test above, a link at this name makes the call fail.
  EXPECT_THROW(replace(target_, "newer", Access::kKeepOrDefault), std::system_error);
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep me");
}

TEST_F(AtomicFile, FailedWriteLeavesTargetAndNoTemporaryFile) {
  write_file(target_, "the old content");
  // A file-size limit makes the write fail part-way, as a full disk would.
  const int rc = korvo_test::run_forked([&] {
    // By default this signal kills the process; ignored, it lets the write fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Lowering the hard limit cannot be undone without privileges, so this happens in a forked
    // child.
    const rlimit limit{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    try {
      replace(target_, std::string(100000, 'x'), Access::kKeepOrDefault);
    } catch (const std::system_error& e) {
      // The exit code names the outcome: 0 for the expected error, 1 for no error, 2 for no limit
      // set, 3 for another error.
      return e.code().value() == EFBIG ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(target_), "the old content");
  EXPECT_FALSE(fs::exists(core::atomic_file::temp_path_for(target_)));

  // A missing parent directory is an error; it is not created.
  EXPECT_THROW(replace(dir_ / "missing" / "f.json", "x", Access::kKeepOrDefault), std::system_error);
  fs::create_directory(dir_ / "folder.json");
  // A directory at the target is refused, and the temporary file must be gone after that failure
  // too.
  EXPECT_THROW(replace(dir_ / "folder.json", "x", Access::kKeepOrDefault), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.json"));
  EXPECT_FALSE(fs::exists(dir_ / ".folder.json.tmp"));
}

}  // namespace
