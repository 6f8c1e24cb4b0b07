/*
 * Keeps job records in a map behind one mutex: begin_job adds a running record, later calls look
 * it up by id and change it in place, and job_view hands out a snapshot. Once a record has left
 * the running state, nothing here alters it.
 */
#include "library/job_state.hpp"

#include "util/thread_annotations.hpp"

#include <map>

namespace bracken::library {

namespace {

struct Board {
  util::Mutex mutex;
  std::int64_t last_id GUARDED_BY(mutex) = 0;
  std::map<std::int64_t, JobView> jobs GUARDED_BY(mutex);  // by id, so the oldest is first
};

// Never destroyed: background threads may finish a job while the process ends.
Board& board() {
  static auto* b = new Board;
  return *b;
}

}  // namespace

std::int64_t begin_job(std::string_view kind, std::string_view progress) {
  Board& b = board();
  util::MutexLock lock(b.mutex);
  const std::int64_t id = ++b.last_id;
  // The new id is the highest key, so trimming drops the oldest job even if it still runs: with
  // 200 kept, adding id 201 erases id 1.
  b.jobs[id] = JobView{id, std::string(kind), JobState::running, std::string(progress), "",
                       std::chrono::steady_clock::now()};
  while (b.jobs.size() > MAX_KEPT_JOBS) b.jobs.erase(b.jobs.begin());
  return id;
}

void set_job_progress(std::int64_t id, std::string_view progress) {
  Board& b = board();
  util::MutexLock lock(b.mutex);
  const auto it = b.jobs.find(id);
  if (it != b.jobs.end() && it->second.state == JobState::running) it->second.progress = progress;
}

void finish_job(std::int64_t id, JobState state, std::string_view message) {
  Board& b = board();
  util::MutexLock lock(b.mutex);
  const auto it = b.jobs.find(id);
  // An id already trimmed away is ignored.
  if (it == b.jobs.end() || it->second.state != JobState::running) return;
  it->second.state = state;
  it->second.message = message;
}

std::optional<JobView> job_view(std::int64_t id) {
  Board& b = board();
  util::MutexLock lock(b.mutex);
  const auto it = b.jobs.find(id);
  if (it == b.jobs.end()) return std::nullopt;
  // Copied under the lock, so later updates or trimming cannot touch the caller's view.
  return it->second;
}

}  // namespace bracken::library
