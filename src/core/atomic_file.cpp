#include "core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace core::atomic_file {
namespace {

[[noreturn]] void fail(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  void close_or_throw() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, "close");
  }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool committed_ = false;
};

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

void replace(const std::filesystem::path& target, std::string_view content, Access access) {
  const std::filesystem::path temp = temp_path_for(target);

  // O_NOFOLLOW: a link planted at the temporary name is not followed.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        access == Access::kOwnerOnly ? 0600 : 0666);
  if (fd < 0) fail(errno, "open");
  TempFile file(temp, fd);

  mode_t mode = 0;
  bool set_mode = false;
  if (access == Access::kOwnerOnly) {
    mode = 0600;  // also when the temporary file was left over with wider rights
    set_mode = true;
  } else {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      set_mode = true;
    }
  }
  if (set_mode && ::fchmod(file.fd(), mode) != 0) fail(errno, "fchmod");

  write_all(file.fd(), content);
  // Without this the rename may reach the disk before the data does, and a crash
  // would leave an empty file in place of the old one.
  if (::fsync(file.fd()) != 0) fail(errno, "fsync");
  file.close_or_throw();
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "rename");
  file.commit();
}

}  // namespace core::atomic_file
