/*
 * Settles on one environment name by going down a list of sources: a stamped file in one of
 * several folders, then a variable, then a fixed default. The folder list feeds the file search,
 * and the first source with a non-blank value is checked against ENVS. The check comes after the
 * choice, so a misspelt value throws and does not fall through to the next source. The overloads
 * without parameters supply the running process's own folders and variables.
 */
#include "core/shell/env.h"

#include <stdexcept>

#include "core/shell/fileio.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "platform/process/process.h"

namespace core::env {
namespace {

constexpr std::string_view BUILD_ENV_FILE = "BUILD_ENV";
constexpr std::string_view BUNDLED_SOURCE = "the bundled BUILD_ENV file";
constexpr std::string_view VARIABLE = "DOVREL_ENV";

}  // namespace

std::string _validate(std::string_view value, std::string_view source) {
  for (std::string_view name : ENVS)
    if (value == name) return std::string(value);
  std::string names;
  for (std::string_view name : ENVS) {
    if (!names.empty()) names += '/';
    names += name;
  }
  throw std::invalid_argument(std::string(source) + " is " + core::quote::quoted(value) +
                              ", expected one of " + names);
}

std::vector<std::filesystem::path> _search_dirs() {
  namespace process = platform::process;
  std::vector<std::filesystem::path> dirs;
  // The unpack folder goes first because the search stops at the first folder with a non-blank
  // file.
  if (auto unpacked = process::onefile_unpack_dir(); unpacked && !unpacked->empty())
    dirs.push_back(*unpacked);
  std::error_code ec;
  // A first argument without a "/" was found through PATH, not in the working
  // directory: it names no folder, and the executable's folder stands for it.
  if (auto arg = process::argv0(); arg && arg->find('/') != std::string::npos) {
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(utf8::to_path(*arg), ec), ec);
    if (!ec) dirs.push_back(resolved.parent_path());
  }
  if (const std::filesystem::path exe = process::executable_path(); !exe.empty()) {
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
    // When links cannot be resolved, the path as reported still gives a folder, whereas a failed
    // argument path above is left out.
    dirs.push_back((ec ? exe : resolved).parent_path());
  }
  return dirs;
}

std::optional<std::string> _bundled_env(const std::vector<std::filesystem::path>& dirs) {
  for (const std::filesystem::path& dir : dirs) {
    const std::filesystem::path file = dir / BUILD_ENV_FILE;
    std::optional<std::string> bytes;
    try {
      bytes = fileio::read_all(file);
    } catch (const std::filesystem::filesystem_error&) {
      continue;  // missing, a folder, no permission: try the next folder
    }
    // Throwing here ends the search, so later folders are not tried after a readable file with bad
    // bytes.
    if (!utf8::is_valid(*bytes))
      throw std::invalid_argument(file.string() + " is not valid UTF-8 text");
    const std::string_view value = utf8::trim(*bytes);
    // A file holding just "\n" trims to nothing and the next folder is tried; "prod\n" gives
    // "prod". The copy is needed because value points into bytes.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> _bundled_env() { return _bundled_env(_search_dirs()); }

std::string current_env(const std::vector<std::filesystem::path>& dirs, const EnvLookup& env) {
  if (const std::optional<std::string> stamped = _bundled_env(dirs))
    return _validate(*stamped, BUNDLED_SOURCE);
  // Kept in a named string because value below is a view into it.
  const std::string variable = env(std::string(VARIABLE)).value_or("");
  const std::string_view value = utf8::trim(variable);
  if (!value.empty()) return _validate(value, VARIABLE);
  return std::string(ENVS[0]);
}

std::string current_env() { return current_env(_search_dirs(), &platform::process::env); }

}  // namespace core::env
