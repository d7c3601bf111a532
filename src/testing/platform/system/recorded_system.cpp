#include "testing/platform/system/recorded_system.h"

#include <cerrno>
#include <stdexcept>

#include "base/ascii.h"

namespace platform::system {

namespace {

constexpr int MAX_LINK_DEPTH = 40;

// The status of a recorded entry; "no such file" when there is none.
std::error_code status_of(const std::pair<const std::string, RecordedSystem::Entry>* found, FileStatus& out) {
  if (!found) return std::make_error_code(std::errc::no_such_file_or_directory);
  out.type = found->second.type;
  out.size = found->second.size;
  out.mtime_ns = found->second.mtime_ns;
  out.attributes = found->second.attributes;
  return {};
}

}  // namespace

char RecordedSystem::separator() const { return windows() ? '\\' : host().separator(); }

bool RecordedSystem::paths_ignore_case() const { return windows() || host().paths_ignore_case(); }

AbsPath RecordedSystem::absolute(std::string_view path) const {
  if (!windows()) return host().absolute(path);
  auto [anchor, rest] = windows_anchor(path);
  AbsPath out;
  if (anchor.size() >= 3 && anchor.back() == '\\') {  // "X:\" or UNC
    out.anchor = anchor;
  } else {
    auto [cwd_anchor, cwd_rest] = windows_anchor(cwd);
    out.anchor = cwd_anchor;
    if (anchor == "\\") {
      // rooted on the current drive
    } else if (anchor.empty() || core::ascii::equals_ignoring_case(anchor, cwd_anchor.substr(0, 2))) {
      split_windows_components(cwd_rest, out.parts);
    } else {
      out.anchor = anchor + "\\";  // another drive's current folder: its root
    }
  }
  split_windows_components(rest, out.parts);
  return out;
}

std::string RecordedSystem::key(const std::string& canonical) { return core::ascii::lower(canonical); }

void RecordedSystem::add(const std::string& path, Entry entry) {
  AbsPath p = absolute(path);
  AbsPath walk{p.anchor, {}};
  if (!find(join(walk))) entries_.emplace(key(join(walk)), std::make_pair(join(walk), Entry{}));
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    walk.parts.push_back(p.parts[i]);
    std::string text = join(walk);
    if (i + 1 == p.parts.size()) {
      entries_.erase(key(text));
      entries_.emplace(key(text), std::make_pair(text, std::move(entry)));
    } else if (!find(text)) {
      entries_.emplace(key(text), std::make_pair(text, Entry{}));
    }
  }
}

const std::pair<const std::string, RecordedSystem::Entry>* RecordedSystem::find(
    const std::string& canonical) const {
  auto it = entries_.find(key(canonical));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<AbsPath> RecordedSystem::resolve_parts(const AbsPath& path, int depth) const {
  if (depth > MAX_LINK_DEPTH) return std::nullopt;
  const auto* top = find(path.anchor);
  if (!top) return std::nullopt;
  AbsPath cur{top->first, {}};
  for (const std::string& part : path.parts) {
    if (part == "..") {
      if (!cur.parts.empty()) cur.parts.pop_back();
      continue;
    }
    AbsPath next = cur;
    next.parts.push_back(part);
    const auto* found = find(join(next));
    if (!found) return std::nullopt;
    if (!found->second.target.empty()) {
      auto target = resolve_parts(absolute(found->second.target), depth + 1);
      if (!target) return std::nullopt;
      cur = *target;
      continue;
    }
    // Take the name as the volume spells it.
    const std::string& spelled = found->first;
    next.parts.back() = spelled.substr(spelled.find_last_of('\\') + 1);
    cur = std::move(next);
  }
  return cur;
}

std::optional<std::string> RecordedSystem::resolve(const std::string& path) const {
  if (!windows()) return host().resolve(path);
  auto parts = resolve_parts(absolute(path), 0);
  if (!parts) return std::nullopt;
  return join(*parts);
}

std::error_code RecordedSystem::own_status(const std::string& path, FileStatus& out) const {
  if (!windows()) return host().own_status(path, out);
  AbsPath p = absolute(path);
  // The folders above must resolve; the last component is taken as it is.
  AbsPath parent{p.anchor, p.parts};
  std::string last;
  if (!parent.parts.empty()) {
    last = parent.parts.back();
    parent.parts.pop_back();
  }
  auto above = resolve_parts(parent, 0);
  if (!above) return std::make_error_code(std::errc::no_such_file_or_directory);
  const std::pair<const std::string, Entry>* found;
  if (last.empty() || last == "..") {
    auto whole = resolve_parts(p, 0);
    if (!whole) return std::make_error_code(std::errc::no_such_file_or_directory);
    found = find(join(*whole));
  } else {
    above->parts.push_back(last);
    found = find(join(*above));
  }
  return status_of(found, out);
}

std::error_code RecordedSystem::status(const std::string& path, FileStatus& out) const {
  if (!windows()) return host().status(path, out);
  auto resolved = resolve(path);
  if (!resolved) return std::make_error_code(std::errc::no_such_file_or_directory);
  const auto* found = find(*resolved);
  return status_of(found, out);
}

std::error_code RecordedSystem::list_dir(const std::string& path, std::vector<DirEntry>& out) const {
  if (!windows()) return host().list_dir(path, out);
  out.clear();
  auto resolved = resolve(path);
  if (!resolved) return std::make_error_code(std::errc::no_such_file_or_directory);
  const auto* dir = find(*resolved);
  if (!dir || dir->second.type != FileType::kDirectory)
    return std::make_error_code(std::errc::not_a_directory);
  std::string prefix = key(join(*resolved, ""));
  for (const auto& [k, value] : entries_) {
    if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    if (k.find('\\', prefix.size()) != std::string::npos) continue;
    out.push_back({value.first.substr(prefix.size()), value.second.type});
  }
  return {};
}

DiskUsage RecordedSystem::disk_usage(const std::string& mountpoint) const {
  auto it = usage.find(mountpoint);
  if (it == usage.end())
    throw std::system_error(std::make_error_code(std::errc::permission_denied), mountpoint);
  return it->second;
}

std::string RecordedSystem::file_system_id(const std::string& mountpoint) const {
  auto it = file_systems.find(mountpoint);
  return it == file_systems.end() ? std::string() : it->second;
}

std::optional<std::string> RecordedSystem::env(const std::string& name) const {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

ProcessOutput RecordedSystem::run(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) const {
  std::vector<std::string> args = argv;
  if (!args.empty()) {
    auto it = programs.find(args[0]);
    if (it != programs.end()) args[0] = it->second;
  }
  return run_process(args, timeout);
}

}  // namespace platform::system
