// The replay guard: the highest manifest sequence accepted per build
// environment, kept in "update_state.json" in the data folder.
#include <filesystem>
#include <limits>
#include <string>

#include "core/shell/env.h"
#include "core/shell/fileio.h"
#include "core/shell/paths.h"
#include "core/updater/updater.h"
#include "core/updater/internal.h"
#include "platform/file/file.h"

namespace core::updater {

namespace fs = std::filesystem;

fs::path _update_state_path() { return core::paths::data_dir() / UPDATE_STATE_NAME; }

UpdateState _load_update_state() {
  try {
    const Json parsed = core::json_text::parse(core::fileio::read_all(_update_state_path()));
    if (!parsed.is_object()) return {};
    UpdateState state;
    for (const auto& [key, value] : parsed.items()) {
      const auto sequence = internal::positive_integer(value);
      if (!sequence || !internal::is_build_environment(key)) return {};
      state[key] = *sequence;
    }
    return state;
  } catch (...) {
    // Missing, unreadable, not JSON, or memory ran out: every problem reads as
    // no state, after which any valid sequence is accepted and written.
    return {};
  }
}

void _write_update_state(const UpdateState& state) {
  const fs::path path = _update_state_path();
  platform::file::create_folders(path.parent_path());
  Json object = Json::object();
  for (const auto& [key, value] : state) object[key] = value;
  // The temporary file gets 0600 before it takes the name, and it is gone
  // again on every failure.
  core::fileio::replace_atomically(path, core::json_text::to_line(object), 0600);
}

bool _accept_manifest_sequence(std::string_view environment, const std::optional<Json>& sequence) {
  const auto accepted = sequence ? internal::positive_integer(*sequence) : std::nullopt;
  if (!accepted) {
    _log("update manifest has an invalid or missing sequence — refusing");
    return false;
  }
  UpdateState state = _load_update_state();
  const auto previous = state.find(environment);
  if (previous != state.end() && *accepted < previous->second) {
    _log("update manifest sequence " + std::to_string(*accepted) + " is older than accepted sequence " +
         std::to_string(previous->second) + " for " + std::string(environment) + " — refusing replay");
    return false;
  }
  if (previous == state.end() || *accepted > previous->second) {
    state[std::string(environment)] = *accepted;
    _write_update_state(state);
  }
  return true;
}

}  // namespace core::updater
