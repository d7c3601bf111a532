// A throwaway home folder: HOME points at a fresh TempDir for the life of the
// object, so the program's data folder lands inside it. Main thread only.
#pragma once

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo_test {

class TempHome {
 public:
  TempHome() : home_env_("HOME", dir_.path().string()) {}

  const std::filesystem::path& home() const { return dir_.path(); }
  // The program's data folder inside it (not created).
  std::filesystem::path data() const { return dir_.path() / ".dovrel"; }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
};

}  // namespace korvo_test
