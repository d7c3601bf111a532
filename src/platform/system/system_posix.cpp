// The POSIX back end of platform::system (Linux here; the partition and
// processor statistics read Linux's /proc and /sys).
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>  // major(), minor(); <sys/types.h> has them elsewhere
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/system/system.h"
#include "base/ascii.h"

namespace platform::system {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

void fill(const struct stat& st, FileStatus& out) {
  out.type = type_of(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.attributes.reset();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// File-system types backed by a device ("nodev" types are memory or pseudo ones).
std::set<std::string> device_file_systems() {
  std::ifstream in("/proc/filesystems");
  if (!in) throw std::system_error(errno, std::generic_category(), "/proc/filesystems");
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("nodev", 0) == 0) continue;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    out.insert(line.substr(start));
  }
  out.insert("zfs");
  return out;
}

// A folder open as a descriptor; entries and sub-folders are read relative to it.
class DescriptorFolder final : public Folder {
 public:
  explicit DescriptorFolder(int fd) : fd_(fd) {}
  ~DescriptorFolder() override { ::close(fd_); }
  DescriptorFolder(const DescriptorFolder&) = delete;
  DescriptorFolder& operator=(const DescriptorFolder&) = delete;

  std::error_code entries(std::vector<FolderEntry>& out) const override {
    out.clear();
    // The stream reads through its own descriptor, which closedir closes.
    const int listing = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return last_error();
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      const std::error_code error = last_error();
      ::close(listing);
      return error;
    }
    std::unique_ptr<DIR, DirCloser> closer(dir);
    ::rewinddir(dir);  // a duplicate shares the position of an earlier listing
    for (;;) {
      errno = 0;
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return last_error();
        return {};
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      FolderEntry entry;
      entry.name = name;
      fill(st, entry.own);
      entry.target_type = entry.own.type;
      if (S_ISLNK(st.st_mode))
        entry.target_type = ::fstatat(fd_, e->d_name, &st, 0) == 0 ? type_of(st.st_mode) : FileType::kOther;
      out.push_back(std::move(entry));
    }
  }

  std::unique_ptr<Folder> open(const std::string& name, std::error_code& error) const override {
    return open_below(fd_, name.c_str(), error);
  }

  // Opens folder `name` below the folder open as `at` without following a link
  // in its place; O_DIRECTORY refuses anything else without waiting on it.
  static std::unique_ptr<Folder> open_below(int at, const char* name, std::error_code& error) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = open_error(at, name);
      return nullptr;
    }
    error = {};
    return std::make_unique<DescriptorFolder>(fd);
  }

  // The error of a failed open of folder `name` below `at` (errno still the
  // open's): a link in the place is refused with ELOOP, or with ENOTDIR where
  // O_DIRECTORY is checked first; it is always told as ELOOP.
  static std::error_code open_error(int at, const char* name) {
    const std::error_code error = last_error();
    struct stat st;
    if (error == std::errc::not_a_directory && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return error;
  }

 private:
  int fd_;
};

class PosixSystem final : public System {
 public:
  OsFamily os() const override { return current_os(); }

  char separator() const override { return '/'; }
  bool paths_ignore_case() const override { return false; }

  AbsPath absolute(std::string_view path) const override {
    AbsPath out;
    out.anchor = "/";
    if (path.empty() || path.front() != '/') {
      std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
      if (!cwd) throw std::system_error(errno, std::generic_category(), "getcwd");
      append_parts(cwd.get(), out.parts);
    }
    append_parts(path, out.parts);
    return out;
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
  }

  std::error_code own_status(const std::string& path, FileStatus& out) const override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    fill(st, out);
    return {};
  }

  std::error_code status(const std::string& path, FileStatus& out) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    fill(st, out);
    return {};
  }

  std::error_code list_dir(const std::string& path, std::vector<DirEntry>& out) const override {
    out.clear();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_error();
    std::unique_ptr<DIR, DirCloser> closer(dir);
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return last_error();
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = std::move(name);
      switch (e->d_type) {
        case DT_REG: entry.own_type = FileType::kRegular; break;
        case DT_DIR: entry.own_type = FileType::kDirectory; break;
        case DT_LNK: entry.own_type = FileType::kSymlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          entry.own_type = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                               ? type_of(st.st_mode)
                               : FileType::kOther;
          break;
        }
        default: entry.own_type = FileType::kOther; break;
      }
      out.push_back(std::move(entry));
    }
    return {};
  }

  std::unique_ptr<Folder> open_folder(const std::string& path, std::error_code& error) const override {
    error = {};
    std::vector<std::string> parts;
    append_parts(path, parts);
    if (path.empty() || path.front() != '/' || std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      error = std::make_error_code(std::errc::invalid_argument);
      return nullptr;
    }
    if (parts.empty()) return DescriptorFolder::open_below(AT_FDCWD, "/", error);
    // From the file system's top, one component at a time: no link anywhere
    // on the way is followed, whatever was swapped in since `path` was
    // resolved. The folders above are passed through as O_PATH descriptors,
    // which need only the right to pass (as a path would), not to read.
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; at >= 0 && i + 1 < parts.size(); ++i) {
      const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) error = DescriptorFolder::open_error(at, parts[i].c_str());
      ::close(at);
      at = next;
    }
    if (at < 0) {
      if (!error) error = last_error();
      return nullptr;
    }
    auto folder = DescriptorFolder::open_below(at, parts.back().c_str(), error);
    ::close(at);
    return folder;
  }

  std::vector<Partition> disk_partitions() const override {
    const std::set<std::string> device_types = device_file_systems();
    FILE* f = ::setmntent("/proc/self/mounts", "r");
    if (f == nullptr) throw std::system_error(errno, std::generic_category(), "/proc/self/mounts");
    std::unique_ptr<FILE, decltype(&::endmntent)> closer(f, &::endmntent);
    std::vector<Partition> out;
    struct mntent entry;
    char buf[4096];
    while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
      if (device_types.count(entry.mnt_type) == 0) continue;
      std::string device = entry.mnt_fsname;
      if (device == "none") device.clear();
      out.push_back({device, entry.mnt_dir, entry.mnt_type, entry.mnt_opts});
    }
    return out;
  }

  DiskUsage disk_usage(const std::string& mountpoint) const override {
    struct statvfs st;
    if (::statvfs(mountpoint.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), mountpoint);
    DiskUsage u;
    u.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    u.free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    u.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
    return u;
  }

  std::string file_system_id(const std::string& mountpoint) const override {
    // Every mount of one file system answers the same device number, bind
    // mounts included; distinct file systems (btrfs subvolumes too) differ even
    // where /proc lists the same device for them.
    struct stat st;
    if (::stat(mountpoint.c_str(), &st) != 0) return {};
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }

  std::optional<std::string> env(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  ProcessOutput run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout) const override {
    return run_process(argv, timeout);
  }

  CpuTimes cpu_times() const override {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") throw std::runtime_error("cannot read /proc/stat");
    // user nice system idle iowait irq softirq steal; guest time is inside user.
    std::uint64_t v[8] = {};
    for (auto& x : v) {
      if (!(in >> x)) throw std::runtime_error("cannot read /proc/stat");
    }
    CpuTimes t;
    for (auto x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    return t;
  }

  // Read once per process: the topology takes two small files per processor
  // (about a quarter of a millisecond on eight), and the page asks for the count
  // before every batch of uploads. Processors brought online later are not counted.
  int physical_cores() const override {
    static const int cores = count_physical_cores("/sys/devices/system/cpu");
    return cores;
  }

  int logical_cpus() const override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 && n < INT_MAX ? static_cast<int>(n) : 0;
  }

  NetTotals network_totals() const override {
    std::ifstream in("/proc/net/dev", std::ios::binary);
    std::ostringstream text;
    if (!(text << in.rdbuf())) throw std::runtime_error("cannot read /proc/net/dev");
    return parse_proc_net_dev(text.str());
  }

 private:
  static void append_parts(std::string_view path, std::vector<std::string>& parts) {
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string_view part = path.substr(i, j - i);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      i = j + 1;
    }
  }
};

}  // namespace

namespace {
struct SysDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

int count_physical_cores(const std::string& cpu_dir) {
  std::set<std::pair<std::string, std::string>> cores;
  DIR* dir = ::opendir(cpu_dir.c_str());
  if (dir == nullptr) return 0;
  std::unique_ptr<DIR, SysDirCloser> closer(dir);
  auto read_text = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    std::string s;
    if (!(in >> s)) return std::nullopt;
    return s;
  };
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::string topo = cpu_dir + "/" + name + "/topology/";
    auto package = read_text(topo + "physical_package_id");
    auto core = read_text(topo + "core_id");
    if (package && core) cores.emplace(*package, *core);
  }
  return static_cast<int>(cores.size());
}

NetTotals parse_proc_net_dev(std::string_view text) {
  constexpr int COUNTERS = 16;
  constexpr int RECEIVED_BYTES = 0;
  constexpr int SENT_BYTES = 8;
  NetTotals totals;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (++line_no <= 2 || line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("/proc/net/dev: no interface name on a line");
    const char* p = line.data() + colon + 1;
    const char* const stop = line.data() + line.size();
    std::uint64_t counters[COUNTERS];
    for (std::uint64_t& counter : counters) {
      while (p < stop && (*p == ' ' || *p == '\t')) ++p;
      const auto [next, ec] = std::from_chars(p, stop, counter);
      if (ec != std::errc()) throw std::runtime_error("/proc/net/dev: a counter is not a number");
      p = next;
    }
    while (p < stop && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
    if (p != stop) throw std::runtime_error("/proc/net/dev: more counters than expected on a line");
    if (__builtin_add_overflow(totals.bytes_received, counters[RECEIVED_BYTES], &totals.bytes_received) ||
        __builtin_add_overflow(totals.bytes_sent, counters[SENT_BYTES], &totals.bytes_sent))
      throw std::runtime_error("/proc/net/dev: the byte totals do not fit 64 bits");
  }
  if (line_no < 2) throw std::runtime_error("/proc/net/dev: no heading lines");
  return totals;
}

const System& host() {
  static const PosixSystem instance;
  return instance;
}

}  // namespace platform::system
