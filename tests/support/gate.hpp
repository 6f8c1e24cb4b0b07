// A gate that handlers block on until the test opens it: lets a test hold requests "in flight"
// without sleeping, and know when they have arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bracken::testing {

class Gate {
 public:
  // Blocks until open(). Counts the caller as waiting while it does.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most `timeout`) until `n` callers have reached pass(); false if they did not.
  bool wait_for_arrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace bracken::testing
