// The pool behind syncs and mesh fetches: never more tasks at once than its size, and a stop
// that drops what waits, lets what runs end at its safe point, and joins.
#include "library/worker_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace bracken::library {
namespace {

// Counts the tasks inside it; they stay until opened (or until their stop is requested).
class Gate {
 public:
  void pass(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return open_; });
    if (stop.stop_requested()) ++stopped_;
    --inside_;
  }
  void wait_inside(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int max_inside() { std::lock_guard lock(mutex_); return max_inside_; }
  int entered() { std::lock_guard lock(mutex_); return entered_; }
  int stopped() { std::lock_guard lock(mutex_); return stopped_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int inside_ = 0, max_inside_ = 0, entered_ = 0, stopped_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, RunsNoMoreTasksAtOnceThanItsSize) {
  WorkerPool pool(2);
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.post([&](std::stop_token stop) { gate.pass(stop); }));
  gate.wait_inside(2);
  gate.open();
  pool.wait_idle();
  EXPECT_EQ(gate.entered(), 6);
  EXPECT_EQ(gate.max_inside(), 2);
  EXPECT_EQ(gate.stopped(), 0);
}

TEST(WorkerPool, StopDropsWhatWaitsStopsWhatRunsAndCanStartAgain) {
  WorkerPool pool(1);
  Gate gate;
  pool.post([&](std::stop_token stop) { gate.pass(stop); });
  bool second_ran = false;
  pool.post([&](std::stop_token) { second_ran = true; });
  gate.wait_inside(1);
  EXPECT_EQ(pool.stop(), 1u);  // returns once the running task has seen its stop and ended
  EXPECT_EQ(gate.stopped(), 1);
  EXPECT_FALSE(second_ran);

  bool third_ran = false;
  ASSERT_TRUE(pool.post([&](std::stop_token) { third_ran = true; }));
  pool.wait_idle();
  EXPECT_TRUE(third_ran);
}

}  // namespace
}  // namespace bracken::library
