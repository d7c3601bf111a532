#include "core/records/deletion_pending.h"

#include "core/shell/fileio.h"
#include "core/shell/paths.h"
#include "core/records/record_files.h"

namespace core::deletion_pending {
namespace internal {

std::mutex LOCK;

std::filesystem::path _path() {
  return core::paths::ensure_data_folder() / "deletion_pending.json";
}

}  // namespace internal

using internal::LOCK;

Json get_deletion_pending() {
  std::lock_guard lock(LOCK);
  try {
    const Json stored = core::record_files::parse(
        core::fileio::read_all(internal::_path()));
    if (!stored.is_object()) return nullptr;
    const auto it = stored.find("username");
    if (it == stored.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return nullptr;
    Json flag = Json::object();
    flag["username"] = *it;
    return flag;
  } catch (...) {
    return nullptr;
  }
}

void set_deletion_pending(const Json& username) {
  std::lock_guard lock(LOCK);
  try {
    const std::filesystem::path path = internal::_path();
    Json flag = Json::object();
    flag["username"] = username;
    core::fileio::replace_atomically(path, core::record_files::to_line(flag), core::record_files::FILE_MODE);
  } catch (...) {
  }
}

void clear_deletion_pending() {
  std::lock_guard lock(LOCK);
  try {
    core::record_files::remove_file(internal::_path());
  } catch (...) {
  }
}

}  // namespace core::deletion_pending
