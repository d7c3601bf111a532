// Takes the single-instance lock and reports: "held" (then, with --spawn-child,
// "child <pid>" for a child process it started) and waits to be killed, or
// "busy" and ends.
//   single_instance_tool [<port>] [--spawn-child]
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/shell/single_instance.h"

extern char** environ;

int main(int argc, char** argv) {
  int port = 0;
  bool spawn_child = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--spawn-child") == 0)
      spawn_child = true;
    else
      port = std::atoi(argv[i]);
  }
  const bool held = port ? core::single_instance::acquire(static_cast<std::uint16_t>(port))
                         : core::single_instance::acquire();
  std::printf("%s\n", held ? "held" : "busy");
  std::fflush(stdout);
  if (!held) return 0;
  if (spawn_child) {
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* child_argv[] = {sleep_path, seconds, nullptr};
    if (posix_spawn(&child, sleep_path, nullptr, nullptr, child_argv, environ) != 0) return 2;
    std::printf("child %d\n", static_cast<int>(child));
    std::fflush(stdout);
  }
  for (;;) ::pause();
}
