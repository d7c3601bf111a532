// Waiting in tests for something another thread or process brings about (a
// file, a log line, a request seen by a server), with a deadline instead of a
// fixed sleep.
//
// Thread-safety: wait_until runs on the calling thread; `done` is called there.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

namespace korvo_test {

// Tests `done` at once and then every 20 ms until it holds or `limit` has
// passed; answers whether it held. A generous limit costs nothing when things
// go well, so pick one that a loaded 2-core machine keeps.
template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Calls `read` (which answers a std::optional) as wait_until tests its
// condition, until it answers a value or `limit` has passed; that value, or
// an empty optional.
template <class Read>
auto wait_for_value(Read read, std::chrono::milliseconds limit) -> decltype(read()) {
  decltype(read()) value;
  wait_until([&] { return (value = read()).has_value(); }, limit);
  return value;
}

}  // namespace korvo_test
