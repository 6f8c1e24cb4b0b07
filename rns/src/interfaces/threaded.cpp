#include "interfaces/threaded.hpp"

namespace rns {

ThreadedInterface::~ThreadedInterface() {
  if (!thread_.joinable()) return;
  if (on_own_thread()) {
    thread_.detach();
  } else {
    // Only when a concrete interface did not stop itself: a late join rather than a thread left
    // running into freed memory.
    stopping_ = true;
    waker_.wake();
    thread_.join();
  }
}

bool ThreadedInterface::on_own_thread() const { return thread_id_.load() == std::this_thread::get_id(); }

void ThreadedInterface::start() {
  MutexLock lock(start_mu_);
  if (thread_.joinable() || stopping_) return;
  open();
  thread_ = std::thread([this] {
    // Wait until start() has stored thread_ and let go of the lock: from here on the owner may
    // destroy the interface inside a handler, and start() must not be left running on it.
    { MutexLock published(start_mu_); }
    thread_id_ = std::this_thread::get_id();
    run();
  });
}

void ThreadedInterface::stop() {
  stopping_ = true;
  waker_.wake();
  // From a handler on the thread itself: it cannot join itself, and it must not wait for a lock
  // that a stop() on another thread holds while joining it.
  if (on_own_thread()) return;
  MutexLock lock(stop_mu_);
  std::thread thread;
  {
    MutexLock started(start_mu_);
    thread = std::move(thread_);
  }
  // Joined without start_mu_, which the thread takes once as it begins.
  if (thread.joinable()) thread.join();
  set_online(false);
  close();
}

}  // namespace rns
