// A second launch that hands a callback URL to the running instance, as the
// program does when the operating system starts it with a callback URL.
//   oauth_forward_tool <url> [timeout seconds]
// Exit status: 0 when the relay accepted the URL, 3 when the forward failed.
#include <cstdlib>
#include <string>

#include "core/signin/oauth_bridge.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double timeout = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
  return core::oauth_bridge::forward_callback_url(argv[1], timeout) ? 0 : 3;
}
