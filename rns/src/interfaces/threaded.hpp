// The part every interface with an I/O thread of its own shares: bringing that thread up and down.
#pragma once

#include "interfaces/io.hpp"
#include "rns/interface.hpp"
#include "rns/thread_annotations.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace rns {

class ThreadedInterface : public Interface {
 public:
  // open(), then run() on the interface's own thread. Does nothing once started or stopped; what
  // open() throws (a socket that cannot be bound) reaches the caller, and no thread starts.
  void start() final;
  // Marks the interface stopping, wakes its thread and joins it, then goes offline and close()s.
  // Idempotent. On the interface's own thread (inside one of its handlers) it cannot join: it only
  // asks the thread to end, and a later stop() (or the destructor) finishes the job.
  void stop() final;

 protected:
  using Interface::Interface;
  // Every concrete interface calls stop() first thing in its own destructor, while the members
  // that run() uses still exist. What is left here is a thread whose owner destroyed the interface
  // from inside that thread (an on_detach handler): it cannot be joined, so it is let go, and it
  // touches nothing of the interface after that handler returns.
  ~ThreadedInterface() override;

  // Runs in start() before the thread begins.
  virtual void open() {}
  // The thread's body; returns once stopping() holds (or earlier, on its own).
  virtual void run() = 0;
  // Runs in stop() after the thread has ended: releases sockets and sub-interfaces.
  virtual void close() {}

  bool stopping() const { return stopping_.load(); }
  // run() polls its fd; stop() wakes it.
  io::Waker& waker() { return waker_; }

 private:
  bool on_own_thread() const;

  io::Waker waker_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> thread_id_{};  // set by the thread itself as it begins
  Mutex stop_mu_;   // serialises stop(): each returns only once the thread is joined and closed
  Mutex start_mu_;
  std::thread thread_ GUARDED_BY(start_mu_);
};

}  // namespace rns
