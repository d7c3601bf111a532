#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/updater/updater.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace updater = core::updater;
using korvo_test::read_file;
using korvo_test::write_file;
using updater::Json;
using updater::UpdateState;

namespace {

constexpr std::string_view INVALID_LINE = "[updater] update manifest has an invalid or missing sequence — refusing";

class ReplayGuard : public ::testing::Test {
 protected:
  fs::path file() const { return home_.data_dir() / "update_state.json"; }
  fs::path temporary() const { return home_.data_dir() / ".update_state.json.tmp"; }
  korvo_test::TempHome home_;
};

TEST_F(ReplayGuard, PathIsInTheDataFolderAndNothingIsCreated) {
  EXPECT_EQ(updater::_update_state_path(), file());
  EXPECT_FALSE(fs::exists(home_.data_dir()));
}

struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  UpdateState expected;
};

TEST_F(ReplayGuard, LoadAcceptsOnlyAWholeValidObject) {
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, {}},
      {"one_entry", R"({"dev": 7})", {{"dev", 7}}},
      {"three_entries_any_spacing", "{\"prod\":12,\n \"dev\" : 3, \"stage\": 9223372036854775807}",
       {{"dev", 3}, {"prod", 12}, {"stage", 9223372036854775807}}},
      {"fourth_name_discards_all", R"({"dev": 7, "test": 1})", {}},
      {"name_in_other_case", R"({"Dev": 7})", {}},
      {"value_true", R"({"dev": 7, "prod": true})", {}},
      {"value_zero", R"({"dev": 7, "prod": 0})", {}},
      {"value_negative", R"({"dev": -4})", {}},
      {"value_fraction", R"({"dev": 7, "prod": 2.5})", {}},
      {"value_whole_float", R"({"dev": 7.0})", {}},
      {"value_text", R"({"dev": "7"})", {}},
      {"value_beyond_64_bits", R"({"dev": 9223372036854775808})", {}},
      {"array", R"([{"dev": 7}])", {}},
      {"not_json", "dev=7", {}},
      {"empty_file", "", {}},
      {"empty_object", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    if (c.content) write_file(file(), *c.content);
    EXPECT_EQ(updater::_load_update_state(), c.expected);
  }
}

TEST_F(ReplayGuard, LoadOfAFolderOrAPipeReadsAsEmptyWithoutWaiting) {
  fs::create_directories(file());
  EXPECT_EQ(updater::_load_update_state(), UpdateState{});
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(updater::_load_update_state(), UpdateState{});
}

TEST_F(ReplayGuard, WrittenFormIsOneSortedAsciiLineAt0600) {
  const mode_t old_mask = ::umask(022);
  updater::_write_update_state({{"prod", 12}, {"dev", 3}, {"stage", 9223372036854775807}});
  ::umask(old_mask);
  EXPECT_EQ(read_file(file()), R"({"dev": 3, "prod": 12, "stage": 9223372036854775807})");
  EXPECT_EQ(korvo_test::mode_of(file()), 0600u);
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"update_state.json"});

  updater::_write_update_state({});
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(ReplayGuard, WriteReplacesAStaleTemporaryFileAndRemovesIt) {
  write_file(temporary(), "left by a writer that was killed part-way, and longer than the new state");
  updater::_write_update_state({{"dev", 1}});
  EXPECT_EQ(read_file(file()), R"({"dev": 1})");
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ReplayGuard, FirstSequenceCreatesTheFileWithOneEntry) {
  EXPECT_TRUE(updater::_accept_manifest_sequence("stage", Json(1)));
  EXPECT_EQ(read_file(file()), R"({"stage": 1})");
  EXPECT_EQ(korvo_test::mode_of(file()), 0600u);
}

TEST_F(ReplayGuard, StoredSevenAcceptsSevenWithoutWritingStoresEightRefusesSix) {
  // A form the program would not write shows whether the file was rewritten.
  const std::string stored = "{\"dev\":7 ,\"prod\": 2}";
  write_file(file(), stored);
  EXPECT_TRUE(updater::_accept_manifest_sequence("dev", Json(7)));
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(home_.diag_log(), "");

  EXPECT_TRUE(updater::_accept_manifest_sequence("dev", Json(8)));
  EXPECT_EQ(read_file(file()), R"({"dev": 8, "prod": 2})") << "the other environment's entry survives";

  write_file(file(), stored);
  EXPECT_FALSE(updater::_accept_manifest_sequence("dev", Json(6)));
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_NE(home_.diag_log().find(
                "  [updater] update manifest sequence 6 is older than accepted sequence 7 for dev — refusing replay\n"),
            std::string::npos)
      << home_.diag_log();
}

TEST_F(ReplayGuard, InvalidFileIsReplacedByTheCurrentEnvironmentOnly) {
  write_file(file(), R"({"dev": 70, "prod": 2.5})");
  EXPECT_TRUE(updater::_accept_manifest_sequence("dev", Json(3)));
  EXPECT_EQ(read_file(file()), R"({"dev": 3})");
}

TEST_F(ReplayGuard, InvalidSequencesAreRefusedAndTheFileIsLeftAlone) {
  const std::string stored = R"({"dev": 7})";
  write_file(file(), stored);
  const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
      {"absent", std::nullopt},
      {"null", Json(nullptr)},
      {"true", Json(true)},
      {"false", Json(false)},
      {"zero", Json(0)},
      {"negative", Json(-3)},
      {"fraction", Json(2.5)},
      {"whole_float", Json(8.0)},
      {"text", Json("8")},
      {"array", Json::array({8})},
      {"beyond_64_bits", Json(static_cast<std::uint64_t>(9223372036854775808ull))},
  };
  for (const auto& [name, sequence] : cases) {
    SCOPED_TRACE(name);
    const std::size_t log_before = home_.diag_log().size();
    EXPECT_FALSE(updater::_accept_manifest_sequence("dev", sequence));
    EXPECT_EQ(read_file(file()), stored);
    const std::string logged = home_.diag_log().substr(log_before);
    EXPECT_NE(logged.find(std::string(INVALID_LINE) + "\n"), std::string::npos) << logged;
  }
}

TEST_F(ReplayGuard, AnInvalidSequenceIsRefusedWithoutReadingTheFile) {
  // A state file nobody may read: the refusal does not depend on it.
  write_file(file(), R"({"dev": 7})");
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(home_.data_dir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(file(), fs::perms::none);
  EXPECT_EQ(korvo_test::run_forked([] {
              if (!korvo_test::drop_root()) return 2;
              return updater::_accept_manifest_sequence("dev", Json(true)) ? 3 : 0;
            }),
            0);
}

TEST_F(ReplayGuard, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up";
  const std::string stored = R"({"dev": 7})";
  write_file(file(), stored);
  // The data folder belongs to root and is read-only for the unprivileged child.
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home_.data_dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const int rc = korvo_test::run_forked([] {
    if (!korvo_test::drop_root()) return 2;
    try {
      updater::_accept_manifest_sequence("dev", Json(8));
    } catch (const fs::filesystem_error& e) {
      return e.code() == std::errc::permission_denied ? 0 : 4;
    }
    return 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_EQ(korvo_test::entry_names(home_.data_dir()), std::vector<std::string>{"update_state.json"});
}

TEST_F(ReplayGuard, DataFolderThatCannotBeCreatedFailsTheWrite) {
  // A file where the data folder should be.
  write_file(home_.data_dir(), "not a folder");
  EXPECT_THROW(updater::_accept_manifest_sequence("dev", Json(1)), fs::filesystem_error);
  EXPECT_EQ(read_file(home_.data_dir()), "not a folder");
}

TEST_F(ReplayGuard, FailedRenameRemovesTheTemporaryFile) {
  // A folder at the file's name takes no rename.
  fs::create_directories(file() / "inside");
  EXPECT_THROW(updater::_write_update_state({{"dev", 1}}), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

}  // namespace
