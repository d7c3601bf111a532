#include "core/storage/drives.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/numtext.h"
#include "core/shell/text.h"
#include "base/utf8.h"
#include "platform/local_time/local_time.h"

namespace core::storage::drives {

using platform::system::AbsPath;
using platform::system::DirEntry;
using platform::system::FileStatus;
using platform::system::FileType;
using platform::system::FolderEntry;
using platform::OsFamily;

namespace internal {

std::string_view extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string fold_case(std::string_view name) { return core::text::lower_case(name); }

double round_to(double value, int digits) { return core::numtext::round_decimals(value, digits); }

std::string local_time_text(std::int64_t mtime_ns, const char* format) {
  std::int64_t secs = mtime_ns / 1000000000;
  if (mtime_ns % 1000000000 < 0) --secs;  // floor for times before the epoch
  std::time_t t = static_cast<std::time_t>(secs);
  const std::optional<std::tm> tm = platform::local_time::of(t);
  if (!tm) return {};
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &*tm);
  return std::string(buf, n);
}

}  // namespace internal

// Number texts never follow the process's locale (the GUI toolkit sets it from
// the user's environment, where the decimal point may be a comma).
std::string fmt_size(std::uint64_t size) {
  static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(size);
  for (const char* unit : UNITS) {
    if (value < 1024) return core::numtext::printf_f(value, 1) + " " + unit;
    value /= 1024;
  }
  return core::numtext::printf_f(value, 1) + " PB";
}

namespace {

// Whether `inner` is `outer` or lies below it, component by component.
bool contains(const System& sys, const AbsPath& outer, const AbsPath& inner) {
  if (!sys.same_component(outer.anchor, inner.anchor)) return false;
  if (inner.parts.size() < outer.parts.size()) return false;
  for (std::size_t i = 0; i < outer.parts.size(); ++i)
    if (!sys.same_component(outer.parts[i], inner.parts[i])) return false;
  return true;
}

// `path` made absolute, or none when that needs the current folder and the
// current folder is gone (deleted while the program runs) or cannot be read:
// such a path names nothing that can be checked, so it is refused, never an
// error that would fail a listing.
std::optional<AbsPath> absolute_or_none(const System& sys, std::string_view path) {
  try {
    return sys.absolute(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

namespace internal {

bool is_link_like(const FileStatus& own) {
  if (own.type == FileType::kSymlink) return true;
  return own.attributes && (*own.attributes & platform::system::REPARSE_POINT_ATTRIBUTE) != 0;
}

}  // namespace internal

bool _is_link_like(const std::string& path, const System& sys) {
  FileStatus st;
  if (sys.own_status(path, st)) return true;
  return internal::is_link_like(st);
}

std::optional<std::string> safe_external_path(std::string_view path, const Roots& roots,
                                              Require require, const System& sys) {
  // A NUL would cut the path short at the system's interface: a different path.
  if (path.find('\0') != std::string_view::npos)
    throw std::invalid_argument("a path holds a NUL character");
  for (const std::string& root : roots)
    if (root.find('\0') != std::string::npos) throw std::invalid_argument("a root holds a NUL character");
  const std::optional<AbsPath> candidate = absolute_or_none(sys, path);
  if (!candidate) return std::nullopt;
  const std::optional<std::string> resolved = sys.resolve(sys.join(*candidate));
  if (!resolved) return std::nullopt;
  const AbsPath resolved_parts = sys.absolute(*resolved);

  for (const std::string& root : roots) {
    const std::optional<AbsPath> lexical_root = absolute_or_none(sys, root);
    if (!lexical_root) continue;
    const std::optional<std::string> resolved_root = sys.resolve(sys.join(*lexical_root));
    if (!resolved_root) continue;
    if (!contains(sys, sys.absolute(*resolved_root), resolved_parts)) continue;
    if (!contains(sys, *lexical_root, *candidate)) continue;

    // No link below the mount point; the mount point itself may be one.
    AbsPath walk = *lexical_root;
    bool linked = false;
    for (std::size_t i = lexical_root->parts.size(); i < candidate->parts.size(); ++i) {
      walk.parts.push_back(candidate->parts[i]);
      if (_is_link_like(sys.join(walk), sys)) {
        linked = true;
        break;
      }
    }
    if (linked) continue;

    if (require == Require::kRegularFile) {
      FileStatus st;
      if (sys.status(*resolved, st) || st.type != FileType::kRegular) continue;
    }
    return resolved;
  }
  return std::nullopt;
}

Json _file_item(const std::string& name, const std::string& path, const FileStatus& stat,
                bool is_dir) {
  std::string type;
  if (is_dir) {
    type = "Folder";
  } else {
    const std::string_view ext = internal::extension(name);
    type = ext.empty() ? "File" : core::text::upper_case(ext.substr(1)) + " File";
  }
  const std::uint64_t size = is_dir ? 0 : stat.size;
  Json item;
  item["name"] = name;
  item["path"] = path;
  item["is_dir"] = is_dir;
  item["size"] = is_dir ? std::string() : fmt_size(size);
  item["size_bytes"] = size;
  item["type"] = type;
  item["modified"] = internal::local_time_text(stat.mtime_ns, "%Y-%m-%d  %H:%M");
  return item;
}

Json list_files(std::string_view path, const Roots& roots, const System& sys) {
  Json items = Json::array();
  const auto folder = safe_external_path(path, roots, Require::kAnything, sys);
  if (!folder) return items;
  // Read through the folder as opened: a folder on the way swapped for a link
  // since the check is refused, never listed.
  std::error_code error;
  const auto opened = sys.open_folder(*folder, error);
  std::vector<FolderEntry> entries;
  if (!opened || opened->entries(entries)) return items;

  struct Keyed {
    bool is_file;
    std::string key;
    const FolderEntry* entry;
  };
  std::vector<Keyed> order;
  order.reserve(entries.size());
  for (const auto& e : entries)
    order.push_back({e.own.type != FileType::kDirectory, internal::fold_case(e.name), &e});
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.key < b.key;
  });

  for (const auto& k : order) {
    const FolderEntry& e = *k.entry;
    if (e.name.empty() || e.name.front() == '.') continue;
    if (internal::is_link_like(e.own)) continue;
    items.push_back(_file_item(e.name, sys.join(*folder, e.name), e.own, e.own.type == FileType::kDirectory));
  }
  return items;
}

namespace internal {

namespace {

// Returns true when the visitor ended the walk. The folder's handle is let go
// before its last sub-folder is entered, so a chain of nested folders holds
// one handle at a time, however deep.
bool walk_from(std::unique_ptr<platform::system::Folder> folder, const std::string& path, const WalkVisitor& visit,
               const System& sys) {
  std::vector<FolderEntry> entries;
  if (folder->entries(entries)) return false;
  std::vector<FolderEntry> dirs;
  std::vector<FolderEntry> files;
  for (auto& e : entries) (e.target_type == FileType::kDirectory ? dirs : files).push_back(std::move(e));
  entries = {};
  if (visit(path, dirs, files)) return true;
  files = {};
  std::vector<std::string> enter;
  for (auto& d : dirs)
    if (d.own.type == FileType::kDirectory) enter.push_back(std::move(d.name));
  dirs = {};
  for (std::size_t i = 0; i < enter.size(); ++i) {
    std::error_code error;
    auto child = folder->open(enter[i], error);
    if (i + 1 == enter.size()) folder.reset();
    if (!child) continue;
    if (walk_from(std::move(child), sys.join(path, enter[i]), visit, sys)) return true;
  }
  return false;
}

}  // namespace

void walk(const std::string& top, const WalkVisitor& visit, const System& sys) {
  std::error_code error;
  if (auto folder = sys.open_folder(top, error)) walk_from(std::move(folder), top, visit, sys);
}

AdmittedBelow::AdmittedBelow(const Roots& roots, const System& sys) : sys_(sys) {
  for (const std::string& root : roots) {
    const std::optional<AbsPath> lexical = absolute_or_none(sys, root);
    if (!lexical) continue;
    const std::optional<std::string> resolved = sys.resolve(sys.join(*lexical));
    if (!resolved) continue;
    roots_.push_back({*lexical, sys.absolute(*resolved)});
  }
}

bool AdmittedBelow::admits(const std::string& path, const FileStatus& own, Require require) const {
  if (is_link_like(own)) return false;
  if (require == Require::kRegularFile && own.type != FileType::kRegular) return false;
  const AbsPath parts = sys_.absolute(path);
  for (const auto& [lexical, resolved] : roots_)
    if (contains(sys_, resolved, parts) && contains(sys_, lexical, parts)) return true;
  return false;
}

}  // namespace internal

Json list_all_files(std::string_view path, const Roots& roots, const System& sys) {
  Json items = Json::array();
  const auto top = safe_external_path(path, roots, Require::kAnything, sys);
  if (!top) return items;
  const internal::AdmittedBelow admitted(roots, sys);
  auto by_name = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };
  internal::walk(
      *top,
      [&](const std::string& folder, std::vector<FolderEntry>& dirs, std::vector<FolderEntry>& files) {
        std::vector<FolderEntry> kept;
        for (auto& d : dirs) {
          if (d.name.front() == '.') continue;
          if (admitted.admits(sys.join(folder, d.name), d.own, Require::kAnything)) kept.push_back(std::move(d));
        }
        std::sort(kept.begin(), kept.end(), by_name);
        dirs = std::move(kept);
        std::sort(files.begin(), files.end(), by_name);
        for (const auto& f : files) {
          if (f.name.front() == '.') continue;
          std::string full = sys.join(folder, f.name);
          if (!admitted.admits(full, f.own, Require::kRegularFile)) continue;
          items.push_back(_file_item(f.name, full, f.own, false));
        }
        return false;
      },
      sys);
  return items;
}

bool _is_external_mac(const std::string& device, const System& sys) {
  const auto result = sys.run({"diskutil", "info", device}, std::chrono::seconds(5));
  if (!result.started || result.timed_out || result.exit_status != 0) return false;
  // Output that is not valid UTF-8 cannot be decoded.
  const std::string& out = result.out;
  if (!core::utf8::is_valid(out)) return false;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    if (line.find("Device Location") != std::string_view::npos)
      return line.find("External") != std::string_view::npos;
    const std::size_t label = line.find("Removable Media");
    if (label != std::string_view::npos) {
      const std::string_view tail = line.substr(label + std::string_view("Removable Media").size());
      return tail.find("Removable") != std::string_view::npos ||
             tail.find("Yes") != std::string_view::npos;
    }
    start = end + 1;
  }
  return false;
}

namespace {

bool is_external(const platform::system::Partition& p, const System& sys) {
  switch (sys.os()) {
    case OsFamily::kMacOS:
      if (p.mountpoint.rfind("/Volumes/", 0) != 0) return false;
      return _is_external_mac(p.device, sys);
    case OsFamily::kWindows: {
      const std::string opts = internal::fold_case(p.opts);
      for (const char* word : {"cdrom", "remote", "ramdisk"})
        if (opts.find(word) != std::string::npos) return false;
      const std::string system_drive = sys.env("SystemDrive").value_or("C:");
      auto upper_first = [](const std::string& s) {
        if (s.empty()) return std::string();
        char c = s[0];
        return std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      };
      return upper_first(p.device) != upper_first(system_drive);
    }
    case OsFamily::kLinux:
      return p.mountpoint.rfind("/media/", 0) == 0 || p.mountpoint.rfind("/mnt/", 0) == 0;
    case OsFamily::kOther:
      return false;
  }
  return false;
}

Json drive_record(const platform::system::Partition& p, const System& sys) {
  const auto usage = sys.disk_usage(p.mountpoint);
  std::string trimmed = p.mountpoint;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.find_last_of('/') == std::string::npos
                                        ? 0
                                        : trimmed.find_last_of('/') + 1);
  if (name.empty()) name = p.device;
  const double in_reach = static_cast<double>(usage.used) + static_cast<double>(usage.free);
  const double percent =
      in_reach == 0 ? 0.0
                    : internal::round_to(static_cast<double>(usage.used) / in_reach * 100, 1);
  Json rec;
  rec["path"] = p.mountpoint;
  rec["name"] = name;
  rec["device"] = p.device;
  rec["total"] = fmt_size(usage.total);
  rec["used"] = fmt_size(usage.used);
  rec["free"] = fmt_size(usage.free);
  rec["percent"] = percent;
  return rec;
}

}  // namespace

Json get_drives(const System& sys) {
  Json drives = Json::array();
  if (sys.os() == OsFamily::kOther) return drives;
  // A file system mounted at two places (a bind mount, a volume with a second
  // mount point) is one drive: the page would otherwise show it twice and scan
  // and upload the same clips twice. The first place in the system's order
  // that is external and readable stands for it.
  std::set<std::string> listed;
  for (const auto& p : sys.disk_partitions()) {
    if (!is_external(p, sys)) continue;
    const std::string file_system = sys.file_system_id(p.mountpoint);
    if (!file_system.empty() && listed.count(file_system) != 0) continue;
    try {
      drives.push_back(drive_record(p, sys));
    } catch (const std::exception&) {
      continue;  // a partition whose usage cannot be read is left out
    }
    if (!file_system.empty()) listed.insert(file_system);
  }
  return drives;
}

Roots external_roots(const System& sys) {
  Roots roots;
  for (const auto& d : get_drives(sys)) roots.push_back(d["path"].get<std::string>());
  return roots;
}

namespace {

Json structure(bool ok, const char* reason) {
  Json r;
  r["ok"] = ok;
  r["reason"] = reason == nullptr ? Json(nullptr) : Json(reason);
  return r;
}

constexpr const char* TESLA_FOLDER_NAME = "teslacam";
constexpr const char* RECENT_FOLDER_NAME = "recentclips";

}  // namespace

Json check_tesla_structure(std::string_view path, const Roots& roots, const System& sys) {
  const auto folder = safe_external_path(path, roots, Require::kAnything, sys);
  if (!folder) return structure(false, "unreadable");
  std::vector<DirEntry> entries;
  if (sys.list_dir(*folder, entries)) return structure(false, "unreadable");
  std::map<std::string, const DirEntry*> by_name;
  for (const auto& e : entries) by_name[internal::fold_case(e.name)] = &e;
  const auto tesla = by_name.find(TESLA_FOLDER_NAME);
  if (tesla == by_name.end() || tesla->second->own_type != FileType::kDirectory)
    return structure(false, "no_teslacam");
  std::vector<DirEntry> inner;
  if (sys.list_dir(sys.join(*folder, tesla->second->name), inner))
    return structure(false, "unreadable");
  for (const auto& e : inner)
    if (e.own_type == FileType::kDirectory && internal::fold_case(e.name) == RECENT_FOLDER_NAME)
      return structure(true, nullptr);
  return structure(false, "no_recentclips");
}

bool is_drive_readable(std::string_view path, const Roots& roots, const System& sys) {
  const auto folder = safe_external_path(path, roots, Require::kAnything, sys);
  if (!folder) return false;
  std::vector<DirEntry> entries;
  return !sys.list_dir(*folder, entries);
}

}  // namespace core::storage::drives
