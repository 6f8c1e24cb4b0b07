// A fixed number of owned background threads that take tasks from one queue in order. Used for
// the slow work that the subscription pages start (syncs, mesh fetches), so that pressing
// "sync all" with fifty subscriptions runs two at a time instead of fifty threads at once.
//
// Ownership: the pool owns its std::jthreads; they start with the first task and are joined by
// stop(). Thread-safety: every member may be called from any thread except a pool thread's own
// task calling stop() or wait_idle() (it would wait for itself).
#pragma once

#include "util/thread_annotations.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace bracken::library {

class WorkerPool {
 public:
  // A task checks the token at its safe points and returns early when a stop was requested.
  using Task = std::function<void(std::stop_token)>;

  // At most `threads` tasks run at once; the threads run at background priority.
  explicit WorkerPool(int threads);
  // Stops as stop() does.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; it runs as soon as a thread is free. False when the pool is stopping: the
  // task is dropped.
  bool post(Task task);

  // Drops the queued tasks, asks the running ones to stop at their next safe point, and joins
  // every thread. Returns the number of queued tasks dropped. The pool can be used again
  // afterwards (new threads start with the next task).
  std::size_t stop();

  // Blocks until no task is queued or running.
  void wait_idle();

 private:
  void work(std::stop_token stop);

  const int size_;
  util::Mutex mutex_;
  // _any: its waits also end at a stop request; it waits on mutex_ itself (util::Mutex is a
  // lock), which the analysis sees held before and after.
  std::condition_variable_any changed_;
  std::deque<Task> queue_ GUARDED_BY(mutex_);
  int running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

}  // namespace bracken::library
