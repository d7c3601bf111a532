// This machine's network hardware address, for the page to send with its upload
// requests (tracking only: it never makes an upload fail).
//
// Thread-safety: callable from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace core::device {

// Six two-digit lower-case hex pairs joined by ":", most significant octet first
// ("00:1a:2b:3c:4d:5e"), taken from the node of the system's time-based UUIDs;
// the empty text when no real hardware address is known (an identifier with the
// multicast bit, bit 40, set) or the system's facility fails. Never throws. Only
// the first call of a process may take noticeable time.
std::string device_mac();

// The same on a given node source (which may throw).
using NodeSource = std::function<std::uint64_t()>;
std::string device_mac(const NodeSource& node);

}  // namespace core::device
