// Shows, sets or increments the version in the project file before a build is
// packaged. The build reads the same line, so the next build carries the change.
//
//   stamp_version [--file <project file>] show
//   stamp_version [--file <project file>] set <version>
//   stamp_version [--file <project file>] bump      (last component plus one)
//
// Without --file, the project file in the working directory is used. Prints the
// version in force afterwards; exits 1 with a message on any failure.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/version.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: stamp_version [--file <project file>] show | set <version> | bump\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> file;
  if (args.size() >= 2 && args[0] == "--file") {
    file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  try {
    if (args.size() == 1 && args[0] == "show") {
      std::printf("%s\n", version::read(file).c_str());
    } else if (args.size() == 2 && args[0] == "set") {
      version::write(args[1], file);
      std::printf("%s\n", version::read(file).c_str());
    } else if (args.size() == 1 && args[0] == "bump") {
      const std::string next = version::bump_patch(version::read(file));
      version::write(next, file);
      std::printf("%s\n", next.c_str());
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stamp_version: %s\n", e.what());
    return 1;
  }
  return 0;
}
