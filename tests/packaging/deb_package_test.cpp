// The Debian package as `cpack -G DEB` makes it (the fixture
// packaging.deb_package_build makes it once into KORVO_DEB_PACKAGE_DIR): what
// Debian's own checkers say of it, what it holds, where the program's symbols
// went, and the program installed from it into a throwaway root, started
// through its command until its window shows the page of the package.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/private_mounts.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "support/x11_windows.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one file of the package folder whose name ends in `suffix`.
fs::path made_file(const std::string& suffix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(KORVO_DEB_PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(entry.path());
    }
  }
  if (found.size() != 1) {
    throw std::runtime_error("expected one *" + suffix + " in " + std::string(KORVO_DEB_PACKAGE_DIR) + ", found " +
                             std::to_string(found.size()));
  }
  return found.front();
}

fs::path deb() { return made_file(".deb"); }

// Runs a program that may print nothing for minutes (run_process takes 20 s of
// silence for a hang); its exit status and everything it printed.
korvo_test::RunResult quiet_run(const fs::path& program, const std::vector<std::string>& args) {
  korvo_test::ChildProcess child(program, args);
  std::string output = child.read_all(480s);
  const std::optional<int> status = child.wait_for(60s);
  return {status.value_or(-1), output};
}

// The package's files unpacked into a throwaway root, as dpkg would install them.
class Unpacked {
 public:
  explicit Unpacked(const fs::path& package) {
    const korvo_test::RunResult r = quiet_run("/usr/bin/dpkg-deb", {"-x", package.string(), root().string()});
    if (r.status != 0) throw std::runtime_error("dpkg-deb -x " + package.string() + ": " + r.output);
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path operator/(const std::string& rel) const { return root() / rel; }

 private:
  korvo_test::TempDir dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Width and height from a PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
  const std::string bytes = korvo_test::read_file(file);
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) throw std::runtime_error(file.string() + " is no PNG");
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(DebPackage, LintianFindsNothingButTheOverriddenFolderInOpt) {
  // Lintian warns on its standard error when run as root; only tag lines count.
  // Its exit status does not: shown overrides of error tags make it 2. It
  // prints nothing until it has read the whole package (40 s for a sanitized
  // build's here).
  const korvo_test::RunResult r =
      quiet_run("/usr/bin/lintian", {"--tag-display-limit", "0", "--show-overrides", deb().string()});
  const std::regex tag_line(R"(^([A-Z]): [^ ]+: ([^ ]+))");
  std::vector<std::string> errors_and_warnings;
  std::set<std::string> overridden;
  for (const std::string& line : lines_of(r.output)) {
    std::smatch m;
    if (!std::regex_search(line, m, tag_line)) continue;
    if (m[1] == "E" || m[1] == "W") errors_and_warnings.push_back(line);
    if (m[1] == "O") overridden.insert(m[2]);
  }
  EXPECT_EQ(errors_and_warnings, std::vector<std::string>{}) << r.output;
  // The override file is in the package and used: the folder in /opt is the
  // one tag, explained.
  EXPECT_EQ(overridden, std::set<std::string>{"dir-or-file-in-opt"}) << r.output;
  EXPECT_TRUE(contains(r.output, "N: One self-contained folder")) << r.output;
}

TEST(DebPackage, DesktopEntryIsValid) {
  const Unpacked unpacked(deb());
  const korvo_test::RunResult r = korvo_test::run_process(
      "/usr/bin/desktop-file-validate", {(unpacked / "usr/share/applications/dovrel.desktop").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(DebPackage, HoldsTheInstallationTheCommandTheDesktopFilesAndDebiansFiles) {
  const Unpacked unpacked(deb());
  const fs::path built = korvo_test::install_dir();
  const fs::path icon = korvo_test::source_dir() / "packaging/icons/dovrel.png";

  // Every file and link of the package, with its mode or its target.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked.root())) {
    const std::string rel = fs::relative(entry.path(), unpacked.root()).string();
    if (entry.is_symlink()) {
      found[rel] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ostringstream mode;
      mode << "file " << std::oct << korvo_test::mode_of(entry.path());
      found[rel] = mode.str();
    } else if (!entry.is_directory()) {
      found[rel] = "something else";
    }
  }

  // Files of the package with the file of the build (or the source tree) whose
  // bytes they must have.
  std::map<std::string, fs::path> copies = {
      {"opt/Dovrel/VERSION", built / "VERSION"},
      {"opt/Dovrel/cacert.pem", built / "cacert.pem"},
      {"opt/Dovrel/packaging/icons/dovrel.png", icon},
      {"usr/share/applications/dovrel.desktop", korvo_test::source_dir() / "packaging/linux/dovrel.desktop"},
      {"usr/share/icons/hicolor/64x64/apps/dovrel.png", icon},
      {"usr/share/pixmaps/dovrel.png", icon},
      {"usr/share/doc/korvo-desktop/copyright", korvo_test::source_dir() / "packaging/linux/copyright"},
      {"usr/share/lintian/overrides/korvo-desktop", korvo_test::source_dir() / "packaging/linux/lintian-overrides"},
  };
  if (fs::exists(built / "BUILD_ENV")) copies["opt/Dovrel/BUILD_ENV"] = built / "BUILD_ENV";
  // The page: the whole bundle of the build.
  for (const auto& entry : fs::recursive_directory_iterator(built / "ui/dist")) {
    if (entry.is_regular_file()) copies["opt/Dovrel/ui/dist/" + fs::relative(entry.path(), built / "ui/dist").string()] = entry.path();
  }

  std::map<std::string, std::string> expected = {
      {"opt/Dovrel/Dovrel", "file 755"},
      {"opt/Dovrel/page-module/dovrel-page.so", "file 644"},  // loaded by the web engine, not run
      {"usr/bin/dovrel", "link to /opt/Dovrel/Dovrel"},
      {"usr/share/man/man1/dovrel.1.gz", "file 644"},
      {"usr/share/doc/korvo-desktop/changelog.gz", "file 644"},
  };
  for (const auto& [rel, from] : copies) expected[rel] = "file 644";
  EXPECT_EQ(found, expected);

  for (const auto& [rel, from] : copies) {
    EXPECT_EQ(korvo_test::read_file(unpacked / rel), korvo_test::read_file(from)) << rel << " differs from " << from;
  }
  EXPECT_EQ(korvo_test::read_file(unpacked / "opt/Dovrel/VERSION"), std::string(KORVO_VERSION) + "\n");

  // The theme folder is named after the icon's real size.
  EXPECT_EQ(png_size(unpacked / "usr/share/icons/hicolor/64x64/apps/dovrel.png"), std::make_pair(64u, 64u));

  // The changelog's latest entry is this version's; the manual page is one.
  const korvo_test::RunResult changelog =
      korvo_test::run_process("/bin/gzip", {"-dc", (unpacked / "usr/share/doc/korvo-desktop/changelog.gz").string()});
  ASSERT_EQ(changelog.status, 0) << changelog.output;
  EXPECT_EQ(lines_of(changelog.output).at(0).rfind("korvo-desktop (" + std::string(KORVO_VERSION) + ") ", 0), 0u)
      << changelog.output;
  const korvo_test::RunResult manual =
      korvo_test::run_process("/bin/gzip", {"-dc", (unpacked / "usr/share/man/man1/dovrel.1.gz").string()});
  ASSERT_EQ(manual.status, 0) << manual.output;
  EXPECT_EQ(manual.output, korvo_test::read_file(korvo_test::source_dir() / "packaging/linux/dovrel.1"));
}

TEST(DebPackage, ProgramIsStrippedAndItsSymbolsAreInTheDbgsymPackage) {
  const Unpacked unpacked(deb());
  // The -dbgsym package beside it.
  const Unpacked symbols(made_file(".ddeb"));
  const fs::path program = unpacked / "opt/Dovrel/Dovrel";

  const korvo_test::RunResult sections = korvo_test::run_process("/usr/bin/readelf", {"-S", "--wide", program.string()});
  ASSERT_EQ(sections.status, 0) << sections.output;
  EXPECT_FALSE(contains(sections.output, " .symtab ")) << sections.output;
  EXPECT_TRUE(contains(sections.output, " .gnu_debuglink ")) << sections.output;

  // The symbols' file is named after the program's build id, as the debuggers
  // look it up, and the program's debug link names it.
  const korvo_test::RunResult notes = korvo_test::run_process("/usr/bin/readelf", {"-n", program.string()});
  std::smatch id;
  ASSERT_TRUE(std::regex_search(notes.output, id, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)"))) << notes.output;
  const fs::path debug_file = symbols / ("usr/lib/debug/.build-id/" + id[1].str() + "/" + id[2].str() + ".debug");
  ASSERT_TRUE(fs::is_regular_file(debug_file)) << debug_file;
  const korvo_test::RunResult link =
      korvo_test::run_process("/usr/bin/readelf", {"--string-dump=.gnu_debuglink", program.string()});
  EXPECT_TRUE(contains(link.output, id[2].str() + ".debug")) << link.output;

  // A crash report can be read: the symbols' file names the program's functions.
  const korvo_test::RunResult table = korvo_test::run_process("/usr/bin/readelf", {"-s", "--wide", debug_file.string()});
  ASSERT_EQ(table.status, 0) << table.output;
  EXPECT_TRUE(std::regex_search(table.output, std::regex(R"( FUNC +GLOBAL +DEFAULT +[0-9]+ main\n)"))) << "no main";
}

TEST(DebPackage, InstalledProgramStartsThroughItsCommandAndShowsThePackagedPage) {
  // A lock and a callback relay of the test's own; the package's folder at
  // /opt/Dovrel, seen by this test and the program alone.
  ASSERT_EQ(korvo_test::enter_private_network(), "");
  const Unpacked unpacked(deb());
  ASSERT_EQ(korvo_test::show_folder_at(unpacked / "opt/Dovrel", "/opt/Dovrel"), "");
  const fs::path installed = "/opt/Dovrel/Dovrel";

  korvo_test::TempHome home;
  // The update check finds no server at once.
  korvo_test::ScopedEnv update_url("DOVREL_UPDATE_URL", "https://127.0.0.1:9");
  // Started as a terminal starts a command given by its path: through the
  // package's link /usr/bin/dovrel (here in the throwaway root).
  korvo_test::ChildProcess program(unpacked / "usr/bin/dovrel", {});

  std::vector<std::string> titles;
  korvo_test::wait_until([&] { return contains(home.diag_log(), "page loaded: "); }, 120s);
  korvo_test::wait_until([&] { return !(titles = korvo_test::shown_window_titles(installed)).empty(); }, 120s);
  ASSERT_EQ(titles.size(), 1u) << home.diag_log();
  EXPECT_EQ(titles[0].rfind("KORVO Desktop " + std::string(KORVO_VERSION), 0), 0u) << titles[0];
  // The page is the installation's, found beside the program the link leads to.
  EXPECT_TRUE(contains(home.diag_log(), "ui bundle: /opt/Dovrel/ui/dist/index.html exists=True")) << home.diag_log();
  EXPECT_TRUE(contains(home.diag_log(), "page loaded: ")) << home.diag_log();

  EXPECT_EQ(korvo_test::close_windows(installed), 1);
  EXPECT_EQ(program.wait_for(60s), std::optional<int>(0)) << home.diag_log();
}

}  // namespace
