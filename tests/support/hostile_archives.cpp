#include "support/hostile_archives.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "support/child_process.h"
#include "support/files.h"

namespace korvo_test {

namespace fs = std::filesystem;

namespace {

void tar(const std::vector<std::string>& args) {
  const RunResult r = run_process("/bin/tar", args);
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.output);
}

}  // namespace

std::vector<fs::path> hostile_targets(const fs::path& out, const fs::path& install_parent) {
  return {install_parent / "dotdot.txt", install_parent / "outside", out / "absolute.txt",
          out.parent_path() / "dotdot.txt"};
}

std::vector<HostileArchive> hostile_archives(const fs::path& build, const fs::path& out) {
  fs::create_directories(out);
  const fs::path from = build.parent_path();
  const std::string top = build.filename().string();
  const fs::path extra = out / "extra";
  fs::create_directories(extra / top);
  std::vector<HostileArchive> archives;
  // Each case: the build (less `leave_out`), then members added from `extra`.
  const auto make = [&](const std::string& what, const std::string& cause, const std::vector<std::string>& leave_out,
                        const std::vector<std::vector<std::string>>& added) {
    const fs::path plain = out / (what + ".tar");
    std::vector<std::string> args = {"-cf", plain.string(), "-C", from.string()};
    for (const auto& name : leave_out) args.push_back("--exclude=" + top + "/" + name);
    args.push_back(top);
    tar(args);
    for (const auto& part : added) {
      std::vector<std::string> more = {"-rf", plain.string()};
      more.insert(more.end(), part.begin(), part.end());
      tar(more);
    }
    const RunResult gz = run_process("/bin/gzip", {"-f", plain.string()});
    if (gz.status != 0) throw std::runtime_error("gzip failed: " + gz.output);
    const std::string name = what + ".tar.gz";
    archives.push_back({what, out / name, name + cause});
  };
  const auto member = [&](const std::string& name) {
    return std::vector<std::string>{"-C", extra.string(), top + "/" + name};
  };
  const std::string outside = " holds a member that would land outside its folder: ";

  make("no-program", " does not contain the program " + top + "/Dovrel as an executable file", {"Dovrel"}, {});
  if (::mkfifo((extra / top / "cacert.pem").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  make("fifo", " holds a FIFO, which is not installed: " + top + "/cacert.pem", {"cacert.pem"},
       {member("cacert.pem")});
  if (::mknod((extra / top / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    throw std::runtime_error("mknod (needs root)");
  make("device", " holds a character device, which is not installed: " + top + "/null", {}, {member("null")});
  write_file(extra / top / "helper", "#!/bin/sh\n");
  fs::permissions(extra / top / "helper", fs::perms::all | fs::perms::set_uid | fs::perms::set_gid);
  make("setuid", " holds a setuid or setgid member: " + top + "/helper", {}, {member("helper")});
  fs::create_symlink("../../outside", extra / top / "escape");
  make("link-leaving", outside + top + "/escape", {}, {member("escape")});
  // A file of another top folder, and a hard link to it in the build.
  write_file(extra / "outside" / "secret", "secret");
  fs::create_hard_link(extra / "outside" / "secret", extra / top / "hard");
  make("hard-link-outside", outside + top + "/hard", {},
       {{"-C", extra.string(), "outside/secret", top + "/hard"}});
  fs::create_directories(out / top);  // tar walks through it to the file beside `out`
  write_file(out.parent_path() / "dotdot.txt", "evil");
  make("dotdot", outside + top + "/../../dotdot.txt", {},
       {{"-P", "-C", out.string(), top + "/../../dotdot.txt"}});
  write_file(out / "absolute.txt", "evil");
  make("absolute", outside + (out / "absolute.txt").string(), {}, {{"-P", (out / "absolute.txt").string()}});
  // The top folder itself a link (to the good build).
  const fs::path linked = out / "linked";
  fs::create_directories(linked);
  fs::create_symlink(build, linked / top);
  {
    const fs::path plain = out / "top-link.tar";
    tar({"-cf", plain.string(), "-C", linked.string(), top});
    run_process("/bin/gzip", {"-f", plain.string()});
    archives.push_back({"top-link", out / "top-link.tar.gz", "top-link.tar.gz" + outside + top});
  }
  // Nothing of the scratch files may remain where the escaping members point.
  fs::remove_all(extra);
  fs::remove_all(linked);
  fs::remove_all(out / top);
  fs::remove(out / "absolute.txt");
  fs::remove(out.parent_path() / "dotdot.txt");
  return archives;
}

}  // namespace korvo_test
