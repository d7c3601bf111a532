// Request paths against the page server's folder: whatever the path, the file it
// names is empty or a regular file inside the folder (links followed).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/webview/page_server.h"

namespace {

namespace fs = std::filesystem;

// A folder with a page, a sub-folder and links that lead out of it, next to a
// file that must never be served.
const fs::path& site() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/korvo-fuzz-site-XXXXXX";
    fs::path base = fs::canonical(::mkdtemp(pattern));
    fs::create_directories(base / "site/assets/deep");
    std::ofstream(base / "site/index.html") << "<p>";
    std::ofstream(base / "site/assets/app.js") << "1";
    std::ofstream(base / "secret.txt") << "secret";
    fs::create_symlink(base / "secret.txt", base / "site/leak.txt");
    fs::create_directory_symlink(base, base / "site/assets/up");
    static const fs::path removed_at_exit = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    return base / "site";
  }();
  return root;
}

// Whether `p`, with every link resolved, lies inside `root`: told by the relative
// path between them, not by the server's own component walk.
bool inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(fs::canonical(root));
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const fs::path file = platform::webview::internal::resolve_request(site(), path);
  if (file.empty()) return 0;
  std::error_code ec;
  if (!inside(site(), fs::canonical(file, ec)) || ec || !fs::is_regular_file(file)) std::abort();
  return 0;
}
