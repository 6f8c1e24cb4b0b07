// Imports in the background. An uploaded file becomes a job: its entries are written to
// `import_entries` at once, each "pending"; worker threads then fetch them (at most
// MAX_PARALLEL_FETCHES at once, at most one at a time per host) through index_url and mark each
// "fetched" or "failed". A failed entry is still saved from what the file says (URL, title, tags,
// note) unless the page is saved already. The state lives in the database, so an import cut off
// by a stop goes on at the next start (start_import_worker), and a URL that the file names twice,
// or that is saved already, updates one page (the store's URLs are unique after clean_url).
#pragma once

#include "util/thread_annotations.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch/fetch.hpp"
#include "library/formats.hpp"

namespace bracken::library {

// Fetches at once at most, over all hosts; and entries read from the store per refill.
inline constexpr int MAX_PARALLEL_FETCHES = 4;
inline constexpr int QUEUE_BATCH = 500;
// Entries processed between two progress lines on the console (and one when a job ends).
inline constexpr int PROGRESS_EVERY = 100;
// How long the workers wait after a save failed for want of disk space before they try again.
inline constexpr std::chrono::seconds DISK_FULL_PAUSE{60};

struct ImportProgress {
  std::int64_t job_id = 0;
  std::string filename;
  std::string format;
  std::int64_t total = 0;
  std::int64_t fetched = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::int64_t skipped = 0;  // entries of the file that were never taken (see formats.hpp)
};

struct ImportFailure {
  std::string url;
  std::string error;
};

// "412 / 10,000 fetched, 9 failed"
std::string progress_text(const ImportProgress& progress);
// 10000 -> "10,000"
std::string with_thousands(std::int64_t n);

// Writes a job and its entries in one transaction and returns the job's id. Does not start
// anything: wake the worker afterwards.
std::int64_t create_import_job(std::string_view filename, Format format, const ParseResult& parsed);

// The format of a job made of pages picked from a subscription. Its entries differ from a
// file's: a page that cannot be fetched is not saved (the entry just fails), a page saved
// already keeps its note and destination hash, and an entry's tags replace the page's tags.
inline constexpr std::string_view PICK_FORMAT = "subscription";
struct PickEntry {
  std::string url;
  std::string tags;  // tag string; empty leaves the page's tags as they are
};
// Writes a pick job and its entries in one transaction and returns the job's id; `label` is
// shown where a file's name would be. Does not start anything: wake the worker afterwards.
std::int64_t create_pick_job(std::string_view label, const std::vector<PickEntry>& entries);

// A pasted JSON list (the import form): each entry is fetched like a file's, but one that fails
// is only counted (nothing is saved from it), and one that succeeds replaces the page's note
// with its own, empty or not, as saving the page by hand would. Its jobs have this format name.
inline constexpr std::string_view PASTE_FORMAT = "paste";
struct PastedEntry {
  std::string url;
  std::string note;
};
// Writes a paste job and its entries; `invalid` entries (not objects, or url/note not text) are
// kept as its skipped count, to be told as errors. Wake the worker afterwards.
std::int64_t create_paste_import_job(const std::vector<PastedEntry>& entries, std::int64_t invalid);

std::optional<ImportProgress> import_progress(std::int64_t job_id);
// The most recent file imports first (paste jobs are not among them).
std::vector<ImportProgress> recent_import_jobs(int limit);
std::vector<ImportFailure> import_failures(std::int64_t job_id, int limit);
// Puts a job's failed entries back to pending; returns how many.
std::int64_t retry_failed_imports(std::int64_t job_id);

// Fetches one page (cleaned URL): fetch_page in the program, a stand-in in tests. Throws on
// failure, with the failure's message. Fetches run in parallel; saving is one transaction per
// entry (the page, its tags and the entry's state together), one worker at a time.
using PageFetcher = std::function<fetch::FetchResult(const std::string& clean_url)>;

// The worker threads. Entries are taken from the store in id order; a task whose host is busy
// waits while other hosts go ahead.
class ImportRunner {
 public:
  explicit ImportRunner(PageFetcher fetch, int parallel = MAX_PARALLEL_FETCHES);
  // stop()
  ~ImportRunner();
  ImportRunner(const ImportRunner&) = delete;
  ImportRunner& operator=(const ImportRunner&) = delete;

  // New pending entries may be in the store (a job created, failures put back).
  void wake();
  // Waits until no entry is pending or in hand (tests and benchmarks).
  void wait_idle();
  // Stops between entries and returns when every thread has ended. An entry whose fetch is in
  // hand is not saved: it stays pending and is fetched again at the next start, so a stop
  // waits for fetches to return but not for their saves. (The program also cancels the
  // fetches in flight, see fetch::cancel_fetches.) An entry already saving finishes, in its one
  // transaction. Idempotent.
  void stop();

 private:
  struct Task {
    std::int64_t entry_id;
    std::int64_t job_id;
    std::string url;
    std::string host;
    std::string title, note, tags, saved_at;
    bool pick = false;  // the job's format is PICK_FORMAT
    bool paste = false;  // of a paste job: see PASTE_FORMAT
  };
  void work();
  // Reads pending entries that are not queued or in hand. False when none.
  bool refill() REQUIRES(mutex_);
  void process(const Task& task);
  void report(std::int64_t job_id, bool finished);
  // Gives up mutex_ while it writes the final lines, and holds it again when it returns.
  void report_if_idle() REQUIRES(mutex_);

  PageFetcher fetch_;
  std::vector<std::thread> threads_;

  util::Mutex write_mutex_;  // held while one worker saves: the workers write one at a time
  util::Mutex mutex_;
  util::CondVar changed_;
  std::vector<Task> queue_ GUARDED_BY(mutex_);            // read from the store, not yet in hand
  std::set<std::int64_t> claimed_ GUARDED_BY(mutex_);     // ids queued or in hand
  std::set<std::string> busy_hosts_ GUARDED_BY(mutex_);   // hosts with a fetch in hand
  int in_hand_ GUARDED_BY(mutex_) = 0;
  bool store_drained_ GUARDED_BY(mutex_) = false;  // the last refill found nothing; cleared by wake()
  // Set while paused by a full disk: when the workers try again. Cleared by wake().
  std::optional<std::chrono::steady_clock::time_point> resume_at_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::int64_t, int> processed_ GUARDED_BY(mutex_);  // per job, since the last progress line
};

// A new runner that fetches with fetch_page, for the program to own and install. Prints one
// "Import {id} ({file}): resuming at ..." line per job that a stop cut off; the runner then
// resumes them.
std::unique_ptr<ImportRunner> start_import_worker();
// Makes `runner` the one wake_import_worker() wakes; nullptr uninstalls. The caller keeps it
// alive while installed.
void install_import_runner(ImportRunner* runner);
// Wakes the installed runner. With none installed (handler tests that reach the store without
// a running program), a process-wide runner is created on first use and never destroyed.
void wake_import_worker();
// Waits until the program's runner has nothing pending or in hand; returns at once when it was
// never started (tests wait for picked pages with it).
void _wait_for_imports();

}  // namespace bracken::library
