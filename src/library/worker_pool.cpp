#include "library/worker_pool.hpp"

#include <exception>
#include <utility>

#include "util/console.hpp"
#include "util/priority.hpp"

namespace bracken::library {

WorkerPool::WorkerPool(int threads) : size_(threads < 1 ? 1 : threads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(Task task) {
  {
    util::MutexLock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Threads start with the first task: a program that never syncs never has sync threads.
    if (threads_.size() < static_cast<std::size_t>(size_))
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  changed_.notify_all();
  return true;
}

std::size_t WorkerPool::stop() {
  std::vector<std::jthread> threads;
  std::size_t dropped = 0;
  {
    util::MutexLock lock(mutex_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads) t.join();
  {
    util::MutexLock lock(mutex_);
    stopping_ = false;
  }
  changed_.notify_all();
  return dropped;
}

void WorkerPool::wait_idle() {
  util::MutexLock lock(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return queue_.empty() && running_ == 0; });
}

void WorkerPool::work(std::stop_token stop) {
  // Background work: it gives way to the web interface's thread when both want the CPU.
  util::lower_this_threads_priority();
  util::MutexLock lock(mutex_);
  while (true) {
    changed_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task(stop);
    } catch (const std::exception& e) {
      // Tasks report their own failures; one that escapes must not end the thread.
      util::say(std::string("Background task failed: ") + e.what());
    }
    lock.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace bracken::library
