// Keeps the kept vector index (INDEX_FILE) up to date from a background thread of its own.
//
// Contract: after the live index changes (pages stored, deleted, a build), the thread writes it
// with save_index, at most once per `interval` while changes keep coming: the first change
// after a quiet spell is written at once, later ones wait out the rest of the interval. Never
// on a request's thread. Before such a write, a pool's graph that is due for a compaction
// (_compaction_due: mostly deleted slots) is rebuilt with compact_index on every core at the
// thread's low priority, so the write holds the compact graph. stop() writes once more when
// anything changed since, so that a clean stop leaves a file that matches the database; the
// program calls it before the database's last checkpoint.
//
// Ownership and threads: the saver owns its thread (a std::jthread), started by the
// constructor and joined by stop() or the destructor. stop() during a compaction cancels it:
// the build gives up after the points being added, publishes nothing (the live index stays as
// it was) and the thread ends, so stop() does not wait for the rest of the build. A failed
// write is printed ("Semantic index not saved: {error}") and tried again at the next
// interval; a failed compaction is printed ("Semantic index not compacted: {error}"), the write
// goes on, and it is tried again before the next write.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "util/thread_annotations.hpp"

namespace bracken::semantic {

inline constexpr std::chrono::seconds SAVE_INTERVAL{60};

class IndexSaver {
 public:
  explicit IndexSaver(std::chrono::milliseconds interval = SAVE_INTERVAL);
  ~IndexSaver();  // stop()
  IndexSaver(const IndexSaver&) = delete;
  IndexSaver& operator=(const IndexSaver&) = delete;

  // Cancels a compaction under way, joins the thread, then writes the index if it changed
  // since its last write (without compacting it). Idempotent; never throws (a failure is
  // printed).
  void stop() noexcept;

 private:
  void run();

  const std::chrono::milliseconds interval_;
  util::Mutex mutex_;
  util::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> cancel_{false};  // set by stop(): the compaction under way gives up
  bool stopped_ = false;  // touched only by the owner's thread
  std::jthread thread_;   // last: started once the rest is ready
};

}  // namespace bracken::semantic
