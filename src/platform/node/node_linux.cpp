#include <uuid/uuid.h>

#include "platform/node/node.h"

namespace platform::node {
namespace {

std::uint64_t node_of_new_uuid() {
  uuid_t id;
  // The node is bytes 10 to 15 of a time-based UUID (RFC 4122). libuuid takes it
  // from a network interface's hardware address, or makes a random one with the
  // multicast bit set when it finds none.
  uuid_generate_time(id);
  std::uint64_t node = 0;
  for (int i = 10; i < 16; ++i) node = (node << 8) | id[i];
  return node;
}

}  // namespace

std::uint64_t time_uuid_node() {
  static const std::uint64_t node = node_of_new_uuid();
  return node;
}

}  // namespace platform::node
