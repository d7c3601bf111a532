// Stand-in until the application shell's implementation lands: the home
// directory from HOME, else the password database.
#include "core/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace core::paths {

std::filesystem::path data_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) throw std::runtime_error("no home directory");
    home = pw->pw_dir;
  }
  return std::filesystem::path(home) / DIR_NAME;
}

std::filesystem::path diag_log_path() { return data_dir() / "startup.log"; }

}  // namespace core::paths
