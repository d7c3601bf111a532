#include "platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::file::FinalLink;
using platform::file::InputFile;
using platform::file::OpenError;
using platform::file::OpenStep;
using platform::file::OutputFile;
using korvo_test::mode_of;
using korvo_test::read_file;
using korvo_test::write_file;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "f", "0123456789");
    fs::create_directory(dir_ / "dir");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "f", dir_ / "link");
  }
  korvo_test::TempDir dir_;
};

TEST_F(FileTest, ReadsARegularFileAtOffsetsAndToItsEnd) {
  OpenError error;
  InputFile file = InputFile::open(dir_ / "f", FinalLink::kRefuse, error);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.size(), 10u);
  struct Case {
    std::uint64_t offset;
    std::size_t count;
    std::string bytes;
  };
  for (const Case& c : {Case{0, 4, "0123"}, Case{7, 10, "789"}, Case{10, 4, ""}, Case{1000, 4, ""}}) {
    std::string buf(c.count, '\0');
    std::error_code read_error;
    buf.resize(file.read_at(c.offset, buf.data(), c.count, read_error));
    EXPECT_FALSE(read_error);
    EXPECT_EQ(buf, c.bytes) << c.offset;
  }
  std::string all = "kept:";
  EXPECT_FALSE(file.read_rest(all));  // positioned reads leave the position at the start
  EXPECT_EQ(all, "kept:0123456789");
}

// Nothing but a regular file opens, and a pipe without a writer never holds the
// caller (each open runs in a child that is killed if it waits).
TEST_F(FileTest, OpensNothingButARegularFileWithoutWaiting) {
  struct Case {
    const char* name;
    FinalLink link;
    bool opens;
    OpenStep step;
    std::errc error;
  };
  const Case cases[] = {
      {"f", FinalLink::kRefuse, true, OpenStep::kOpen, {}},
      {"link", FinalLink::kFollow, true, OpenStep::kOpen, {}},
      {"link", FinalLink::kRefuse, false, OpenStep::kOpen, std::errc::too_many_symbolic_link_levels},
      {"missing", FinalLink::kFollow, false, OpenStep::kOpen, std::errc::no_such_file_or_directory},
      {"dir", FinalLink::kFollow, false, OpenStep::kType, std::errc::is_a_directory},
      {"fifo", FinalLink::kFollow, false, OpenStep::kType, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    const FinalLink link = c.link;
    const int child = korvo_test::run_forked([&] {
      ::alarm(10);
      OpenError error;
      const InputFile file = InputFile::open(path, link, error);
      if (file.is_open() != c.opens) return 1;
      if (c.opens) return error.error ? 2 : 0;
      if (error.step != c.step) return 3;
      return error.error == c.error ? 0 : 4;
    });
    EXPECT_EQ(child, 0);
  }
}

TEST_F(FileTest, KnowsWhetherItIsStillTheFileAtItsPath) {
  write_file(dir_ / "a" / "clip", "x");
  const std::string admitted = fs::canonical(dir_ / "a" / "clip").string();
  OpenError error;
  const InputFile file = InputFile::open(admitted, FinalLink::kRefuse, error);
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(file.is_at(admitted));
  // The folder above moves away and a link takes its place: the path now leads
  // to another file, the open one is elsewhere.
  fs::rename(dir_ / "a", dir_ / "b");
  write_file(dir_ / "other" / "clip", "y");
  fs::create_directory_symlink(dir_ / "other", dir_ / "a");
  EXPECT_FALSE(file.is_at(admitted));
  EXPECT_TRUE(file.is_at(fs::canonical(dir_ / "b" / "clip").string()));
}

TEST_F(FileTest, AppendCreatesWithTheModeAndKeepsAnExistingFilesPermissions) {
  const mode_t old_mask = ::umask(027);
  EXPECT_FALSE(platform::file::append_once(dir_ / "new", "one\n", fs::perms(0666)));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir_ / "new"), 0640u);
  fs::permissions(dir_ / "new", fs::perms(0604));
  EXPECT_FALSE(platform::file::append_once(dir_ / "new", "two\n", fs::perms(0600)));
  EXPECT_EQ(mode_of(dir_ / "new"), 0604u);
  EXPECT_EQ(read_file(dir_ / "new"), "one\ntwo\n");
}

TEST_F(FileTest, AppendRefusesAnythingButARegularFileWithoutWaiting) {
  const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    const char* name;
    std::errc error;
  };
  const fs::path dir = dir_.path();
  for (const Case& c : {Case{"dir", std::errc::is_a_directory}, Case{"fifo", std::errc::invalid_argument}}) {
    SCOPED_TRACE(c.name);
    const int child = korvo_test::run_forked([&] {
      ::alarm(10);
      return platform::file::append_once(dir / c.name, "x", fs::perms(0600)) == c.error ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
  }
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "the pipe received bytes";
  ::close(reader);
  // Without a reader, the pipe's open itself fails at once.
  const int child = korvo_test::run_forked([&] {
    ::alarm(10);
    return platform::file::append_once(dir / "fifo", "x", fs::perms(0600)) ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
}

TEST_F(FileTest, OutputCreatesWithTheModeAndCutsAnExistingFile) {
  const mode_t old_mask = ::umask(022);
  std::error_code error;
  OutputFile created = OutputFile::create(dir_ / "new", FinalLink::kRefuse,
                                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write, error);
  ::umask(old_mask);
  ASSERT_FALSE(error) << error.message();
  EXPECT_FALSE(created.write("abc"));
  EXPECT_FALSE(created.write(""));
  EXPECT_FALSE(created.close());
  EXPECT_FALSE(created.close()) << "closing again is harmless";
  EXPECT_EQ(created.write("x"), std::errc::bad_file_descriptor);
  EXPECT_EQ(read_file(dir_ / "new"), "abc");
  EXPECT_EQ(mode_of(dir_ / "new"), 0600u);

  fs::permissions(dir_ / "f", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  OutputFile cut = OutputFile::create(dir_ / "f", FinalLink::kRefuse, fs::perms::owner_read, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_FALSE(cut.write("xy"));
  EXPECT_FALSE(cut.close());
  EXPECT_EQ(read_file(dir_ / "f"), "xy");
  EXPECT_EQ(mode_of(dir_ / "f"), 0604u) << "an existing file keeps its permissions";
}

TEST_F(FileTest, OutputRefusesALinkWhenAskedAndAnythingButARegularFileWithoutWaiting) {
  struct Case {
    std::string name;
    FinalLink link;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"link", FinalLink::kRefuse, std::errc::too_many_symbolic_link_levels},
      {"fifo", FinalLink::kRefuse, std::errc::no_such_device_or_address},
      {"dir", FinalLink::kRefuse, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    OutputFile file = OutputFile::create(dir_ / c.name, c.link, fs::perms::owner_read | fs::perms::owner_write, error);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(read_file(dir_ / "f"), "0123456789") << "the link's target is never touched";

  // A pipe with a reader opens, and is still refused.
  const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::error_code error;
  EXPECT_FALSE(OutputFile::create(dir_ / "fifo", FinalLink::kRefuse, fs::perms::owner_write, error).is_open());
  EXPECT_EQ(error, std::errc::invalid_argument);
  ::close(reader);

  OutputFile through = OutputFile::create(dir_ / "link", FinalLink::kFollow, fs::perms::owner_write, error);
  ASSERT_FALSE(error);
  EXPECT_FALSE(through.write("via link"));
  EXPECT_FALSE(through.close());
  EXPECT_EQ(read_file(dir_ / "f"), "via link");
}

TEST_F(FileTest, WriteFileReplacesTheContentThroughALinkAndRefusesWhatIsNoFile) {
  const mode_t old_mask = ::umask(022);
  const std::error_code created = platform::file::write_file(dir_ / "new", "port", platform::file::DEFAULT_FILE_MODE);
  ::umask(old_mask);
  ASSERT_FALSE(created) << created.message();
  EXPECT_EQ(read_file(dir_ / "new"), "port");
  EXPECT_EQ(mode_of(dir_ / "new"), 0644u) << "as a file the C++ streams create";

  fs::permissions(dir_ / "f", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(platform::file::write_file(dir_ / "link", "ab", platform::file::DEFAULT_FILE_MODE));
  EXPECT_EQ(read_file(dir_ / "f"), "ab") << "the link is followed and the longer content cut";
  EXPECT_EQ(mode_of(dir_ / "f"), 0600u) << "an existing file keeps its permissions";

  // No reader on the pipe: refused at once rather than waiting for one.
  EXPECT_EQ(platform::file::write_file(dir_ / "fifo", "x", platform::file::DEFAULT_FILE_MODE),
            std::errc::no_such_device_or_address);
  EXPECT_EQ(platform::file::write_file(dir_ / "dir", "x", platform::file::DEFAULT_FILE_MODE),
            std::errc::is_a_directory);
}

TEST_F(FileTest, RemovesFilesAndLinksButNeverAFolderOrALinksTarget) {
  EXPECT_FALSE(platform::file::remove_file(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read_file(dir_ / "f"), "0123456789");
  EXPECT_FALSE(platform::file::remove_file(dir_ / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_EQ(platform::file::remove_file(dir_ / "f"), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(platform::file::remove_file(dir_ / "dir"));
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

TEST_F(FileTest, ReplaceTellsAMissingFolderFromALaterFailure) {
  const auto missing = platform::file::replace_file(dir_ / "no" / "f", "x", fs::perms(0600));
  EXPECT_EQ(missing.step, platform::file::ReplaceStep::kCreateTemporary);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  const auto onto_folder = platform::file::replace_file(dir_ / "dir", "x", fs::perms(0600));
  EXPECT_EQ(onto_folder.step, platform::file::ReplaceStep::kReplace);
  EXPECT_TRUE(onto_folder.error);
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  EXPECT_EQ(korvo_test::entry_names(dir_.path()).size(), 4u) << "a temporary file was left behind";
}

// What a writer killed part-way left at the temporary file's name is taken over
// by the next replacement; a link or a pipe put there is never written through.
TEST_F(FileTest, ReplaceTakesOverTheTemporaryFileThatAKilledWriterLeft) {
  const fs::path target = dir_ / "records.json";
  EXPECT_EQ(platform::file::temporary_path(target), dir_ / ".records.json.tmp");
  write_file(target, "old");
  write_file(dir_ / ".records.json.tmp", "half of a much longer text that a killed writer");
  EXPECT_FALSE(platform::file::replace_file(target, "new", fs::perms(0600)).error);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir_ / ".records.json.tmp"));

  fs::create_symlink(dir_ / "f", dir_ / ".records.json.tmp");
  EXPECT_EQ(platform::file::replace_file(target, "through a link", fs::perms(0600)).step,
            platform::file::ReplaceStep::kCreateTemporary);
  EXPECT_EQ(read_file(dir_ / "f"), "0123456789");
  fs::remove(dir_ / ".records.json.tmp");
  ASSERT_EQ(::mkfifo((dir_ / ".records.json.tmp").c_str(), 0600), 0);
  EXPECT_TRUE(platform::file::replace_file(target, "into a pipe", fs::perms(0600)).error);
  EXPECT_EQ(read_file(target), "new");
}

// Two processes replace the same file at once, again and again (two running
// instances of the program would): each replacement lands whole, readers only
// ever see one writer's whole content, and no temporary file is left behind.
TEST_F(FileTest, ReplacementsFromTwoProcessesAtOnceStayWhole) {
  const fs::path target = dir_ / "records.json";
  const std::string contents[] = {std::string(300000, 'a'), std::string(200000, 'b')};
  write_file(target, contents[0]);
  std::vector<pid_t> writers;
  for (const std::string& mine : contents) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 200; ++i)
        if (platform::file::replace_file(target, mine, fs::perms(0644)).error) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int running = 2;
  int reads = 0;
  while (running > 0) {
    const std::string seen = read_file(target);
    EXPECT_TRUE(seen == contents[0] || seen == contents[1]) << "a read found " << seen.size() << " bytes";
    ++reads;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a replacement failed";
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_GT(reads, 0);
  const std::string last = read_file(target);
  EXPECT_TRUE(last == contents[0] || last == contents[1]);
  EXPECT_EQ(korvo_test::entry_names(dir_.path()),
            (std::vector<std::string>{"dir", "f", "fifo", "link", "records.json"}));
}

}  // namespace
