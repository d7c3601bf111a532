// The POSIX back end of platform/file/file.h (Linux: the open file's name comes
// from /proc/self/fd, the umask from /proc/self/status).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

#include "platform/file/file.h"

namespace platform::file {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

mode_t mode_bits(std::filesystem::perms mode) { return static_cast<mode_t>(mode) & 07777; }

// The process's umask, read without changing it: umask() can only be read by
// setting it, which would race with files other threads create meanwhile.
// Kernels before 4.7 do not report it: then the common default 022.
mode_t process_umask() noexcept {
  try {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  } catch (...) {
  }
  return 022;
}

// Writes all of `bytes` to `fd`, repeating after an interruption or a partial write.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The error for an open file that is not a regular one.
std::error_code not_regular(mode_t mode) {
  return std::make_error_code(S_ISDIR(mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
}

// Opens `path` for appending with `access` (O_WRONLY, or O_RDWR to read the
// file too), creating it with `mode`; hands the descriptor to `write` when it
// is a regular file, and closes it. O_NONBLOCK: a pipe without a reader fails
// the open at once instead of holding it until one comes; anything opened that
// is not a regular file is left alone.
template <typename Write>
std::error_code with_appended_file(const std::filesystem::path& path, int access, std::filesystem::perms mode,
                                   Write&& write) noexcept {
  const int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                        mode_bits(mode));
  if (fd < 0) return last_error();
  std::error_code error;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    error = last_error();
  else if (!S_ISREG(st.st_mode))
    error = not_regular(st.st_mode);
  else
    error = write(fd);
  // A close interrupted by a signal has still closed the file on Linux.
  if (::close(fd) != 0 && errno != EINTR && !error) error = last_error();
  return error;
}

// Whether the file open as `fd` is empty or ends with a line feed.
bool ends_a_line(int fd, std::error_code& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    return false;
  }
  if (st.st_size == 0) return true;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_error();
      return false;
    }
    return n == 1 && last == '\n';
  }
}

}  // namespace

InputFile InputFile::open(const std::filesystem::path& path, FinalLink link, OpenError& error) noexcept {
  // O_NONBLOCK keeps a pipe or device of that name from holding the open; it
  // does not change how a regular file reads.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error = {OpenStep::kOpen, last_error()};
    return {};
  }
  InputFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = {OpenStep::kStatus, last_error()};
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = {OpenStep::kType, not_regular(st.st_mode)};
    return {};
  }
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  error = {};
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

std::size_t InputFile::read_at(std::uint64_t offset, void* out, std::size_t count,
                               std::error_code& error) noexcept {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    error = std::make_error_code(std::errc::invalid_argument);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    error = last_error();
    return 0;
  }
}

std::error_code InputFile::read_rest(std::string& out) {
  out.reserve(out.size() + static_cast<std::size_t>(size_));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::error_code InputFile::advise(ReadAhead read_ahead) noexcept {
  int advice = POSIX_FADV_NORMAL;
  if (read_ahead == ReadAhead::kSequential) advice = POSIX_FADV_SEQUENTIAL;
  if (read_ahead == ReadAhead::kWhole) advice = POSIX_FADV_WILLNEED;
  // posix_fadvise answers its error instead of setting errno.
  if (const int rc = ::posix_fadvise(static_cast<int>(handle_), 0, 0, advice); rc != 0)
    return {rc, std::generic_category()};
  return {};
}

bool InputFile::is_at(std::string_view path) const {
  char linked[PATH_MAX + 1];
  const std::string fd_link = "/proc/self/fd/" + std::to_string(handle_);
  const ssize_t n = ::readlink(fd_link.c_str(), linked, PATH_MAX);
  return n < 0 || std::string_view(linked, static_cast<std::size_t>(n)) == path;
}

OutputFile OutputFile::create(const std::filesystem::path& path, FinalLink link, std::filesystem::perms mode,
                              std::error_code& error) noexcept {
  // O_NONBLOCK: a pipe of that name without a reader fails the open at once
  // instead of holding it; it does not change how a regular file is written.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, mode_bits(mode));
  if (fd < 0) {
    error = last_error();
    return {};
  }
  OutputFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_regular(st.st_mode);
    return {};
  }
  error = {};
  return file;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms mode) noexcept {
  std::error_code error;
  OutputFile file = OutputFile::create(path, FinalLink::kFollow, mode, error);
  if (error) return error;
  error = file.write(bytes);
  const std::error_code closed = file.close();
  return error ? error : closed;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

std::error_code OutputFile::write(std::string_view bytes) noexcept {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  return write_all(static_cast<int>(handle_), bytes);
}

std::error_code OutputFile::close() noexcept {
  if (!is_open()) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // A close interrupted by a signal has still closed the file on Linux.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::error_code append_once(const std::filesystem::path& path, std::string_view bytes,
                            std::filesystem::perms mode) noexcept {
  return with_appended_file(path, O_WRONLY, mode, [&](int fd) { return write_all(fd, bytes); });
}

std::error_code append_line(const std::filesystem::path& path, std::string_view line,
                            std::string_view line_end, std::filesystem::perms mode) noexcept {
  const std::error_code error = with_appended_file(path, O_RDWR, mode, [&](int fd) -> std::error_code {
    // Held until the close.
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return last_error();
    std::error_code error;
    if (ends_a_line(fd, error)) return write_all(fd, line);
    if (error) return error;
    try {
      std::string whole;
      whole.reserve(line_end.size() + line.size());
      whole.append(line_end).append(line);
      return write_all(fd, whole);
    } catch (...) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  });
  // A file its owner may write but not read still takes the line, unchecked.
  if (error == std::errc::permission_denied) return append_once(path, line, mode);
  return error;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens the temporary file at `temp` for writing (creating it) and takes its
// advisory lock. A writer that waited for the lock finds the file it opened
// renamed or removed by the writer before it; it then opens the name again.
// Answers the descriptor, or -1 with `error` set.
int open_locked_temporary(const std::string& temp, std::error_code& error) {
  for (;;) {
    // O_NOFOLLOW: a link in the temporary file's place is never written through;
    // O_NONBLOCK: nor is a pipe waited on.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      error = last_error();
      return -1;
    }
    struct stat opened {};
    struct stat named {};
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0 || ::fstat(fd, &opened) != 0) {
      error = last_error();
      ::close(fd);
      return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
      error = not_regular(opened.st_mode);
      ::close(fd);
      return -1;
    }
    if (::lstat(temp.c_str(), &named) == 0 && same_file(opened, named)) return fd;
    ::close(fd);
  }
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_filename("." + path.filename().string() + ".tmp");
  return temp;
}

ReplaceError replace_file(const std::filesystem::path& path, std::string_view bytes,
                          std::filesystem::perms mode) noexcept {
  std::string temp;
  try {
    temp = temporary_path(path).string();
  } catch (...) {
    return {ReplaceStep::kCreateTemporary, std::make_error_code(std::errc::not_enough_memory)};
  }
  std::error_code error;
  const int fd = open_locked_temporary(temp, error);
  if (fd < 0) return {ReplaceStep::kCreateTemporary, error};
  // What a writer killed part-way left in the file goes first.
  if (::ftruncate(fd, 0) != 0) error = last_error();
  if (!error && ::fchmod(fd, mode_bits(mode) & ~process_umask()) != 0) error = last_error();
  if (!error) error = write_all(fd, bytes);
  if (!error && ::fsync(fd) != 0) error = last_error();
  // Renamed or removed while the lock is held, so that no other writer has the
  // name open and locked in between.
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  if (error) ::unlink(temp.c_str());
  if (::close(fd) != 0 && !error && errno != EINTR) error = last_error();
  return {ReplaceStep::kReplace, error};
}

std::error_code evict_from_page_cache(const std::filesystem::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  std::error_code error;
  if (::fdatasync(fd) != 0) error = last_error();
  // posix_fadvise answers its error instead of setting errno.
  if (!error) {
    if (const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0) error = {rc, std::generic_category()};
  }
  ::close(fd);
  return error;
}

std::error_code remove_file(const std::filesystem::path& path) noexcept {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

bool writable(const std::filesystem::path& path) noexcept {
  return ::access(path.c_str(), W_OK) == 0;
}

std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return last_error();
}

std::filesystem::path make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp picks a name that does not exist yet and creates it 0700 in one step.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    throw std::filesystem::filesystem_error("cannot create a folder in", parent,
                                            std::error_code(err, std::generic_category()));
  }
  return pattern;
}

}  // namespace platform::file
