// Points HOME at a fresh temporary folder for the life of the object (second
// processes started meanwhile inherit it), so that the
// data folder (~/.dovrel) and the diagnostic log of the code under test live there.
#pragma once

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvo_test {

class TempHome {
 public:
  TempHome() : home_("HOME", dir_.path().string()) {}
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // HOME/.dovrel
  std::filesystem::path data_dir() const { return dir_.path() / ".dovrel"; }
  // The diagnostic log's text (empty when there is none yet).
  std::string diag_log() const;

 private:
  TempDir dir_;
  ScopedEnv home_;
};

}  // namespace korvo_test
