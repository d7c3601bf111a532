#include "startup_window.h"

#include <stdexcept>

#include "core/shell/env.h"
#include "core/shell/fileio.h"
#include "base/utf8.h"
#include "platform/webview/content_types.h"
#include "startup.h"
#include "core/shell/version.h"

namespace startup {
namespace {

namespace fs = std::filesystem;
using platform::OsFamily;

// A value of the "mime types before pin" line: the text between single quotes
// (a backslash or single quote in it after a backslash), or None when unset.
std::string repr(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "'";
  for (char c : *value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

namespace internal {

fs::path startup_program_dir() { return platform::process::executable_path().parent_path(); }

std::vector<fs::path> resource_dirs() {
  std::vector<fs::path> dirs = core::env::_search_dirs();
  dirs.push_back(startup_program_dir());
  return dirs;
}

fs::path resource_in(std::string_view rel, const std::vector<fs::path>& dirs) {
  const fs::path relative = core::utf8::to_path(rel).make_preferred();
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::path candidate = dir / relative;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return dirs.empty() ? fs::absolute(relative) : dirs.back() / relative;
}

std::string_view window_icon_rel(OsFamily os) {
  return os == OsFamily::kWindows ? "packaging/icons/dovrel.ico" : "packaging/icons/dovrel.png";
}

std::string installed_version(const std::vector<fs::path>& dirs,
                              const std::function<std::string()>& project_version) {
  try {
    const std::string bytes = core::fileio::read_all(resource_in("VERSION", dirs));
    if (!core::utf8::is_valid(bytes)) throw std::runtime_error("VERSION file is not UTF-8 text");
    return std::string(core::utf8::trim(bytes));
  } catch (const fs::filesystem_error&) {
    // Missing, a folder, unreadable: the project file answers.
  }
  try {
    return project_version();
  } catch (...) {
    return "";
  }
}

std::string window_title(const std::vector<fs::path>& dirs, const TitleSources& sources) {
  const std::string version = installed_version(dirs, sources.project_version);
  std::string env;
  try {
    env = sources.build_env();
  } catch (const std::invalid_argument&) {
    env = "?";
  }
  std::string name(core::utf8::trim("KORVO Desktop " + version));
  if (env == "prod") return name;
  std::string shown = env;
  for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + " \u2014 " + shown;
}

void check_windows_runtime(OsFamily os, const platform::registry::Registry& registry,
                           const std::function<std::optional<std::string>(const std::string&)>& env,
                           int pointer_bits) {
  using platform::registry::Root;
  if (os != OsFamily::kWindows) return;
  const std::pair<Root, std::string> places[] = {
      {Root::LocalMachine, "SOFTWARE\\WOW6432Node" + std::string(WEBVIEW2_CLIENT_KEY)},
      {Root::LocalMachine, "SOFTWARE" + std::string(WEBVIEW2_CLIENT_KEY)},
      {Root::CurrentUser, "SOFTWARE" + std::string(WEBVIEW2_CLIENT_KEY)},
  };
  std::optional<std::string> found;
  for (const auto& [root, key] : places) {
    std::optional<std::string> pv = registry.read_string(root, key, "pv");
    if (pv && !pv->empty() && *pv != "0.0.0.0") {
      found = pv;
      break;
    }
  }
  _diag("WebView2 runtime: " + (found ? "v" + *found : std::string("NOT FOUND")));
  const std::string bits = std::to_string(pointer_bits);
  const std::optional<std::string> setting = env(std::string(WEBVIEW2_RUNTIME_VARIABLE));
  // The bracketed part is fixed text: the Windows build is 64-bit only.
  _diag("process arch: " + bits + "bit (64-bit), " + std::string(WEBVIEW2_RUNTIME_VARIABLE) + "=" +
        setting.value_or("<unset>"));
}

}  // namespace internal

namespace {

std::string project_file_version() { return version::read(internal::startup_program_dir() / version::PROJECT_FILE); }

}  // namespace

std::string _installed_version() { return internal::installed_version(internal::resource_dirs(), &project_file_version); }

std::string _window_title() {
  const internal::TitleSources sources{&project_file_version, [] { return core::env::current_env(); }};
  return internal::window_title(internal::resource_dirs(), sources);
}

fs::path resource(std::string_view rel) { return internal::resource_in(rel, internal::resource_dirs()); }

std::optional<fs::path> _window_icon() {
  fs::path path = resource(internal::window_icon_rel(platform::current_os()));
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::shared_ptr<platform::webview::Window> create_main_window(
    const fs::path& index_html, std::shared_ptr<platform::webview::BridgeObject> api, bool hidden) {
  platform::webview::WindowOptions options;
  options.title = _window_title();
  options.url = index_html.string();
  options.bridge = std::move(api);
  options.width = 980;
  options.height = 760;
  options.min_width = 720;
  options.min_height = 600;
  options.background_color = "#1a1a1a";
  options.hidden = hidden;
  std::shared_ptr<platform::webview::Window> window = platform::webview::create_window(std::move(options));
  std::weak_ptr<platform::webview::Window> weak = window;
  window->on_loaded([weak] {
    if (auto w = weak.lock()) _diag("page loaded: " + w->url());
  });
  return window;
}

void _check_windows_runtime() {
  internal::check_windows_runtime(platform::current_os(), platform::registry::system_registry(),
                                  platform::process::env, static_cast<int>(sizeof(void*) * 8));
}

void _pin_mime_types() {
  platform::webview::ContentTypes& table = platform::webview::content_types();
  const std::optional<std::string> js = table.type_of("x.js");
  const std::optional<std::string> css = table.type_of("x.css");
  table.set(".js", "text/javascript");
  table.set(".css", "text/css");
  _diag("mime types before pin: {'.js': " + repr(js) + ", '.css': " + repr(css) +
        "} (pinned .js=text/javascript .css=text/css)");
}

}  // namespace startup
