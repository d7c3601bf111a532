#include "core/records/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>

#include "base/json_text.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/number_forms.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using korvo_test::write_file;
using core::history::Json;
namespace history = core::history;

// Values compared by their text, so that 5 and 5.0 differ.
std::string text(const Json& v) { return core::json_text::to_line(v); }

class History : public ::testing::Test {
 protected:
  fs::path file() const { return home_.data_dir() / "upload_history.json"; }
  void put(const std::string& content) {
    fs::create_directories(home_.data_dir());
    write_file(file(), content);
  }

  korvo_test::TempHome home_;
};

TEST_F(History, FirstRecordCreatesFolderAndFileInTheIndentedForm) {
  EXPECT_EQ(text(history::load_history()), "[]");
  EXPECT_TRUE(fs::is_directory(home_.data_dir())) << "reading creates the data folder too";
  EXPECT_FALSE(fs::exists(file()));

  const Json first = Json::parse(R"({"minute": "2026-03-01_12-00", "files": ["a/b.mp4"], "size": 5.0,
      "who": "Zo\u00eb \ud83d\ude97", "meta": {}, "n": 7})");
  history::record_upload(first);
  EXPECT_EQ(read_file(file()),
            "[\n"
            "  {\n"
            "    \"minute\": \"2026-03-01_12-00\",\n"
            "    \"files\": [\n"
            "      \"a/b.mp4\"\n"
            "    ],\n"
            "    \"size\": 5.0,\n"
            "    \"who\": \"Zo\\u00eb \\ud83d\\ude97\",\n"
            "    \"meta\": {},\n"
            "    \"n\": 7\n"
            "  }\n"
            "]");
  history::record_upload("second");
  const Json loaded = history::load_history();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(text(loaded[0]), text(first));
  EXPECT_EQ(loaded[1], "second");

  history::save_history(Json::array());
  EXPECT_EQ(read_file(file()), "[]");
}

// Numbers as the page writes them, through the bridge's parse, the file and
// back to the page: an integer stays an integer, whatever its size, with the
// digits it came with; other numbers take their shortest form.
TEST_F(History, NumbersKeepTheirFormFromThePageToTheFileAndBack) {
  for (const korvo_test::NumberForm& c : korvo_test::NUMBER_FORMS) {
    history::clear_history();
    history::record_upload(core::json_text::parse(std::string(R"({"n": )") + c.sent + "}",
                                                  core::json_text::LoneSurrogates::kByteEscapes));
    EXPECT_EQ(read_file(file()), std::string("[\n  {\n    \"n\": ") + c.kept + "\n  }\n]") << c.sent;
    EXPECT_EQ(text(history::load_history()), std::string(R"([{"n": )") + c.kept + "}]") << c.sent;
  }
}

TEST_F(History, UnusableFileReadsAsEmptyAndIsReplacedByTheNextRecord) {
  const std::string contents[] = {
      R"({"a": 1})", "\"text\"", "42", "true", "null", "", "[{\"a\": 1},", "[{\"a\": 1}, {\"b\"",
      "\xEF\xBB\xBF[{\"a\": 1}]", "[\"\xC3\x28\"]", "[NaN]",
  };
  for (const std::string& content : contents) {
    put(content);
    EXPECT_EQ(text(history::load_history()), "[]") << content;
    history::record_upload(Json{{"new", true}});
    EXPECT_EQ(read_file(file()), "[\n  {\n    \"new\": true\n  }\n]") << content;
  }
}

TEST_F(History, DataFolderThatCannotBeMadeDropsEverythingQuietly) {
  // A file where the data folder should be.
  write_file(home_.data_dir(), "not a folder");
  EXPECT_EQ(text(history::load_history()), "[]");
  history::record_upload(1);
  history::save_history(Json::array({1}));
  history::clear_history();
  EXPECT_EQ(read_file(home_.data_dir()), "not a folder");

  // A home folder that does not exist: only the data folder itself is ever made.
  korvo_test::ScopedEnv gone("HOME", (home_.path() / "gone").string());
  history::record_upload(1);
  EXPECT_EQ(text(history::load_history()), "[]");
  EXPECT_FALSE(fs::exists(home_.path() / "gone"));

  // No home folder at all (a user without an account entry, HOME unset).
  if (::geteuid() == 0) {
    EXPECT_EQ(korvo_test::run_forked([] {
                if (!korvo_test::drop_root(54321)) return 2;
                ::unsetenv("HOME");
                history::record_upload(1);
                history::clear_history();
                return text(history::load_history()) == "[]" ? 0 : 3;
              }),
              0);
  }
}

TEST_F(History, FolderNamedLikeTheFile) {
  fs::create_directories(file());
  EXPECT_EQ(text(history::load_history()), "[]");
  history::record_upload(1);
  history::clear_history();
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"upload_history.json"});
}

TEST_F(History, UnreadableFileReadsAsEmpty) {
  put("[1]");
  // Root reads any file whatever its mode, so the reading runs unprivileged.
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(home_.data_dir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(file(), fs::perms::none);
  const int rc = korvo_test::run_forked([] {
    if (!korvo_test::drop_root()) return 2;
    if (text(history::load_history()) != "[]") return 3;
    history::record_upload(2);  // cannot write the folder either: dropped
    return 0;
  });
  EXPECT_EQ(rc, 0);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(file()), "[1]") << "a history it cannot read is not overwritten by a write it cannot make";
}

TEST_F(History, ClearRemovesTheFileAndToleratesItsAbsence) {
  history::clear_history();
  EXPECT_TRUE(fs::is_directory(home_.data_dir()));
  history::record_upload(1);
  history::clear_history();
  EXPECT_FALSE(fs::exists(file()));
  history::record_upload(2);
  EXPECT_EQ(read_file(file()), "[\n  2\n]");
}

TEST_F(History, ConcurrentRecordsAreAllKept) {
  constexpr int THREADS = 100;
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      history::record_upload(Json{{"i", i}});
    });
  for (auto& t : threads) t.join();

  std::set<int> seen;
  for (const Json& r : history::load_history()) seen.insert(r["i"].get<int>());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS));
}

TEST_F(History, FailedWriteKeepsThePreviousHistory) {
  for (int i = 0; i < 3; ++i) history::record_upload(Json{{"i", i}});
  const std::string before = read_file(file());

  // The file-size limit cuts the write short, as a full disk would.
  const int rc = korvo_test::run_forked([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 16, before.size() + 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    history::record_upload(Json{{"big", std::string(100000, 'x')}});
    history::save_history(Json::array({std::string(100000, 'y')}));
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"upload_history.json"});

  // A record with no JSON text is dropped and costs nothing either.
  history::record_upload(Json{{"bad", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(read_file(file()), before);
}

// Reports writes to files in a folder other than one named file.
class WriteWatch {
 public:
  WriteWatch(const fs::path& folder, std::string ignored)
      : fd_(::inotify_init1(IN_CLOEXEC)), ignored_(std::move(ignored)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY);
  }
  ~WriteWatch() { ::close(fd_); }
  // Waits (at most 10 s) until a file other than the ignored one is created or
  // written to; false when none was.
  bool wait_for_other_write() const {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
        if (event->len > 0 && ignored_ != event->name) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string ignored_;
};

// Writers killed with SIGKILL in the middle of their writes (as soon as they
// write anything beside the history), again and again: the history is always
// whole, at most one temporary file is ever left beside it, and the next write
// takes that file over and leaves none.
TEST_F(History, WritersKilledMidWriteLeaveAtMostOneTemporaryFile) {
  // A history of about 300 KB, so that every write takes a moment.
  Json records = Json::array();
  for (int i = 0; i < 300; ++i) records.push_back(Json{{"filler", std::string(1000, 'f')}});
  history::save_history(records);

  for (int kill = 0; kill < 20; ++kill) {
    const WriteWatch watch(home_.data_dir(), "upload_history.json");
    korvo_test::ChildProcess writer(korvo_test::bin_dir() / "history_tool", {});
    ASSERT_EQ(writer.read_line(), "writing");
    ASSERT_TRUE(watch.wait_for_other_write()) << "the writer wrote no temporary file";
    writer.kill_now();
    ASSERT_EQ(writer.wait(), 128 + SIGKILL);

    ASSERT_LE(korvo_test::entry_names(home_.data_dir()).size(), 2u)
        << "more than one temporary file after kill " << kill;
    ASSERT_TRUE(core::json_text::parse(read_file(file())).is_array()) << "after kill " << kill;
  }
  EXPECT_THAT(korvo_test::entry_names(home_.data_dir()),
              ::testing::AnyOf(std::vector<std::string>{"upload_history.json"},
                               std::vector<std::string>{".upload_history.json.tmp", "upload_history.json"}));

  history::record_upload(Json{{"last", true}});
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"upload_history.json"});
  const Json after = history::load_history();
  ASSERT_GE(after.size(), 301u);
  EXPECT_EQ(after.back(), (Json{{"last", true}}));
}

}  // namespace
