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

std::string read_regular_file(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK keeps a pipe of that name from blocking the open; it does not
  // change how a regular file reads.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) fail(errno, "open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) fail(errno, "fstat");
  if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file");

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "unlink");
}

}  // namespace core::record_files
