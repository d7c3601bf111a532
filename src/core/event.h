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

  // Blocks until the flag is set or `timeout` has passed; answers the flag.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool flag_ = false;
};

}  // namespace core
