// A manual-reset event: a flag that threads can wait on. Once set it stays set,
// waking every waiter, until someone clears it.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class ManualResetEvent {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }

  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    set_ = false;
  }

  bool is_set() const {
    std::lock_guard<std::mutex> hold(mu_);
    return set_;
  }

  // Waits until the event is set or `timeout` has passed; answers whether it is set.
  // A zero or negative time-out looks once without waiting. Waits are measured on
  // the steady clock, so changing the wall clock does not shorten or stretch them.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::unique_lock<std::mutex> hold(mu_);
    while (!set_) {
      if (cv_.wait_until(hold, deadline) == std::cv_status::timeout) return set_;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace core
