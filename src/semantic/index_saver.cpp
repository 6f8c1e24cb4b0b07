#include "semantic/index_saver.hpp"

#include <atomic>
#include <exception>
#include <string>

#include "semantic/index.hpp"
#include "util/console.hpp"
#include "util/priority.hpp"

namespace bracken::semantic {

namespace {

// How often the thread looks for a change: a change waits at most this long beyond the
// interval. Looking costs one uncontended lock.
constexpr std::chrono::milliseconds LOOK_EVERY{1000};

void save_and_report() noexcept {
  try {
    save_index();
  } catch (const std::exception& e) {
    util::say(std::string("Semantic index not saved: ") + e.what());
  } catch (...) {
    util::say("Semantic index not saved: unknown error");
  }
}

// A compaction that fails (the database) leaves the live index as it was; the write goes on.
void compact_and_report(const std::atomic<bool>& cancel) noexcept {
  try {
    if (_compaction_due()) compact_index(&cancel);
  } catch (const std::exception& e) {
    util::say(std::string("Semantic index not compacted: ") + e.what());
  } catch (...) {
    util::say("Semantic index not compacted: unknown error");
  }
}

}  // namespace

IndexSaver::IndexSaver(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { run(); }) {}

IndexSaver::~IndexSaver() { stop(); }

void IndexSaver::run() {
  util::lower_this_threads_priority();  // background work: the web interface goes first
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_write = Clock::now();  // the first change is written at once
  util::MutexLock lock(mutex_);
  while (!stopping_) {
    const auto look = std::max(Clock::now() + std::min(LOOK_EVERY, interval_), next_write);
    wake_.wait_until(mutex_, look, [&]() REQUIRES(mutex_) { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    if (_index_needs_saving()) {
      // Deleted vectors pile up only through changes, so a compaction comes due only when a
      // write does too: the compacted graph is the one written.
      compact_and_report(cancel_);
      if (!cancel_.load()) {  // (stopping: stop() writes what is left)
        save_and_report();
        next_write = Clock::now() + interval_;
      }
    }
    lock.lock();
  }
}

void IndexSaver::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  cancel_.store(true);  // a compaction running gives up after the point it is adding
  {
    util::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  save_and_report();
}

}  // namespace bracken::semantic
