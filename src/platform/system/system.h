// The operating-system facts that the dashcam-storage code works from: path
// syntax and file status, folder listings, mounted partitions with their usage,
// environment variables, short-lived child processes, processor statistics and
// the network's byte totals.
//
// The storage rules (which partition is a car drive, when a path is admitted)
// are written once against this interface and branch on `os()` where the
// operating systems differ. `host()` is this machine's back end
// (system_posix.cpp); the test double `RecordedSystem`
// (testing/platform/system/recorded_system.h) answers the same questions from
// recorded facts of another operating system, so that its rules run and are
// tested on this machine too. system_windows.cpp is the Windows back end: drive
// letters are the partitions (device and mount point "X:\\", options "rw" or
// "ro" and the drive's kind: "fixed", "removable", "remote", "cdrom" or
// "ramdisk"), and a drive without a medium is left out.
//
// Thread-safety: every const member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace platform::system {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// Windows' file-attribute flag for reparse points (junctions, mount folders,
// symbolic links); also the value used where the platform names no such flag.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 1024;

struct FileStatus {
  FileType type = FileType::kOther;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  // The file-attribute flags where the platform reports them (Windows); none elsewhere.
  std::optional<std::uint32_t> attributes;
};

// One folder entry with its own type (a final link is not followed).
struct DirEntry {
  std::string name;
  FileType own_type = FileType::kOther;
};

// One entry of an open Folder: its name, its own status (a final link not
// followed) and, for a link, the type of what it leads to.
struct FolderEntry {
  std::string name;
  FileStatus own;
  // For a link: the type of its target with links followed, kOther when it
  // leads nowhere. For anything else: own.type.
  FileType target_type = FileType::kOther;
};

// A folder open for listing, reached without following a link. Its entries are
// read and its sub-folders opened relative to it, never by a path from the
// top again, so a folder above it that is swapped for a link meanwhile cannot
// turn a listing elsewhere, and depth costs nothing per entry.
//
// Thread-safety: one thread at a time per Folder; Folders are independent.
class Folder {
 public:
  virtual ~Folder() = default;
  // The entries ("." and ".." left out) in the order the file system lists
  // them, one status read each (a second one only for a link's target). An
  // entry whose own status cannot be read (it vanished meanwhile) is left out.
  virtual std::error_code entries(std::vector<FolderEntry>& out) const = 0;
  // Opens the sub-folder `name` (its own status a folder, so never a link in
  // its place); null with `error` set when it is not one or cannot be opened.
  // An open Folder may hold one of the system's handles: a walk that keeps the
  // Folders of every level open holds one per level.
  virtual std::unique_ptr<Folder> open(const std::string& name, std::error_code& error) const = 0;
};

// An absolute path split into the part that names the file system's top (the
// anchor: "/" or "C:\") and its components, in order. ".." components are kept.
struct AbsPath {
  std::string anchor;
  std::vector<std::string> parts;
};

// A mounted partition as the system lists it.
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;  // available to ordinary users
};

struct ProcessOutput {
  bool started = false;    // false when the program could not be started
  bool timed_out = false;  // the child was killed after the time-out
  int exit_status = -1;    // exit code; -1 when it did not exit normally
  std::string out;         // everything it wrote to standard output
};

// Cumulative processor time of all processors together, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Bytes sent and received over all network interfaces together (loopback
// included) since the system started; counters of interfaces that come and go
// come and go with them, so a total may shrink between two readings.
struct NetTotals {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

class System {
 public:
  virtual ~System() = default;

  // The operating system whose rules this back end answers by.
  virtual OsFamily os() const = 0;

  // ---- Paths ----
  virtual char separator() const = 0;
  // Whether two path components that differ only in letter case name the same entry.
  virtual bool paths_ignore_case() const = 0;
  // `path` made absolute against the current folder, split into components with
  // empty and "." components dropped; links are not followed, ".." is kept.
  // Throws std::system_error when the current folder cannot be read.
  virtual AbsPath absolute(std::string_view path) const = 0;
  // The path with every link followed and every ".." removed, in the platform's
  // own form; none when it does not exist or cannot be resolved.
  virtual std::optional<std::string> resolve(const std::string& path) const = 0;
  // Status without following a final link.
  virtual std::error_code own_status(const std::string& path, FileStatus& out) const = 0;
  // Status with links followed.
  virtual std::error_code status(const std::string& path, FileStatus& out) const = 0;
  // The entries of a folder in the order the file system lists them ("." and ".." left out).
  virtual std::error_code list_dir(const std::string& path, std::vector<DirEntry>& out) const = 0;
  // Opens the folder at `path` for a walk; `path` must be absolute with every
  // link resolved (as `resolve` answers it). This default walks by path: the
  // open checks nothing (a folder that cannot be listed fails `entries`), and
  // each entry's status and each sub-folder are asked for by their joined
  // paths through the members above: the road of systems without
  // handle-relative calls, and of recorded facts. The POSIX back end opens
  // `path` one component at a time without following links (a link found at
  // any place of it now refuses the open: too_many_symbolic_link_levels) and
  // reads everything below relative to open folder descriptors.
  virtual std::unique_ptr<Folder> open_folder(const std::string& path, std::error_code& error) const;

  // ---- Drives ----
  // Mounted partitions of physical devices, in the system's order. Throws on failure.
  virtual std::vector<Partition> disk_partitions() const = 0;
  // Usage of the file system mounted at `mountpoint`. Throws std::system_error.
  virtual DiskUsage disk_usage(const std::string& mountpoint) const = 0;
  // What names the file system mounted at `mountpoint`: the same text at every
  // place the one file system is mounted (a bind mount, a volume with a second
  // mount point), a different one for every other file system. POSIX: the
  // device number of the mount point as "major:minor"; Windows: the volume's
  // GUID path. Empty when it cannot be told; never fails.
  virtual std::string file_system_id(const std::string& mountpoint) const = 0;
  virtual std::optional<std::string> env(const std::string& name) const = 0;
  // Runs `argv` (no shell), capturing standard output and discarding standard
  // error; a child still running after `timeout` is killed.
  virtual ProcessOutput run(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout) const = 0;

  // ---- Processors ----
  // Throws std::runtime_error when the statistics cannot be read.
  virtual CpuTimes cpu_times() const = 0;
  // Physical cores, or 0 when the system does not tell. A back end may read the
  // topology once per process.
  virtual int physical_cores() const = 0;
  // Logical processors, or 0 when the system does not tell.
  virtual int logical_cpus() const = 0;

  // ---- Network ----
  // Throws std::runtime_error when the statistics cannot be read.
  virtual NetTotals network_totals() const = 0;

  // ---- Helpers built on the above ----
  // The anchor and parts joined with the separator.
  std::string join(const AbsPath& path) const;
  std::string join(const std::string& folder, std::string_view name) const;
  bool same_component(std::string_view a, std::string_view b) const;
};

// This machine's back end.
const System& host();

// Windows path syntax, shared by the Windows back end and the recorded Windows
// facts. The anchor of `path` and the rest after it: "X:\" for a drive path
// (the letter upper-cased), "\\server\share\" for a UNC path, "\" for a path
// rooted on the current drive, "X:" for a drive-relative one, empty for a
// relative one. "\" and "/" both separate.
std::pair<std::string, std::string_view> windows_anchor(std::string_view path);

// Appends the components of `text` to `parts`, "\" and "/" both separating;
// empty and "." components are dropped, ".." is kept.
void split_windows_components(std::string_view text, std::vector<std::string>& parts);

// Distinct (physical package, core) pairs under a sysfs cpu folder such as
// /sys/devices/system/cpu; 0 when none can be read.
int count_physical_cores(const std::string& cpu_dir);

// The totals of Linux's /proc/net/dev text: two heading lines, then one line per
// interface, "<name>:" followed by sixteen counters, the first receive's bytes
// and the ninth send's bytes. Throws std::runtime_error when a line after the
// headings does not have that form or a sum does not fit 64 bits.
NetTotals parse_proc_net_dev(std::string_view text);

// Runs a child process as `System::run` describes, on every back end of this
// machine; an empty `argv` or a program that cannot be started answers
// `started` false.
ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The busy share of all processors together over `interval` (`sys` asked at its
// start and its end), 0 to 100. Throws std::runtime_error when the statistics
// cannot be read.
double cpu_load_percent(const System& sys = host(),
                        std::chrono::milliseconds interval = std::chrono::milliseconds(200));

// Physical cores; else logical processors; else 4.
int cpu_core_count(const System& sys = host());

}  // namespace platform::system
