// A gate in front of an object that may be shut down while other threads call into it: calls
// enter through the gate, close() refuses new calls and waits until those in progress on other
// threads have left. Calls the closing thread itself is inside of (a callback that closes the
// object it was called from) are not waited for, so closing from within never deadlocks.
#pragma once

#include "rns/thread_annotations.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rns::detail {

class CallGate {
 public:
  // Held while a call is inside; empty (false) when the gate was closed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    explicit Pass(CallGate* gate) : gate_(gate) {}
    CallGate* gate_ = nullptr;
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  Pass enter() {
    MutexLock lock(mutex_);
    if (closed_) return Pass();
    ++inside_;
    held().push_back(this);
    return Pass(this);
  }

  // Refuses every later call and waits for the calls of other threads to leave. Returns whether
  // this call closed it (false: it was closed already; it still waits).
  bool close() {
    MutexLock lock(mutex_);
    const bool was_open = !closed_;
    closed_ = true;
    const auto own = static_cast<std::size_t>(std::count(held().begin(), held().end(), this));
    left_.wait(mutex_, [&]() REQUIRES(mutex_) { return inside_ <= own; });
    return was_open;
  }

  bool closed() const {
    MutexLock lock(mutex_);
    return closed_;
  }

 private:
  // The gates the current thread is inside of, innermost last.
  static std::vector<const CallGate*>& held() {
    thread_local std::vector<const CallGate*> gates;
    return gates;
  }

  void leave() {
    {
      MutexLock lock(mutex_);
      auto& gates = held();
      auto it = std::find(gates.rbegin(), gates.rend(), this);
      if (it != gates.rend()) gates.erase(std::next(it).base());
      --inside_;
    }
    left_.notify_all();
  }

  mutable Mutex mutex_;
  CondVar left_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::size_t inside_ GUARDED_BY(mutex_) = 0;
};

}  // namespace rns::detail
