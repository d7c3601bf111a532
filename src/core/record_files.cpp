#include "core/record_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/paths.h"

namespace core::record_files {
namespace {

[[noreturn]] void fail(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

std::filesystem::path ensure_data_folder() {
  std::filesystem::path dir = core::paths::data_dir();
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    struct stat st;
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(err, "mkdir");
  }
  return dir;
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "unlink");
}

}  // namespace core::record_files
