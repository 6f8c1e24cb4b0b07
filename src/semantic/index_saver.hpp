// Keeps the kept vector index (INDEX_FILE) up to date from a background thread of its own.
//
// Contract: after the live index changes (pages stored, deleted, a build), the thread writes it
// with save_index, at most once per `interval` while changes keep coming: the first change
// after a quiet spell is written at once, later ones wait out the rest of the interval. Never
// on a request's thread. stop() writes once more when anything changed since, so that a clean
// stop leaves a file that matches the database; the program calls it before the database's
// last checkpoint.
//
// Ownership and threads: the saver owns its thread (a std::jthread), started by the
// constructor and joined by stop() or the destructor. A failed write is printed ("Semantic
// index not saved: {error}") and tried again at the next interval.
#pragma once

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

  // Joins the thread, then writes the index if it changed since its last write. Idempotent;
  // never throws (a failure is printed).
  void stop() noexcept;

 private:
  void run();

  const std::chrono::milliseconds interval_;
  util::Mutex mutex_;
  util::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool stopped_ = false;  // touched only by the owner's thread
  std::jthread thread_;   // last: started once the rest is ready
};

}  // namespace bracken::semantic
