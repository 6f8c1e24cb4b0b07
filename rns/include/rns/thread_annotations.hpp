// Locks that Clang's thread-safety analysis can check: the stack's own copy (it depends on no
// part of Bracken). The macros are token for token those of Bracken's src/util/thread_annotations.hpp,
// so that a file including both sees one definition of each.
//
// The attribute macros mark which lock guards a value (GUARDED_BY, PT_GUARDED_BY) and which
// locks a function expects held (REQUIRES), takes (ACQUIRE), gives back (RELEASE) or must not
// be called with (EXCLUDES). A clang build with -Wthread-safety (scripts/test runs one) turns a
// read or write of a guarded value without its lock into a compile error; under g++ the macros
// expand to nothing and the types below are plain std::mutex and std::condition_variable.
//
// Mutex: a std::mutex the analysis knows as a capability. Not copyable, not movable.
// MutexLock: holds a Mutex for its scope; unlock() and lock() let a scope drop it for a while
//   (the analysis follows both). Used by one thread only.
// CondVar: a condition variable waited on with a held Mutex. Its waits return with the Mutex
//   held again; the analysis sees the Mutex held throughout, which is what the caller relies on.
// All three are safe to share between threads in the way std::mutex and
// std::condition_variable are; none of them throws except as std::mutex does (std::system_error
// when the system cannot lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in the analysis' messages).
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(capability(x))
// On a class: an object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)
// On a member or global: read or written only with the lock held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// On a pointer: what it points to is read or written only with the lock held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))
// On a lock: it is always taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE(acquired_after(__VA_ARGS__))
// On a function: the caller holds these locks, and still holds them when it returns.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
// On a function: it takes (gives back) these locks, or with no argument the object itself.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
// On a function: it takes the lock only when it returns the given value.
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the lock is held, and the analysis may assume so after.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(assert_capability(x))
// On a function: it returns a reference to this lock (for locks reached through an accessor).
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE(lock_returned(x))
// On a function: the analysis skips its body. Each use says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)

namespace rns {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;  // constant-initialised: a global Mutex is usable during static initialisation
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For the analysis only: tells it that the caller holds this lock where it cannot see so
  // (in a callback run under the lock by code it does not follow). Checks nothing.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Drops the lock until lock() takes it again; the destructor releases only a held lock.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Each wait gives up `mu` while it sleeps and holds it again when it returns; it may return
  // without a notification (spuriously), so callers wait in a loop over their condition:
  //   while (!ready_) changed_.wait(mu_);
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();  // the caller's MutexLock still owns the lock
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(held, deadline);
    held.release();
    return status;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout);
  }

  // The same, over a condition: each returns once `stop_waiting()` is true (checked first,
  // always with `mu` held), the timed ones also at the deadline with its last value. A predicate
  // that reads guarded values says so: [&]() REQUIRES(mu_) { return done_; }. (The analysis
  // cannot name the caller's lock from inside these templates, so it skips their bodies; that
  // `mu` is held at each call of the predicate follows from REQUIRES(mu), which it checks.)
  template <class Predicate>
  void wait(Mutex& mu, Predicate stop_waiting) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!stop_waiting()) wait(mu);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Predicate stop_waiting)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!stop_waiting()) {
      if (wait_until(mu, deadline) == std::cv_status::timeout) return stop_waiting();
    }
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate stop_waiting)
      REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout, std::move(stop_waiting));
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace rns
