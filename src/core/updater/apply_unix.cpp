// The macOS and Linux roads of applying an update: prepare the new build within
// reach of the installation, check what can be checked while the installed
// build still runs, and hand the rest to a detached script (on Linux after the
// new build has been exchanged into place).
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/updater/updater.h"
#include "base/logsafe.h"
#include "platform/file/file.h"
#include "platform/process/child.h"

namespace core::updater {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

constexpr std::string_view STAGING_PREFIX = "korvo-update-";

// "Command '<argv, quoted>' returned non-zero exit status <status>."
std::string command_failed(const std::vector<std::string>& argv, int status) {
  std::string command;
  for (const auto& arg : argv) {
    if (!command.empty()) command += ' ';
    command += shell_quote(arg);
  }
  return "Command '" + command + "' returned non-zero exit status " + std::to_string(status) + ".";
}

// Runs `argv` to its end; a non-zero exit fails with an error that names the
// command and its status. The system's error when it cannot be started.
void run_checked(const std::vector<std::string>& argv, process::ChildOutput output) {
  const auto result = process::run_child(argv, output);
  if (result.exit_status == 0) return;
  throw std::runtime_error(command_failed(argv, result.exit_status));
}

void detach_quietly(const fs::path& mount) {
  process::run_child({"hdiutil", "detach", mount.string()}, process::ChildOutput::kCapture);
}

// How many of tar's own lines an error carries.
constexpr std::size_t TAR_MESSAGE_LINES = 3;

// Runs tar to its end and answers its standard output. A non-zero exit fails
// with an UpdateError that names the command, its status and the first lines
// of what tar said, masked as a log line is. The system's error when tar
// cannot be started.
std::string run_tar(const std::vector<std::string>& argv) {
  const auto result = process::run_child(argv, process::ChildOutput::kCapture);
  if (result.exit_status == 0) return result.out;
  std::string said;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < result.err.size() && lines < TAR_MESSAGE_LINES;) {
    std::size_t end = result.err.find('\n', at);
    if (end == std::string::npos) end = result.err.size();
    if (end > at) {
      if (!said.empty()) said += "; ";
      said += result.err.substr(at, end - at);
      ++lines;
    }
    at = end + 1;
  }
  std::string message = command_failed(argv, result.exit_status);
  if (!said.empty()) message += " " + core::logsafe::redact(said);
  throw UpdateError(message);
}

// The new installation must hold the program as a regular, executable file and
// its VERSION file; without them the relaunch would find nothing to start.
void check_new_build(const fs::path& extracted, const std::string& archive, const std::string& name) {
  std::error_code ec;
  const fs::file_status program = fs::symlink_status(extracted / "Dovrel", ec);
  if (!fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
    throw UpdateError(archive + " does not contain the program " + name + "/Dovrel as an executable file");
  if (!fs::is_regular_file(fs::symlink_status(extracted / "VERSION", ec)))
    throw UpdateError(archive + " does not contain a " + name + "/VERSION file");
}

// Removes the folders earlier updates left beside the installation: staging
// folders and the old installation's copy that scripts of earlier releases
// moved aside. What cannot be removed is logged and left: the next staging
// folder has a name of its own, so nothing left here stands in an update's way.
void clear_leftovers(const fs::path& root) {
  fs::path old_copy = root;
  old_copy += ".korvo-old";
  std::vector<fs::path> stale = {old_copy};
  std::error_code ec;
  for (auto it = fs::directory_iterator(root.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(STAGING_PREFIX, 0) == 0) stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(path, gone))) continue;
    platform::file::remove_tree(path, gone);
    if (gone) _log("could not remove " + path.string() + ", left by an earlier update: " + gone.message());
  }
}

void remove_staging(const fs::path& staging) {
  std::error_code ec;
  platform::file::remove_tree(staging, ec);
  if (ec) _log("could not remove " + staging.string() + ": " + ec.message());
}

// How the new build went into place.
enum class Placement {
  kExchanged,  // the two folders swapped names in one step
  kRenamed,    // the old one moved into the staging folder, then the new one into place
};

// The old installation's name inside the staging folder when the file system
// cannot exchange.
fs::path aside_name(const fs::path& staging, const fs::path& root) {
  return staging / (root.filename().string() + ".old");
}

// Puts `extracted` at `root` and the old installation into the staging folder
// (at `extracted`'s name, or aside_name where the file system cannot exchange
// two names in one step). UpdateError when neither works; the installation is
// then as it was.
Placement put_in_place(const fs::path& root, const fs::path& extracted, const fs::path& staging) {
  const std::error_code error = platform::file::exchange(extracted, root);
  if (!error) return Placement::kExchanged;
  if (error != std::errc::invalid_argument && error != std::errc::function_not_supported &&
      error != std::errc::operation_not_supported)
    throw UpdateError("cannot put the new build in place of " + root.string() + ": " + error.message());
  _log("the file system of " + root.parent_path().string() + " cannot exchange two folders in one step (" +
       error.message() + ") — replacing the installation by two renames");
  std::error_code ec;
  platform::file::rename(root, aside_name(staging, root), ec);
  if (ec) throw UpdateError("cannot move " + root.string() + " aside: " + ec.message());
  platform::file::rename(extracted, root, ec);
  if (ec) {
    std::error_code back;
    platform::file::rename(aside_name(staging, root), root, back);
    throw UpdateError("cannot put the new build in place of " + root.string() + ": " + ec.message());
  }
  return Placement::kRenamed;
}

// Undoes put_in_place (the hand-over failed after it).
void take_back(Placement placement, const fs::path& root, const fs::path& extracted) {
  std::error_code ec;
  if (placement == Placement::kExchanged) {
    platform::file::exchange(extracted, root);
    return;
  }
  const fs::path staging = extracted.parent_path();
  platform::file::rename(root, extracted, ec);
  platform::file::rename(aside_name(staging, root), root, ec);
}

}  // namespace

bool _is_signed(const fs::path& app) {
  const auto result =
      process::run_child({"codesign", "--verify", "--deep", "--strict", app.string()}, process::ChildOutput::kCapture);
  return result.exit_status == 0;
}

namespace {

// One member as "tar -tvzf --quoting-style=c --numeric-owner" lists it.
struct Member {
  char kind = '?';                  // the first letter of the mode: - d l h c b p s ...
  std::string mode;                 // the ten letters
  std::string name;                 // decoded
  std::string shown;                // as tar quoted it, without the outer quotes
  std::optional<std::string> link;  // the target of a link, decoded
};

// Decodes the C-quoted text that starts at `at` (an opening quote); `at` ends
// past the closing quote. False when the text is not quoted this way.
bool read_quoted(std::string_view line, std::size_t& at, std::string& out, std::string& shown) {
  if (at >= line.size() || line[at] != '"') return false;
  const std::size_t first = ++at;
  while (at < line.size() && line[at] != '"') {
    char c = line[at++];
    if (c == '\\') {
      if (at >= line.size()) return false;
      c = line[at++];
      switch (c) {
        case 'a': c = '\a'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'v': c = '\v'; break;
        default:
          if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int i = 0; i < 2 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++i)
              value = value * 8 + (line[at++] - '0');
            c = static_cast<char>(value);
          }
      }
    }
    out += c;
  }
  if (at >= line.size()) return false;
  shown = std::string(line.substr(first, at - first));
  ++at;
  return true;
}

std::optional<Member> parse_member(std::string_view line) {
  Member member;
  if (line.size() < 10) return std::nullopt;
  member.mode = std::string(line.substr(0, 10));
  member.kind = line[0];
  std::size_t at = line.find('"');
  if (at == std::string_view::npos || !read_quoted(line, at, member.name, member.shown)) return std::nullopt;
  const std::string_view rest = line.substr(at);
  std::string_view arrow = member.kind == 'l' ? " -> " : member.kind == 'h' ? " link to " : "";
  if (arrow.empty()) return rest.empty() ? std::optional<Member>(member) : std::nullopt;
  if (rest.substr(0, arrow.size()) != arrow) return std::nullopt;
  at += arrow.size();
  std::string target, shown_target;
  if (!read_quoted(line, at, target, shown_target) || at != line.size()) return std::nullopt;
  member.link = target;
  return member;
}

// The components of a relative path, without empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string_view kind_name(char kind) {
  switch (kind) {
    case 'c': return "character device";
    case 'b': return "block device";
    case 'p': return "FIFO";
    case 's': return "socket";
    default: return "special file";
  }
}

}  // namespace

namespace internal {

void check_archive_listing(std::string_view listing, const std::string& archive) {
  std::vector<Member> members;
  std::map<std::string, char> kinds;  // member name (normalised) -> kind
  const auto outside = [&](const Member& m) {
    return UpdateError(archive + " holds a member that would land outside its folder: " + m.shown);
  };
  for (std::size_t at = 0; at < listing.size();) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const auto member = parse_member(line);
    if (!member) throw UpdateError(archive + " holds a member that cannot be read: " + std::string(line));
    const std::string key = joined(components(member->name), std::string::npos);
    const auto [known, fresh] = kinds.emplace(key, member->kind);
    // A second member of one name replaces the first as tar extracts: a link
    // first and a file written through it, or a folder replaced by a link.
    if (!fresh && (known->second != member->kind || member->kind == 'l' || member->kind == 'h'))
      throw UpdateError(archive + " holds more than one member named " + member->shown);
    members.push_back(*member);
  }
  // Whether the first `count` components of `parts` pass through a link of
  // the archive.
  const auto through_link = [&](const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t n = 1; n <= count && n <= parts.size(); ++n) {
      const auto found = kinds.find(joined(parts, n));
      if (found != kinds.end() && found->second == 'l') return true;
    }
    return false;
  };
  for (const Member& m : members) {
    if (!m.name.empty() && m.name[0] == '/') throw outside(m);
    const std::vector<std::string> parts = components(m.name);
    for (const std::string& part : parts) {
      if (part == "..") throw outside(m);
    }
    if (m.kind != '-' && m.kind != 'd' && m.kind != 'l' && m.kind != 'h')
      throw UpdateError(archive + " holds a " + std::string(kind_name(m.kind)) + ", which is not installed: " +
                        m.shown);
    if (m.mode[3] == 's' || m.mode[3] == 'S' || m.mode[6] == 's' || m.mode[6] == 'S')
      throw UpdateError(archive + " holds a setuid or setgid member: " + m.shown);
    if (parts.empty() && m.kind != 'd') throw outside(m);
    // A member written below a link of the archive would land where the link leads.
    if (through_link(parts, parts.size() - (parts.empty() ? 0 : 1))) throw outside(m);
    if (m.kind == 'l') {
      // Resolved from the link's own folder, the target must stay inside the
      // link's top folder; a link at the top has no folder to stay in. A ".."
      // after a step through another link would leave where that link leads,
      // so it counts as leaving.
      if (parts.size() < 2 || m.link->empty() || (*m.link)[0] == '/') throw outside(m);
      std::vector<std::string> walk(parts.begin(), parts.end() - 1);
      bool linked = false;
      for (const std::string& step : components(*m.link)) {
        if (step == "..") {
          if (walk.size() <= 1 || linked) throw outside(m);
          walk.pop_back();
        } else {
          walk.push_back(step);
          linked = linked || through_link(walk, walk.size());
        }
      }
    } else if (m.kind == 'h') {
      // A hard link names a file of the archive in the same top folder.
      if (m.link->empty() || (*m.link)[0] == '/') throw outside(m);
      const std::vector<std::string> target = components(*m.link);
      for (const std::string& step : target) {
        if (step == "..") throw outside(m);
      }
      const auto found = kinds.find(joined(target, target.size()));
      if (target.empty() || parts.empty() || target[0] != parts[0] || through_link(target, target.size()) ||
          found == kinds.end() || (found->second != '-' && found->second != 'h'))
        throw outside(m);
    }
  }
}

void apply_mac(const fs::path& artifact, const ApplyHost& host) {
  const fs::path app = install_root(host);
  const fs::path folder = app.parent_path();
  if (!platform::file::writable(folder))
    throw UpdateError(folder.string() +
                      " is not writable — install KORVO Desktop somewhere writable (drag it into Applications) and "
                      "run this again.");
  const fs::path mount = platform::file::make_private_dir(fs::temp_directory_path(), STAGING_PREFIX);
  run_checked({"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", mount.string(), artifact.string()},
              process::ChildOutput::kCapture);

  std::optional<fs::path> new_app;
  for (const auto& entry : fs::directory_iterator(mount)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
      new_app = entry.path();
      break;
    }
  }
  if (!new_app) {
    detach_quietly(mount);
    throw UpdateError("No .app found inside " + artifact.filename().string());
  }
  // A signed installation only takes a signed successor; a local, unsigned
  // build takes anything.
  if (_is_signed(app) && !_is_signed(*new_app)) {
    detach_quietly(mount);
    throw UpdateError(artifact.filename().string() +
                      " failed signature verification, but the installed app is signed. Refusing to apply.");
  }
  host.spawn_script(swap_script(app, *new_app, "open " + shell_quote(app.string()),
                                "hdiutil detach " + shell_quote(mount.string()) + " || true", "ditto"));
}

void apply_linux(const fs::path& artifact, const ApplyHost& host) {
  const fs::path root = install_root(host);
  const std::string name = root.filename().string();
  const std::string archive = artifact.filename().string();
  // What an earlier update left behind (an interrupted one, or a clean-up that
  // could not remove everything) goes first, so that copies never pile up.
  clear_leftovers(root);
  // The archive is read through before anything is written: only folders,
  // regular files and links that stay inside their top folder are installed.
  check_archive_listing(run_tar({"tar", "-tvzf", artifact.string(), "--quoting-style=c", "--numeric-owner"}), archive);
  // Beside the installation, on its file system, so that the new folder goes
  // into place by a rename.
  const fs::path staging = platform::file::make_private_dir(root.parent_path(), STAGING_PREFIX);
  try {
    // The owners and permissions of the archive stay off the extracted files
    // (as root GNU tar would keep both); the listing above has refused device
    // nodes, setuid and setgid members before this point.
    run_tar({"tar", "-xzf", artifact.string(), "-C", staging.string(), "--no-same-owner", "--no-same-permissions"});
    const fs::path extracted = staging / name;
    std::error_code ec;
    // A link named like the installation is no installation: the exchange
    // would put the link in its place.
    if (!fs::is_directory(fs::symlink_status(extracted, ec)))
      throw UpdateError(archive + " does not contain a " + name + "/ directory");
    check_new_build(extracted, archive, name);
    const Placement placement = put_in_place(root, extracted, staging);
    try {
      host.spawn_script(finish_script(staging, root / "Dovrel", host.log_path));
    } catch (...) {
      take_back(placement, root, extracted);
      throw;
    }
  } catch (...) {
    remove_staging(staging);
    throw;
  }
}

}  // namespace internal
}  // namespace core::updater
