#include "core/shell/device.h"

#include "platform/node/node.h"

namespace core::device {

std::string device_mac(const NodeSource& node) {
  try {
    const std::uint64_t id = node();
    if ((id >> 40) & 1) return {};  // multicast bit: a random stand-in, not hardware
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (int shift = 40; shift >= 0; shift -= 8) {
      const unsigned octet = (id >> shift) & 0xFF;
      if (!text.empty()) text.push_back(':');
      text.push_back(HEX[octet >> 4]);
      text.push_back(HEX[octet & 0xF]);
    }
    return text;
  } catch (...) {
    return {};
  }
}

std::string device_mac() { return device_mac(&platform::node::time_uuid_node); }

}  // namespace core::device
