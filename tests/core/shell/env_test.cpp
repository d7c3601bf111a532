/*
 * Tests how the build environment is chosen: the first non-blank BUILD_ENV file in folder order,
 * then the DOVREL_ENV variable, then "dev". Whatever is found first must be valid, because a wrong
 * value raises an error instead of passing the search on. The table tests hand in folders and a
 * fake variable lookup, while later ones use the live environment. The last test runs a copied
 * program as a child, since the real search folders depend on how a process was started.
 */
#include "core/shell/env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "support/child_process.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::write_file;

// The error text of `f`, or "" when it did not throw std::invalid_argument.
template <typename F>
std::string error_of(F f) {
  // Only std::invalid_argument is turned into text; any other exception type escapes to the
  // calling test.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(Env, ValidateNamesItsSourceAndQuotesTheValue) {
  for (const char* name : {"dev", "stage", "prod"})
    EXPECT_EQ(core::env::_validate(name, "DOVREL_ENV"), name);
  struct ValidateCase {
    std::string value, text;
  };
  // The value is quoted the way a literal would be: a single quote inside switches the outer
  // quotes to double ones, and a backslash or tab is shown as an escape.
  const ValidateCase cases[] = {
      {"prd", "the bundled BUILD_ENV file is 'prd', expected one of dev/stage/prod"},
      {"Prod", "the bundled BUILD_ENV file is 'Prod', expected one of dev/stage/prod"},
      {"", "the bundled BUILD_ENV file is '', expected one of dev/stage/prod"},
      {"it's", "the bundled BUILD_ENV file is \"it's\", expected one of dev/stage/prod"},
      {"a\\b\tc", "the bundled BUILD_ENV file is 'a\\\\b\\tc', expected one of dev/stage/prod"},
  };
  for (const ValidateCase& c : cases)
    EXPECT_EQ(error_of([&] { core::env::_validate(c.value, "the bundled BUILD_ENV file"); }), c.text);
}

// One lookup scenario. An empty error means that env is compared; otherwise the call must throw
// with exactly this text.
struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // folder name, BUILD_ENV content
  std::optional<std::string> variable;                     // DOVREL_ENV
  std::string env;                                         // expected result, or
  std::string error;                                       // expected error text
};

TEST(Env, LookupOrderAndValues) {
  const std::string expected = ", expected one of dev/stage/prod";
  const Case cases[] = {
      {"trailing line end", {{"a", "prod\n"}}, std::nullopt, "prod", ""},
      {"blank first file", {{"a", " \n\t"}, {"b", "stage"}}, std::nullopt, "stage", ""},
      {"first non-empty wins", {{"a", "stage"}, {"b", "prod"}}, "dev", "stage", ""},
      {"case matters",
       {{"a", "Prod"}},
       std::nullopt,
       "",
       "the bundled BUILD_ENV file is 'Prod'" + expected},
      {"wrong file beats good variable",
       {{"a", "prd"}},
       "prod",
       "",
       "the bundled BUILD_ENV file is 'prd'" + expected},
      {"byte-order mark kept",
       {{"a", "\xEF\xBB\xBFprod"}},
       std::nullopt,
       "",
       "the bundled BUILD_ENV file is '\\ufeffprod'" + expected},
      {"unicode white space trimmed",
       {{"a", "\xC2\xA0prod\xE3\x80\x80\n"}},
       std::nullopt,
       "prod",
       ""},
      {"variable trimmed", {}, "  stage \t", "stage", ""},
      {"blank variable", {}, "   ", "dev", ""},
      {"nothing at all", {}, std::nullopt, "dev", ""},
      {"wrong variable", {}, "qa", "", "DOVREL_ENV is 'qa'" + expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    korvo_test::TempDir root;
    // No row fills folder c, and folders without an entry are not created here, so the rows also
    // cover passing over missing places. For "blank first file", a holds only white space and the
    // search goes on to b, giving "stage".
    std::vector<fs::path> dirs{root / "a", root / "b", root / "c"};
    for (const auto& [folder, content] : c.files) write_file(root / folder / "BUILD_ENV", content);
    // Answers for one name only, so a lookup under another name would see nothing and the variable
    // rows would fail.
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      return name == "DOVREL_ENV" ? c.variable : std::nullopt;
    };
    if (c.error.empty()) {
      EXPECT_EQ(core::env::current_env(dirs, lookup), c.env);
    } else {
      EXPECT_EQ(error_of([&] { core::env::current_env(dirs, lookup); }), c.error);
    }
  }
}

TEST(Env, UnreadableFilesAreSkippedUndecodableOnesAreNot) {
  korvo_test::TempDir root;
  // A folder in the file's place cannot be read as a file even by root, which a test based on
  // permission bits could not promise.
  fs::create_directories(root / "folder" / "BUILD_ENV");
  write_file(root / "b" / "BUILD_ENV", "prod");
  EXPECT_EQ(core::env::_bundled_env({root / "missing", root / "folder", root / "b"}), "prod");

  write_file(root / "a" / "BUILD_ENV",
             "pr\xFF"
             "od");
  // The byte 0xFF occurs in no valid UTF-8 text. With a searched first the call must throw
  // although b holds a good value; with b first, a no longer matters.
  EXPECT_THROW(core::env::_bundled_env({root / "a", root / "b"}), std::invalid_argument);
  EXPECT_EQ(core::env::_bundled_env({root / "b", root / "a"}), "prod");
  EXPECT_EQ(core::env::_bundled_env({root / "missing"}), std::nullopt);
}

TEST(Env, ReadsTheVariableAgainAtEveryCall) {
  // The test program's own folders hold no BUILD_ENV.
  korvo_test::ScopedEnv first("DOVREL_ENV", "stage");
  EXPECT_EQ(core::env::current_env(), "stage");
  korvo_test::ScopedEnv second("DOVREL_ENV", "prod");
  EXPECT_EQ(core::env::current_env(), "prod");
  // With the variable gone the answer falls back to "dev"; a value remembered from the call before
  // would still give "prod".
  korvo_test::ScopedEnv unset("DOVREL_ENV", std::nullopt);
  EXPECT_EQ(core::env::current_env(), "dev");
}

// A program installed in a folder of its own, started by another path (argv[0]
// through a link into a third folder): the first argument's folder, links
// followed, is searched before the executable's.
TEST(Env, SearchesTheFirstArgumentsFolderThenTheExecutables) {
  korvo_test::TempDir root;
  // app holds the real program and "stage", linked holds a link to target/Dovrel. The "dev" file
  // in linked is a decoy: it would be found if the link were not followed.
  const fs::path app = root / "app", linked = root / "linked", target = root / "target";
  fs::create_directories(app);
  fs::copy_file(korvo_test::bin_dir() / "env_tool", app / "Dovrel");
  write_file(app / "BUILD_ENV", "stage\n");
  // This empty file only gives the link something to resolve to. It is never executed, because run
  // always starts app/Dovrel and varies just the argv[0] text.
  write_file(target / "Dovrel", "");
  write_file(linked / "BUILD_ENV", "dev");
  fs::create_symlink(target / "Dovrel", linked / "Dovrel");

  auto run = [&](std::optional<std::string> argv0) {
    // Keeps a value from the test run's own environment out of the result.
    korvo_test::ScopedEnv unset("DOVREL_ENV", std::nullopt);
    auto result = korvo_test::run_process(app / "Dovrel", {}, std::move(argv0));
    EXPECT_EQ(result.status, 0);
    return result.output;
  };
  // Here both searches lead to app, and the list keeps the duplicate.
  EXPECT_EQ(run(std::nullopt), "dir " + app.string() + "\ndir " + app.string() + "\nenv stage\n");
  EXPECT_EQ(run((linked / "Dovrel").string()),
            "dir " + target.string() + "\ndir " + app.string() + "\nenv stage\n");
  // Started by name through PATH: the working directory is not where it lies.
  const fs::path old_cwd = fs::current_path();
  // The new working directory contains a Dovrel link, so resolving the bare name against it would
  // wrongly add target. "Dovrel" therefore yields no first folder, whereas "./Dovrel" names a path
  // and does lead to target.
  fs::current_path(linked);
  EXPECT_EQ(run("Dovrel"), "dir " + app.string() + "\nenv stage\n");
  EXPECT_EQ(run("./Dovrel"), "dir " + target.string() + "\ndir " + app.string() + "\nenv stage\n");
  // The working directory belongs to the whole process, so it is put back for later tests and
  // before the temporary folder goes away.
  fs::current_path(old_cwd);

  // target comes before app, so its bad value ends the search although app still says "stage".
  write_file(target / "BUILD_ENV", "prd");
  EXPECT_EQ(run((linked / "Dovrel").string()),
            "dir " + target.string() + "\ndir " + app.string() +
                "\nerror the bundled BUILD_ENV file is 'prd', expected one of dev/stage/prod\n");
}

}  // namespace
