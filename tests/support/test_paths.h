// Where tests find their helper programs, fixture data and the built installation.
#pragma once

#include <filesystem>

namespace korvo_test {

inline std::filesystem::path bin_dir() { return KORVO_TEST_BIN_DIR; }
inline std::filesystem::path data_dir() { return KORVO_TEST_DATA_DIR; }
inline std::filesystem::path install_dir() { return KORVO_INSTALL_LAYOUT; }
inline std::filesystem::path source_dir() { return KORVO_SOURCE_DIR; }

}  // namespace korvo_test
