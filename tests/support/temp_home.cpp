#include "support/temp_home.h"

#include <fstream>
#include <sstream>

#include "core/shell/paths.h"

namespace korvo_test {

std::string TempHome::diag_log() const {
  std::ifstream file(core::paths::diag_log_path(), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace korvo_test
