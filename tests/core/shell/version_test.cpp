/*
 * Tests reading, rewriting and bumping the version kept in a project file. Reading and writing
 * both depend on exactly one line that starts with version and a quoted value; none or several is
 * an error, and writing then leaves the file alone. The match works on lines and not on TOML
 * structure, so the table a line stands in makes no difference. The last test compares the project
 * file with what the build produced.
 */
#include "core/shell/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using korvo_test::write_file;

TEST(Version, FindsExactlyOneTopLevelLine) {
  // The text between the quotes is returned untouched, inner spaces included, and what follows the
  // closing quote is ignored.
  const std::pair<std::string, std::string> found[] = {
      {"version = \"1.2.3\"\n", "1.2.3"},
      {"[project]\nname = \"x\"\nversion=\"0.9\"  # note\n", "0.9"},
      {"version\t =\t\" spaced \"", " spaced "},
      {"version = \"\"\n", ""},
      {"[tool.x]\nversion = \"4\"\n", "4"},
      {"version\n=\n\"5\"\n", "5"},  // white space includes line ends
      {"version\x1F=\xE3\x80\x80\"6\"", "6"},
  };
  for (const auto& [text, v] : found) EXPECT_EQ(version::_matches(text), std::vector{v}) << text;

  // The number is the count reported in the message. Two lines in different tables still count as
  // 2, while an indented line, an unquoted value or a longer name counts as 0.
  const std::pair<std::string, int> refused[] = {
      {"version = \"1\"\n[tool]\nversion = \"2\"\n", 2},
      {" version = \"1\"\n", 0},
      {"version = 1\n", 0},
      {"myversion = \"1\"\n", 0},
      {"version\xE1\xA0\x8E= \"1\"\n", 0},  // U+180E is no white space
      {"", 0},
  };
  for (const auto& [text, count] : refused) {
    try {
      version::_matches(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "expected exactly one top-level `version = \"...\"` line in project.toml, found " +
                    std::to_string(count));
    }
  }
}

TEST(Version, ReadsTheGivenFileOrTheOneInTheWorkingDirectory) {
  korvo_test::TempDir dir;
  write_file(dir / "p.toml", "[project]\r\nversion = \"3.1.4\"\r\n");
  EXPECT_EQ(version::read(dir / "p.toml"), "3.1.4");
  EXPECT_THROW(version::read(dir / "missing.toml"), fs::filesystem_error);
  EXPECT_THROW(version::read(dir.path()), fs::filesystem_error);

  write_file(dir / "project.toml", "version = \"9.9\"\n");
  const fs::path old = fs::current_path();
  // The default path is relative, so the test moves into the folder and afterwards restores the
  // process-wide working directory.
  fs::current_path(dir.path());
  EXPECT_EQ(version::read(), "9.9");
  fs::current_path(old);
}

TEST(Version, WriteReplacesOnlyTheVersionLine) {
  korvo_test::TempDir dir;
  const fs::path file = dir / "project.toml";
  write_file(file, "[project]\r\nname = \"k\"\r\nversion   =   \"1.4.2\"   # stamped\r\nend = 1");
  version::write("1.5.0", file);
  // CRLF becomes LF throughout and the spaces around the equals sign shrink to one each. The text
  // after the closing quote stays as it was, and no line end is added to the last line.
  EXPECT_EQ(read_file(file), "[project]\nname = \"k\"\nversion = \"1.5.0\"   # stamped\nend = 1");
  EXPECT_EQ(version::read(file), "1.5.0");
}

TEST(Version, WriteLeavesAFileWithoutOneLineUntouched) {
  korvo_test::TempDir dir;
  const fs::path file = dir / "project.toml";
  const std::string text = "version = \"1\"\r\nversion = \"2\"\r\n";
  write_file(file, text);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_THROW(version::write("3", file), std::invalid_argument);
  // The CRLF line ends make this check sharper: a rewrite with the same words would have turned
  // them into LF.
  EXPECT_EQ(read_file(file), text);
  EXPECT_THROW(version::write("3", dir / "missing.toml"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "missing.toml"));
}

TEST(Version, BumpPatch) {
  // Only the part after the last dot is raised, read as a whole number with optional sign and
  // surrounding white space. So "09" becomes 10 without its zero, and -5 becomes -4. The twenty
  // nines exceed 64 bits, so the sum must not go through a built-in integer.
  const std::pair<const char*, const char*> cases[] = {
      {"1.4.2", "1.4.3"},   {"1.4.09", "1.4.10"},
      {"2.0", "2.1"},       {"7", "8"},
      {"1.2. 7 ", "1.2.8"}, {"1.+3", "1.4"},
      {"1.-1", "1.0"},      {"1.-5", "1.-4"},
      {"1.-0", "1.1"},      {"0.9.99999999999999999999", "0.9.100000000000000000000"},
  };
  for (const auto& [given, bumped] : cases) EXPECT_EQ(version::bump_patch(given), bumped) << given;
  // An empty last part, a sign without digits, a double sign and trailing letters are refused
  // rather than read as zero or cut short.
  for (const char* bad : {"1.x", "1.", "1.2a", "1.2.3-rc1", "", "1.--2", "1.+"})
    EXPECT_THROW(version::bump_patch(bad), std::invalid_argument) << bad;
}

// The build takes its version from the same line: the installation's VERSION
// file and the compiled-in text agree with the project file.
TEST(Version, BuildStampsTheProjectFilesVersion) {
  const std::string v = version::read(korvo_test::source_dir() / "project.toml");
  EXPECT_EQ(v, KORVO_VERSION);
  // The installed file ends with a line feed, which the version text itself does not contain.
  EXPECT_EQ(read_file(korvo_test::install_dir() / "VERSION"), v + "\n");
}

}  // namespace
