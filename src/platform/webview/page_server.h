// The host's loopback HTTP servers: one per folder of local pages, bound to
// 127.0.0.1 on a port the operating system picks, serving that folder's files
// (and nothing outside it) with the content types of content_types().
//
// Thread-safety: every function may be called from any thread. Servers live for
// the rest of the process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::webview::internal {

// The origin ("http://127.0.0.1:<port>") of the server for `folder`, started on
// first use. A folder that does not exist yet is served as empty (every request
// "not found") until it is there. Throws WebviewError when `folder` is something
// other than a folder or no server can be started.
std::string serve_folder(const std::filesystem::path& folder);

// The origins of every server started so far.
std::vector<std::string> served_origins();

// The file under `root` (a canonical folder) that the request path `url_path`
// names, or an empty path when it names nothing there: no file, a folder without
// index.html, or a path that leads outside `root` (also through a link).
std::filesystem::path resolve_request(const std::filesystem::path& root, const std::string& url_path);

}  // namespace platform::webview::internal
