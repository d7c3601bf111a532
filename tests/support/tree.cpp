#include "support/tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <stdexcept>

namespace korvo_test {

void write_file(const std::filesystem::path& file) { write_file(file, "x"); }

void set_mtime(const std::filesystem::path& file, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(seconds));
  times[0].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + file.string());
}

}  // namespace korvo_test
