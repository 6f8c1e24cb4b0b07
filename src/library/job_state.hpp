// The state of background jobs that a page shows while they work: an id, the kind, whether it is
// still running, a line saying how far it got, and its final message. Kept in memory, so a page
// that shows a job survives any number of reloads while the program runs (a job that a stop cut
// off is gone with it, as its thread is). Only the newest MAX_KEPT_JOBS are kept.
//
// Thread-safety: every function may be called from any thread; each takes one lock over the
// whole board. Errors: none; an unknown id reads as absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bracken::library {

inline constexpr std::size_t MAX_KEPT_JOBS = 200;

enum class JobState { running, succeeded, failed };

// What a page shows of one job. `message` is plain text (the page escapes it) and is set when the
// job ends; `progress` is plain text too.
struct JobView {
  std::int64_t id = 0;
  std::string kind;
  JobState state = JobState::running;
  std::string progress;
  std::string message;
  std::chrono::steady_clock::time_point started;
};

// Registers a running job and returns its id (ids start at 1 and are never reused while the
// program runs).
std::int64_t begin_job(std::string_view kind, std::string_view progress = "");
void set_job_progress(std::int64_t id, std::string_view progress);
// Ends the job with its final message; later calls for the same job change nothing.
void finish_job(std::int64_t id, JobState state, std::string_view message);
std::optional<JobView> job_view(std::int64_t id);

}  // namespace bracken::library
