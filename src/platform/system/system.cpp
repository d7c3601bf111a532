// The helpers of platform::system that every back end shares: joining paths and
// comparing their components by the back end's own rules, running a child
// process, and the processor load and core count read through a back end.
#include "platform/system/system.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "platform/process/child.h"

namespace platform::system {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

void split_windows_components(std::string_view text, std::vector<std::string>& parts) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
}

std::pair<std::string, std::string_view> windows_anchor(std::string_view path) {
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    std::vector<std::string> parts;
    split_windows_components(path.substr(2), parts);
    if (parts.size() < 2) return {"\\\\", path.substr(2)};
    std::string anchor = "\\\\" + parts[0] + "\\" + parts[1] + "\\";
    std::size_t skip = 2;
    for (int n = 0; n < 2 && skip < path.size(); ++n) {
      while (skip < path.size() && is_sep(path[skip])) ++skip;
      while (skip < path.size() && !is_sep(path[skip])) ++skip;
    }
    return {anchor, path.substr(skip)};
  }
  if (path.size() >= 2 && path[1] == ':') {
    std::string drive(1, path[0]);
    if (drive[0] >= 'a' && drive[0] <= 'z') drive[0] = static_cast<char>(drive[0] - 'a' + 'A');
    if (path.size() >= 3 && is_sep(path[2])) return {drive + ":\\", path.substr(3)};
    return {drive + ":", path.substr(2)};
  }
  if (!path.empty() && is_sep(path[0])) return {"\\", path.substr(1)};
  return {"", path};
}

std::string System::join(const AbsPath& path) const {
  std::string out = path.anchor;
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    if (i > 0) out += separator();
    out += path.parts[i];
  }
  return out;
}

std::string System::join(const std::string& folder, std::string_view name) const {
  std::string out = folder;
  if (out.empty() || out.back() != separator()) out += separator();
  out += name;
  return out;
}

bool System::same_component(std::string_view a, std::string_view b) const {
  return paths_ignore_case() ? core::ascii::equals_ignoring_case(a, b) : a == b;
}

ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProcessOutput result;
  if (argv.empty()) return result;
  try {
    process::ChildResult child = process::run_child(argv, process::ChildOutput::kCapture, timeout);
    result.started = true;
    result.timed_out = child.timed_out;
    result.exit_status = child.exit_status;
    result.out = std::move(child.out);
  } catch (const std::system_error&) {
    // Not started (run_child's one error): `started` stays false.
  }
  return result;
}

double cpu_load_percent(const System& sys, std::chrono::milliseconds interval) {
  const auto before = sys.cpu_times();
  std::this_thread::sleep_for(interval);
  const auto after = sys.cpu_times();
  if (after.total <= before.total) return 0.0;
  const double busy = static_cast<double>(after.busy >= before.busy ? after.busy - before.busy : 0);
  const double load = busy / static_cast<double>(after.total - before.total) * 100.0;
  return load > 100.0 ? 100.0 : load;
}

int cpu_core_count(const System& sys) {
  if (int n = sys.physical_cores(); n > 0) return n;
  if (int n = sys.logical_cpus(); n > 0) return n;
  return 4;
}

}  // namespace platform::system
