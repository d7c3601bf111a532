// Prints what the build-environment lookup finds for this very process: every
// search folder on a line "dir <path>", then "env <value>" or "error <message>".
#include <cstdio>
#include <exception>

#include "core/shell/env.h"

int main() {
  for (const auto& dir : core::env::_search_dirs()) std::printf("dir %s\n", dir.c_str());
  try {
    std::printf("env %s\n", core::env::current_env().c_str());
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
  }
  return 0;
}
