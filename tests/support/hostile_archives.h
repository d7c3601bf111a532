// Update archives that must never be installed: each holds a whole, good build
// with one hostile change (a member of a kind the program never installs, a
// member or link that leaves its folder, a build without its program), made
// with GNU tar as an attacker would make it.
//
//   auto archives = korvo_test::hostile_archives(build / "Dovrel", dir / "archives");
//   for (const auto& a : archives) { ...apply a.path...; expect a.cause in the log; }
//   for (const auto& p : korvo_test::hostile_targets(dir / "archives", parent)) EXPECT_FALSE(exists(p));
//
// Must run as root (device nodes). Thread-safety: none; one test at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvo_test {

struct HostileArchive {
  std::string what;              // the case, also the archive's name before ".tar.gz"
  std::filesystem::path path;    // the archive
  std::string cause;             // the refusal's message, which names the archive and the member
};

// The archives, written into `out` (created), for the installation folder
// `build`, whose name is the archive's top folder. Scratch files go into `out`
// and are removed again: hostile_targets lists where members would land if
// they escaped.
std::vector<HostileArchive> hostile_archives(const std::filesystem::path& build, const std::filesystem::path& out);

// Where the archives' escaping members would land, for archives made into
// `out` and applied to an installation in `install_parent`; none of them may
// exist after an archive was applied.
std::vector<std::filesystem::path> hostile_targets(const std::filesystem::path& out,
                                                   const std::filesystem::path& install_parent);

}  // namespace korvo_test
