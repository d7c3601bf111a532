#include "core/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace core::single_instance {
namespace {

// The socket that holds the lock for the rest of the process's life; -1 until
// acquire succeeds.
int _lock_socket = -1;

}  // namespace

bool acquire(std::uint16_t port) {
  // No socket options at all: in particular no address reuse, so a second bind
  // of the same address and port fails while the first socket is open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create the lock socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  if (_lock_socket < 0) _lock_socket = fd;
  return true;
}

bool acquire() { return acquire(_LOCK_PORT); }

}  // namespace core::single_instance
