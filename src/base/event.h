// A flag that one thread sets and others test or wait on (the cancel flag of the
// uploads, the callback slots of the sign-in waits).
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = true;
    }
    changed_.notify_all();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }

  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
  }

  // Blocks until the flag is set or `timeout` has passed; answers the flag. A zero
  // or negative time-out looks once without waiting. Waits are measured on the
  // steady clock, so changing the wall clock does not shorten or stretch them.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!flag_) {
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return flag_;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool flag_ = false;
};

}  // namespace core
