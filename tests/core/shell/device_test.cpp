#include "core/shell/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace {

std::string mac_of(std::uint64_t node) {
  return core::device::device_mac([node] { return node; });
}

TEST(DeviceMac, TextOfTheNodeIdentifier) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0x001A2B3C4D5EULL, "00:1a:2b:3c:4d:5e"},
      {255, "00:00:00:00:00:ff"},
      {0x020000000000ULL, "02:00:00:00:00:00"},  // locally administered, unicast
      {0xFEFFFFFFFFFFULL, "fe:ff:ff:ff:ff:ff"},
      {0, "00:00:00:00:00:00"},
      {0x010000000000ULL, ""},  // multicast bit: not a hardware address
      {0xFFFFFFFFFFFFULL, ""},
      {0x0302AABBCCDDULL, ""},
  };
  for (const auto& [node, text] : cases) EXPECT_EQ(mac_of(node), text) << std::hex << node;
}

TEST(DeviceMac, FailingFacilityGivesEmptyText) {
  EXPECT_EQ(core::device::device_mac([]() -> std::uint64_t { throw std::runtime_error("no"); }),
            "");
  EXPECT_EQ(core::device::device_mac([]() -> std::uint64_t { throw 42; }), "");
}

// On this machine: the address of one of its interfaces, or the empty text when
// the system found none; the same at every call.
TEST(DeviceMac, ThisMachine) {
  const std::string mac = core::device::device_mac();
  EXPECT_EQ(core::device::device_mac(), mac);
  if (mac.empty()) return;
  std::set<std::string> addresses;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream in(entry.path() / "address");
    std::string address;
    if (in >> address) addresses.insert(address);
  }
  EXPECT_TRUE(addresses.count(mac)) << mac;
}

}  // namespace
