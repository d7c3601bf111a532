// The host's loopback page server: what it serves, with which types, and that no
// request leaves the page's folder.
#include "platform/webview/page_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/webview/content_types.h"
#include "platform/webview/webview.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using korvo_test::write_file;

namespace fs = std::filesystem;
using platform::webview::internal::resolve_request;

TEST(PageServer, RequestsNeverLeaveTheFolder) {
  korvo_test::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "site";
  write_file(root / "index.html", "<p>");
  write_file(root / "assets/app.js", "1");
  write_file(dir / "secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(dir.path(), root / "up");

  EXPECT_EQ(resolve_request(root, "/"), root / "index.html");
  EXPECT_EQ(resolve_request(root, "/assets/app.js"), root / "assets/app.js");
  for (const char* path : {"/../secret.txt", "/assets/../../secret.txt", "/leak.txt", "/up/secret.txt",
                           "/assets", "/missing.js", "/assets/..\\..\\secret.txt"}) {
    EXPECT_EQ(resolve_request(root, path), fs::path()) << path;
  }
}

TEST(PageServer, ServesOnLoopbackWithTheTablesTypes) {
  korvo_test::TempDir dir;
  write_file(dir / "index.html", "<p>hi</p>");
  write_file(dir / "app.js", "export {};");
  write_file(dir / "style.css", "p{}");
  write_file(dir / "data.unknownext", "x");
  platform::webview::content_types().set(".js", "text/javascript");

  const std::string origin = platform::webview::internal::serve_folder(dir.path());
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  EXPECT_EQ(platform::webview::internal::serve_folder(dir.path()), origin);  // one server per folder

  httplib::Client client(origin);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>hi</p>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(client.Get("/app.js")->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(client.Get("/style.css")->get_header_value("Content-Type"), "text/css");
  EXPECT_EQ(client.Get("/data.unknownext")->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(client.Get("/%2e%2e/etc/passwd")->status, 404);
  EXPECT_EQ(client.Get("/nothing.html")->status, 404);

  // A folder that is not there yet answers "not found" until it is.
  const std::string later = platform::webview::internal::serve_folder(dir / "later");
  httplib::Client later_client(later);
  EXPECT_EQ(later_client.Get("/index.html")->status, 404);
  write_file(dir / "later/index.html", "<p>now</p>");
  EXPECT_EQ(later_client.Get("/index.html")->body, "<p>now</p>");
  EXPECT_THROW(platform::webview::internal::serve_folder(dir / "app.js"), platform::webview::WebviewError);

  // A pin made after the server started holds for its next answer.
  platform::webview::content_types().set(".js", "application/x-test");
  EXPECT_EQ(client.Get("/app.js")->get_header_value("Content-Type"), "application/x-test");
}

// One plain request on a fresh connection; false once the server is gone.
bool request_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  static const char REQUEST[] = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ok = ok && ::send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) > 0;
  char buffer[256];
  ok = ok && ::recv(fd, buffer, sizeof buffer, 0) > 0;
  ::close(fd);
  return ok;
}

// The web engine may still be asking for pages while the program ends: the
// servers must be stopped before the process tears down what they use (with
// the sanitizers on, a request read during the teardown is caught).
TEST(PageServerDeathTest, TheProcessEndsWhileRequestsKeepArriving) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  korvo_test::TempDir dir;
  write_file(dir / "index.html", "<p>hi</p>");
  EXPECT_EXIT(
      {
        const std::string origin = platform::webview::internal::serve_folder(dir.path());
        const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
        if (!request_once(port)) std::exit(3);
        static std::atomic<int> answered{0};
        for (int i = 0; i < 8; ++i) {
          std::thread([port] {
            while (request_once(port)) ++answered;
          }).detach();
        }
        // The process ends once requests are arriving from every side.
        if (!korvo_test::wait_until([] { return answered >= 16; }, std::chrono::seconds(60))) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
