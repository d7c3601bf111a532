// The record of the update last handed over ("last_update.json"), which the
// next launch reads to see whether the update took effect.
#include <system_error>

#include "core/shell/fileio.h"
#include "core/shell/paths.h"
#include "core/updater/updater.h"
#include "platform/file/file.h"

namespace core::updater {

namespace fs = std::filesystem;

fs::path _last_applied_path() { return core::paths::data_dir() / "last_update.json"; }

void _record_applied(const UpdateOffer& update, std::string_view running_version) {
  try {
    Json record = Json::object();
    record["sha256"] = update.sha256;
    record["version"] = update.version;
    record["from"] = std::string(running_version);
    const std::string text = json_text::to_line(record);
    const fs::path path = _last_applied_path();
    std::error_code ec;
    platform::file::create_folder(path.parent_path(), ec);
    platform::file::write_file(path, text, platform::file::DEFAULT_FILE_MODE);
  } catch (...) {
    // Without a record the update still goes on; only the loop guard is lost.
  }
}

AppliedUpdateRecord _last_applied() {
  AppliedUpdateRecord record;
  try {
    const Json value = json_text::parse(fileio::read_all(_last_applied_path()));
    if (!value.is_object()) return record;
    auto text_at = [&value](const char* key) -> std::optional<std::string> {
      const auto it = value.find(key);
      if (it == value.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    record.sha256 = text_at("sha256");
    record.version = text_at("version");
    record.from = text_at("from");
  } catch (...) {
    // Missing, unreadable or broken: no record.
  }
  return record;
}

void _forget_applied() {
  try {
    platform::file::remove_file(_last_applied_path());
  } catch (...) {
    // A record that cannot be deleted is left; the loop guard reads it as usual.
  }
}

}  // namespace core::updater
