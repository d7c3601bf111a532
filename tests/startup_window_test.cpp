// The start-up program's installed-file lookup, icon, runtime probe and content
// type pin (the main window itself: startup_main_window_test.cpp).
#include "startup_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "core/shell/env.h"
#include "platform/webview/content_types.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "core/shell/version.h"

namespace {

using korvo_test::read_file;
using korvo_test::write_file;

namespace fs = std::filesystem;
using platform::OsFamily;
using platform::registry::Root;

// The diagnostic log's messages (time stamps cut off), in a home of the test's own.
class DiagLog : public ::testing::Test {
 protected:
  korvo_test::TempDir home_;
  // Needs home_ to be constructed already, so the order of these two members matters.
  korvo_test::ScopedEnv env_{"HOME", home_.path().string()};

  // Rereads the whole log at each call, so the result covers all that the current test has logged
  // so far, oldest first.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(home_.path() / ".dovrel" / "startup.log"));
    // The first double space ends the stamp, and later ones stay in the message. This expects
    // single-line messages, since a continuation line carries no stamp to cut.
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }
};

TEST(Resource, FirstCandidateHoldingTheFileElseThePathUnderTheLast) {
  korvo_test::TempDir root;
  // The names stand for the lookup order used below: arg is searched first, script last.
  const fs::path arg = root / "arg", exe = root / "exe", script = root / "script";
  for (const fs::path& d : {arg, exe, script}) fs::create_directories(d);
  const std::vector<fs::path> dirs{arg, exe, script};

  // Files are added from the last folder towards the first, so each new one must win over those
  // already found.
  write_file(script / "ui/dist/index.html", "<p>");
  EXPECT_EQ(startup::internal::resource_in("ui/dist/index.html", dirs), script / "ui/dist/index.html");
  write_file(exe / "ui/dist/index.html", "<p>");
  EXPECT_EQ(startup::internal::resource_in("ui/dist/index.html", dirs), exe / "ui/dist/index.html");
  // A folder counts, and so does a link whose target exists; a dangling one does not.
  fs::create_directories(arg / "ui/dist");
  EXPECT_EQ(startup::internal::resource_in("ui/dist", dirs), arg / "ui/dist");
  fs::create_symlink(root / "missing", arg / "VERSION");
  // No folder holds a usable VERSION, because the link in arg dangles. The answer is then the path
  // under the last folder, although nothing exists there.
  EXPECT_EQ(startup::internal::resource_in("VERSION", dirs), script / "VERSION");
  fs::create_symlink(exe / "ui/dist/index.html", arg / "linked.html");
  EXPECT_EQ(startup::internal::resource_in("linked.html", dirs), arg / "linked.html");
}

TEST(Resource, CandidatesAreTheArgumentsAndTheExecutablesFolders) {
  const std::vector<fs::path> dirs = startup::internal::resource_dirs();
  const fs::path exe_dir = platform::process::executable_path().parent_path();
  // No one-file package here; the test was started by its full path.
  EXPECT_EQ(dirs, (std::vector<fs::path>{exe_dir, exe_dir, exe_dir}));
  // A lookup that finds nothing still returns a path, so callers learn of a missing file when they
  // open it.
  EXPECT_EQ(startup::resource("no/such/file"), exe_dir / "no/such/file");
}

TEST(WindowIcon, PerOperatingSystem) {
  EXPECT_EQ(startup::internal::window_icon_rel(OsFamily::kWindows), "packaging/icons/dovrel.ico");
  EXPECT_EQ(startup::internal::window_icon_rel(OsFamily::kLinux), "packaging/icons/dovrel.png");
  EXPECT_EQ(startup::internal::window_icon_rel(OsFamily::kMacOS), "packaging/icons/dovrel.png");
  // The test programs' folder holds no icon.
  EXPECT_EQ(startup::_window_icon(), std::nullopt);
}

// Builds a small folder tree for each row and compares the whole title, so version lookup,
// fallback and build environment suffix are checked together.
TEST(WindowTitle, FromVersionAndBuildEnvironment) {
  struct Case {
    std::optional<std::string> version_file;  // none: no VERSION anywhere
    std::optional<std::string> project_file;  // none: no project file
    std::optional<std::string> build_env_file;
    std::optional<std::string> env_variable;
    std::string title;
    bool version_is_folder = false;  // a folder named VERSION cannot be read
  };
  // The value prod adds no suffix, dev and stage appear in capitals, and other values, including
  // Prod with its capital, show a question mark. With no setting at all the title says DEV. An
  // empty VERSION still counts as found and blocks the project file, so 9.9.9 is not shown. A
  // missing or unreadable one lets the project file answer, and a project file with a duplicate
  // key yields no version.
  const std::vector<Case> cases = {
      {"1.4.2\n", {}, "prod", {}, "KORVO Desktop 1.4.2"},
      {"1.4.2", {}, {}, "dev", "KORVO Desktop 1.4.2 \u2014 DEV"},
      {" 1.4.2 ", {}, "stage\n", {}, "KORVO Desktop 1.4.2 \u2014 STAGE"},
      {"1.4.2", {}, "production", {}, "KORVO Desktop 1.4.2 \u2014 ?"},
      {"1.4.2", {}, {}, "Prod", "KORVO Desktop 1.4.2 \u2014 ?"},
      {{}, {}, {}, {}, "KORVO Desktop \u2014 DEV"},
      {"", "[project]\nversion = \"9.9.9\"\n", "prod", {}, "KORVO Desktop"},
      {{}, "[project]\nversion = \"2.0.1\"\n", "prod", {}, "KORVO Desktop 2.0.1"},
      {{}, "version = \"1\"\nversion = \"2\"\n", {}, {}, "KORVO Desktop \u2014 DEV"},
      // Unicode white space counts as white space, as in the build environment.
      {"\u00a01.4.2\u2003\x1c\n", {}, "prod", {}, "KORVO Desktop 1.4.2"},
      {"\u3000", {}, "prod", {}, "KORVO Desktop"},
      {{}, "[project]\nversion = \"2.0.1\"\n", "prod", {}, "KORVO Desktop 2.0.1", true},
  };
  for (const Case& c : cases) {
    // A fresh tree for each row keeps one row's files from being found by the next.
    korvo_test::TempDir root;
    const fs::path arg = root / "arg", exe = root / "exe", script = root / "script";
    for (const fs::path& d : {arg, exe, script}) fs::create_directories(d);
    if (c.version_file) write_file(exe / "VERSION", *c.version_file);
    // Placed in the first folder, where the lookup accepts it as a match; the title can then come
    // from the project file just because reading it fails.
    if (c.version_is_folder) fs::create_directories(arg / "VERSION");
    if (c.project_file) write_file(script / "project.toml", *c.project_file);
    if (c.build_env_file) write_file(arg / "BUILD_ENV", *c.build_env_file);
    // The build environment is searched in two folders, without script, unlike the version file.
    const std::vector<fs::path> env_dirs{arg, exe};
    // Both lambdas capture this iteration's locals by reference, so the sources must not be used
    // beyond the loop body.
    const startup::internal::TitleSources sources{
        [&] { return version::read(script / "project.toml"); },
        [&] {
          return core::env::current_env(env_dirs, [&](const std::string& name) {
            // Answers from the row instead of the real process environment, so a DOVREL_ENV set on
            // the machine cannot change the result.
            return name == "DOVREL_ENV" ? c.env_variable : std::nullopt;
          });
        }};
    EXPECT_EQ(startup::internal::window_title({arg, exe, script}, sources), c.title) << c.title;
  }
}

TEST(WindowTitle, VersionFileThatIsNotTextFails) {
  korvo_test::TempDir root;
  // The byte 0xff never occurs in UTF-8. Unlike a VERSION that cannot be read, one that cannot be
  // decoded is an error for the caller, with no fallback.
  write_file(root / "VERSION", "1.4\xff");
  const startup::internal::TitleSources sources{[]() -> std::string { throw std::runtime_error("no file"); },
                                                [] { return std::string("prod"); }};
  EXPECT_THROW(startup::internal::window_title({root.path()}, sources), std::runtime_error);
}

// An in-memory registry keyed by root and key path. It knows the single value name pv, so a lookup
// under another name finds nothing, and an absent key gives nullopt while a stored empty string is
// returned as such.
class FakeRegistry : public platform::registry::Registry {
 public:
  std::map<std::pair<Root, std::string>, std::string> pv;
  std::optional<std::string> read_string(Root root, std::string_view key, std::string_view name) const override {
    if (name != "pv") return std::nullopt;
    auto it = pv.find({root, std::string(key)});
    return it == pv.end() ? std::nullopt : std::optional(it->second);
  }
};

// On 64-bit Windows, WOW6432Node holds the machine-wide software keys of 32-bit programs; the
// second path is the same key without that redirection.
const std::string WOW = "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string MACHINE = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

using CheckRuntime = DiagLog;

TEST_F(CheckRuntime, RegistryPlacesInOrder) {
  struct Case {
    std::vector<std::tuple<Root, std::string, std::string>> values;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "WebView2 runtime: NOT FOUND"},
      {{{Root::LocalMachine, WOW, "0.0.0.0"}}, "WebView2 runtime: NOT FOUND"},
      {{{Root::LocalMachine, WOW, "0.0.0.0"}, {Root::CurrentUser, MACHINE, "120.0.1"}},
       "WebView2 runtime: v120.0.1"},
      {{{Root::LocalMachine, WOW, "121.0.2"}, {Root::CurrentUser, MACHINE, "120.0.1"}},
       "WebView2 runtime: v121.0.2"},
      {{{Root::LocalMachine, WOW, ""}, {Root::LocalMachine, MACHINE, "119.0.0"}}, "WebView2 runtime: v119.0.0"},
  };
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  for (const Case& c : cases) {
    FakeRegistry registry;
    for (const auto& [root, key, value] : c.values) registry.pv[{root, key}] = value;
    startup::internal::check_windows_runtime(OsFamily::kWindows, registry, no_env, 64);
  }
  std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[2 * i], cases[i].line) << i;
    EXPECT_EQ(lines[2 * i + 1], "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=<unset>");
  }
}

TEST_F(CheckRuntime, SettingValueAndNothingOffWindows) {
  FakeRegistry registry;
  // A version is present from the start, so the silence checked below comes from the operating
  // system and not from an empty registry.
  registry.pv[{Root::LocalMachine, WOW}] = "121.0.2";
  auto env = [](const std::string& name) -> std::optional<std::string> {
    return name == "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER" ? std::optional<std::string>("C:\\wv2") : std::nullopt;
  };
  startup::internal::check_windows_runtime(OsFamily::kLinux, registry, env, 64);
  startup::internal::check_windows_runtime(OsFamily::kMacOS, registry, env, 64);
  startup::_check_windows_runtime();  // this machine is not Windows
  // Has to come before the Windows call, because the log only grows during the test.
  EXPECT_TRUE(messages().empty());
  startup::internal::check_windows_runtime(OsFamily::kWindows, registry, env, 64);
  // The architecture line is written last, after the runtime line, so back() picks it.
  EXPECT_EQ(messages().back(), "process arch: 64bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\\wv2");
  // Only the width before "bit" follows the process; the bracketed text is fixed.
  startup::internal::check_windows_runtime(OsFamily::kWindows, registry, env, 32);
  EXPECT_EQ(messages().back(), "process arch: 32bit (64-bit), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=C:\\wv2");
}

using PinMimeTypes = DiagLog;

TEST_F(PinMimeTypes, LogsEarlierValuesAndPins) {
  auto& table = platform::webview::content_types();
  // Plants a wrong type first, so that the log can show the earlier value and the later lookup can
  // prove it was replaced.
  table.set(".js", "text/plain");
  startup::_pin_mime_types();
  startup::_pin_mime_types();  // already pinned: the line shows the pinned values
  const std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "mime types before pin: {'.js': 'text/plain', '.css': 'text/css'} "
            "(pinned .js=text/javascript .css=text/css)");
  EXPECT_EQ(lines[1],
            "mime types before pin: {'.js': 'text/javascript', '.css': 'text/css'} "
            "(pinned .js=text/javascript .css=text/css)");
  // The lookup ignores the case of the extension: JS finds the entry pinned for .js.
  EXPECT_EQ(table.type_of("app.JS"), "text/javascript");
  EXPECT_EQ(table.type_of("/a/b/site.css"), "text/css");
}

TEST_F(PinMimeTypes, MissingEntryShowsNone) {
  auto& table = platform::webview::content_types();
  // The table is shared with the other test in this process, so the entry is set here and does not
  // depend on which test ran first.
  table.set(".js", "");  // an empty entry reads as none
  EXPECT_EQ(table.type_of("x.js"), std::nullopt);
  startup::_pin_mime_types();
  // A missing type is written as a bare None, without the quotes that surround real values. Using
  // at() turns an empty log into a test failure instead of undefined behaviour.
  EXPECT_EQ(messages().at(0),
            "mime types before pin: {'.js': None, '.css': 'text/css'} (pinned .js=text/javascript .css=text/css)");
}

}  // namespace
