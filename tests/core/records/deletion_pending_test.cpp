/*
 * Checks the small JSON file that remembers the user name of a pending account deletion. Tests
 * write it through set_deletion_pending() or put arbitrary content in place, and then compare what
 * get_deletion_pending() returns and what is on disk. Reading is stricter than writing: whatever
 * does not hold a non-empty string name reads as null. No call may throw when the disk, the
 * permissions or the folder layout stand in the way. Each test works in a temporary home of its
 * own.
 */
#include "core/records/deletion_pending.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

#include "base/json_text.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using core::deletion_pending::Json;
using core::deletion_pending::clear_deletion_pending;
using core::deletion_pending::get_deletion_pending;
using core::deletion_pending::set_deletion_pending;

std::string text(const Json& v) { return core::json_text::to_line(v); }

class DeletionPending : public ::testing::Test {
 protected:
  fs::path file() const { return home_.data_dir() / "deletion_pending.json"; }
  // Writes the file directly, past set_deletion_pending(), so that content the setter would not
  // produce can be tested.
  void put(const std::string& content) {
    fs::create_directories(home_.data_dir());
    std::ofstream(file(), std::ios::binary) << content;
  }

  korvo_test::TempHome home_;
};

TEST_F(DeletionPending, SetWritesTheOneLineFlagAndGetReadsIt) {
  EXPECT_TRUE(get_deletion_pending().is_null());
  EXPECT_TRUE(fs::is_directory(home_.data_dir())) << "reading creates the data folder";

  set_deletion_pending("alex");
  EXPECT_EQ(read_file(file()), R"({"username": "alex"})");
  // Twenty bytes is the JSON text alone, so there is no line break at the end.
  EXPECT_EQ(read_file(file()).size(), 20u);
  EXPECT_EQ(text(get_deletion_pending()), R"({"username": "alex"})");

  set_deletion_pending("Zo\xC3\xAB \xF0\x9F\x98\x80");
  EXPECT_EQ(read_file(file()), R"({"username": "Zo\u00eb \ud83d\ude00"})") << "one name only, pure ASCII";
  EXPECT_EQ(get_deletion_pending()["username"], "Zo\xC3\xAB \xF0\x9F\x98\x80");

  // Stored as given; what is not a non-empty string then reads as nothing pending.
  set_deletion_pending("");
  EXPECT_EQ(read_file(file()), R"({"username": ""})");
  EXPECT_TRUE(get_deletion_pending().is_null());
  set_deletion_pending(42);
  EXPECT_EQ(read_file(file()), R"({"username": 42})");
  EXPECT_TRUE(get_deletion_pending().is_null());
}

// Only the "username" entry is handed back, and other keys are dropped. A single blank counts as a
// name because it is not empty; cut-off JSON, a byte order mark and an empty file read as nothing
// pending.
TEST_F(DeletionPending, StoredContentTable) {
  struct Case {
    std::string stored;
    const char* read_back;  // nullptr: nothing pending
  };
  const Case cases[] = {
      {R"({"username": "bob", "since": 1, "x": {}})", R"({"username": "bob"})"},
      {R"({"extra": true, "username": " "})", R"({"username": " "})"},
      {R"({"username": ""})", nullptr},
      {R"({"username": 42})", nullptr},
      {R"({"username": null})", nullptr},
      {R"({"user": "bob"})", nullptr},
      {R"(["bob"])", nullptr},
      {R"("bob")", nullptr},
      {R"({"username": "bo)", nullptr},
      {"\xEF\xBB\xBF{\"username\": \"bob\"}", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    put(c.stored);
    const Json flag = get_deletion_pending();
    if (c.read_back == nullptr)
      EXPECT_TRUE(flag.is_null()) << c.stored;
    else
      EXPECT_EQ(text(flag), c.read_back) << c.stored;
  }
}

TEST_F(DeletionPending, ClearRemovesTheFlagAndToleratesItsAbsence) {
  // Here neither the file nor the data folder need exist yet.
  clear_deletion_pending();
  set_deletion_pending("alex");
  clear_deletion_pending();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(get_deletion_pending().is_null());
}

TEST_F(DeletionPending, FailuresAreQuietAndKeepTheEarlierFlag) {
  set_deletion_pending("alex");
  // The limit and the ignored signal are set in a forked child, so they do not affect the test
  // process. Without SIG_IGN, a write past the limit would end the child instead of failing. Four
  // bytes are too few for the new text, so the earlier flag must survive whole.
  const int rc = korvo_test::run_forked([] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    set_deletion_pending("somebody-else");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(file()), R"({"username": "alex"})");
  // The failed write must leave no partial file behind either.
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"deletion_pending.json"});

  // Unreadable (checked unprivileged: root reads any file whatever its mode).
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(home_.data_dir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(korvo_test::run_forked([] {
              if (!korvo_test::drop_root()) return 2;
              // 2 means that root could not be dropped, 3 that a flag was returned in spite of the
              // mode.
              return get_deletion_pending().is_null() ? 0 : 3;
            }),
            0);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);

  // A folder named like the file.
  fs::remove(file());
  fs::create_directory(file());
  // Setting and clearing must both fail quietly, and clearing must not remove the folder, empty
  // though it is.
  set_deletion_pending("alex");
  clear_deletion_pending();
  EXPECT_TRUE(get_deletion_pending().is_null());
  EXPECT_TRUE(fs::is_directory(file()));

  // A file where the data folder should be.
  fs::remove_all(home_.data_dir());
  // With a plain file in its place, the data folder can be neither created nor entered, and the
  // file's content must stay untouched.
  std::ofstream(home_.data_dir()) << "x";
  set_deletion_pending("alex");
  clear_deletion_pending();
  EXPECT_TRUE(get_deletion_pending().is_null());
  EXPECT_EQ(read_file(home_.data_dir()), "x");
}

}  // namespace
