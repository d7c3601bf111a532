#include "core/records/history.h"

#include "core/shell/fileio.h"
#include "core/shell/paths.h"
#include "core/records/record_files.h"

namespace core::history {
namespace internal {

std::mutex LOCK;

std::filesystem::path _history_path() {
  return core::paths::ensure_data_folder() / "upload_history.json";
}

Json _load_history_unlocked() noexcept {
  try {
    const std::string text =
        core::fileio::read_all(_history_path());
    Json value = core::record_files::parse(text);
    if (value.is_array()) return value;
  } catch (...) {
  }
  return Json::array();
}

void _save_history_unlocked(const Json& records) noexcept {
  try {
    const std::filesystem::path path = _history_path();
    core::fileio::replace_atomically(path, core::record_files::to_indented(records), core::record_files::FILE_MODE);
  } catch (...) {
  }
}

}  // namespace internal

using internal::LOCK;

Json load_history() {
  std::lock_guard lock(LOCK);
  return internal::_load_history_unlocked();
}

void save_history(const Json& records) {
  std::lock_guard lock(LOCK);
  internal::_save_history_unlocked(records);
}

void record_upload(const Json& record) {
  std::lock_guard lock(LOCK);
  Json records = internal::_load_history_unlocked();
  records.push_back(record);
  internal::_save_history_unlocked(records);
}

void clear_history() {
  std::lock_guard lock(LOCK);
  try {
    core::record_files::remove_file(internal::_history_path());
  } catch (...) {
  }
}

}  // namespace core::history
