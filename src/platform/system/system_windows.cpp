// The Windows back end of platform::system: paths and file status through the
// W calls, drive letters with their kinds (GetLogicalDriveStringsW,
// GetDriveTypeW, GetVolumeInformationW), usage (GetDiskFreeSpaceExW), processor
// time (GetSystemTimes) and cores (GetLogicalProcessorInformation), network
// byte totals (GetIfTable2) and child processes with captured output.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/process/process.h"
#include "platform/system/system.h"
#include "platform/windows/wide.h"

namespace platform::system {
namespace {

using windows::error_from;
using windows::last_error;
using windows::narrow;
using windows::widen;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint64_t join64(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

std::uint64_t ticks(const FILETIME& t) { return join64(t.dwHighDateTime, t.dwLowDateTime); }

// A file time (100 ns steps since 1601) as nanoseconds since 1970.
std::int64_t unix_ns(const FILETIME& t) {
  constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000LL;  // 1601 to 1970 in 100 ns steps
  return (static_cast<std::int64_t>(ticks(t)) - EPOCH_DIFFERENCE) * 100;
}

// The type of an entry from its own attributes and, for a reparse point, its tag:
// only a symbolic link is a link; a junction or mount folder is the folder it
// is, which its reparse-point attribute still marks.
FileType own_type_of(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag == IO_REPARSE_TAG_SYMLINK)
    return FileType::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::kOther;
  return FileType::kRegular;
}

// The reparse tag of the entry at `path` itself (0 when it is none or cannot be read).
DWORD reparse_tag_of(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(h);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
}

// Drops the "\\?\" prefix that GetFinalPathNameByHandleW answers with ("\\?\UNC\"
// becomes "\\").
std::wstring without_long_prefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The drive kinds as the options text names them; the drive rules look for
// "cdrom", "remote" and "ramdisk".
const char* kind_word(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE:
      return "removable";
    case DRIVE_FIXED:
      return "fixed";
    case DRIVE_REMOTE:
      return "remote";
    case DRIVE_CDROM:
      return "cdrom";
    case DRIVE_RAMDISK:
      return "ramdisk";
    default:
      return nullptr;
  }
}

class WindowsSystem final : public System {
 public:
  OsFamily os() const override { return OsFamily::kWindows; }
  char separator() const override { return '\\'; }
  bool paths_ignore_case() const override { return true; }

  AbsPath absolute(std::string_view path) const override {
    const std::optional<std::wstring> wide = widen(path.empty() ? "." : path);
    if (!wide) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "path is not UTF-8");
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      const DWORD n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
      if (n == 0) throw std::system_error(last_error(), "GetFullPathNameW");
      if (n < buf.size()) {
        const std::string full = narrow(std::wstring_view(buf.data(), n));
        auto [anchor, rest] = windows_anchor(full);
        AbsPath out{anchor, {}};
        split_windows_components(rest, out.parts);
        return out;
      }
      buf.resize(n);
    }
  }

  std::optional<std::string> resolve(const std::string& path) const override {
    const std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::nullopt;
    const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buf(MAX_PATH);
    std::optional<std::string> out;
    for (;;) {
      const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) break;
      if (n < buf.size()) {
        out = narrow(without_long_prefix(std::wstring(buf.data(), n)));
        break;
      }
      buf.resize(n + 1);
    }
    ::CloseHandle(h);
    return out;
  }

  std::error_code own_status(const std::string& path, FileStatus& out) const override {
    const std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::make_error_code(std::errc::invalid_argument);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return last_error();
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? reparse_tag_of(*wide) : 0;
    out.type = own_type_of(data.dwFileAttributes, tag);
    out.size = join64(data.nFileSizeHigh, data.nFileSizeLow);
    out.mtime_ns = unix_ns(data.ftLastWriteTime);
    out.attributes = data.dwFileAttributes;
    return {};
  }

  std::error_code status(const std::string& path, FileStatus& out) const override {
    const std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::make_error_code(std::errc::invalid_argument);
    // Opening follows every link; the handle's information is the target's.
    const HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    const std::error_code error = ok ? std::error_code() : last_error();
    ::CloseHandle(h);
    if (!ok) return error;
    out.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::kDirectory : FileType::kRegular;
    out.size = join64(info.nFileSizeHigh, info.nFileSizeLow);
    out.mtime_ns = unix_ns(info.ftLastWriteTime);
    out.attributes = info.dwFileAttributes;
    return {};
  }

  std::error_code list_dir(const std::string& path, std::vector<DirEntry>& out) const override {
    const std::optional<std::wstring> wide = widen(path);
    if (!wide || wide->empty()) return std::make_error_code(std::errc::invalid_argument);
    std::wstring pattern = *wide;
    if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return {};  // an empty root lists nothing, not even "."
      // A file named as a folder: Windows answers "not found" or "invalid name".
      if (code == ERROR_DIRECTORY || code == ERROR_INVALID_NAME) {
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
          return std::make_error_code(std::errc::not_a_directory);
      }
      return error_from(code);
    }
    std::error_code error;
    do {
      const std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      const DWORD tag = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? found.dwReserved0 : 0;
      out.push_back({narrow(name), own_type_of(found.dwFileAttributes, tag)});
    } while (::FindNextFileW(h, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) error = last_error();
    ::FindClose(h);
    return error;
  }

  std::vector<Partition> disk_partitions() const override {
    std::vector<wchar_t> buf(256);
    for (;;) {
      const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0) throw std::system_error(last_error(), "GetLogicalDriveStringsW");
      if (n < buf.size()) break;
      buf.resize(n + 1);
    }
    // Reading an empty card reader or optical drive must not bring up the
    // system's "insert a disk" box (for this thread only: other threads keep
    // their own mode).
    DWORD old_mode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
    std::vector<Partition> out;
    for (const wchar_t* root = buf.data(); *root != L'\0'; root += std::wcslen(root) + 1) {
      const char* kind = kind_word(::GetDriveTypeW(root));
      if (kind == nullptr) continue;  // unknown, or no volume mounted at the letter
      wchar_t fstype[MAX_PATH + 1] = {};
      DWORD flags = 0;
      // A drive without a medium has no volume to read: it is no partition.
      if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, fstype, MAX_PATH + 1)) continue;
      Partition p;
      p.device = narrow(root);
      p.mountpoint = p.device;
      p.fstype = narrow(fstype);
      p.opts = std::string((flags & FILE_READ_ONLY_VOLUME) != 0 ? "ro" : "rw") + "," + kind;
      out.push_back(std::move(p));
    }
    ::SetThreadErrorMode(old_mode, nullptr);
    return out;
  }

  DiskUsage disk_usage(const std::string& mountpoint) const override {
    const std::optional<std::wstring> wide = widen(mountpoint);
    if (!wide) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "disk usage");
    ULARGE_INTEGER available{}, total{}, total_free{};
    if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, &total, &total_free))
      throw std::system_error(last_error(), "GetDiskFreeSpaceExW " + mountpoint);
    DiskUsage usage;
    usage.total = total.QuadPart;
    usage.used = total.QuadPart >= total_free.QuadPart ? total.QuadPart - total_free.QuadPart : 0;
    usage.free = available.QuadPart;
    return usage;
  }

  std::string file_system_id(const std::string& mountpoint) const override {
    std::optional<std::wstring> wide = widen(mountpoint);
    if (!wide || wide->empty()) return {};
    if (wide->back() != L'\\') *wide += L'\\';
    wchar_t volume[64] = {};  // "\\?\Volume{GUID}\" is 49 characters
    if (!::GetVolumeNameForVolumeMountPointW(wide->c_str(), volume, 64)) return {};
    return narrow(volume);
  }

  std::optional<std::string> env(const std::string& name) const override { return process::env(name); }

  ProcessOutput run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const override {
    return run_process(argv, timeout);
  }

  CpuTimes cpu_times() const override {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user))
      throw std::runtime_error("GetSystemTimes failed: " + last_error().message());
    // Kernel time includes the idle time.
    CpuTimes times;
    times.total = ticks(kernel) + ticks(user);
    times.busy = times.total - std::min(times.total, ticks(idle));
    return times;
  }

  int physical_cores() const override {
    static const int cores = count_processors().first;
    return cores;
  }

  int logical_cpus() const override {
    static const int logical = count_processors().second;
    return logical;
  }

  NetTotals network_totals() const override {
    MIB_IF_TABLE2* table = nullptr;
    const DWORD rc = ::GetIfTable2(&table);
    if (rc != NO_ERROR) throw std::runtime_error("GetIfTable2 failed with Windows error " + std::to_string(rc));
    NetTotals totals;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      totals.bytes_received += table->Table[i].InOctets;
      totals.bytes_sent += table->Table[i].OutOctets;
    }
    ::FreeMibTable(table);
    return totals;
  }

 private:
  // (physical cores, logical processors) from the processor records; (0, 0) when
  // the system does not tell.
  static std::pair<int, int> count_processors() {
    DWORD size = 0;
    ::GetLogicalProcessorInformation(nullptr, &size);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {0, 0};
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    size = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!::GetLogicalProcessorInformation(records.data(), &size)) return {0, 0};
    records.resize(size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    int cores = 0;
    int logical = 0;
    for (const auto& r : records) {
      if (r.Relationship != RelationProcessorCore) continue;
      ++cores;
      // One bit per logical processor of the core (two with hyper-threading).
      for (ULONG_PTR mask = r.ProcessorMask; mask != 0; mask &= mask - 1) ++logical;
    }
    return {cores, logical};
  }
};

}  // namespace

const System& host() {
  static const WindowsSystem system;
  return system;
}

}  // namespace platform::system
