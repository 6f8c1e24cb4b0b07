#include "library/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include "fetch/fetch.hpp"
#include "library/save.hpp"
#include "store/pages.hpp"
#include "store/commit_counts.hpp"
#include "store/store.hpp"
#include "fetch/url.hpp"
#include "util/console.hpp"
#include "util/priority.hpp"
#include "util/text.hpp"
#include "store/tags.hpp"

namespace bracken::library {

namespace {

// An entry's tags as one tag string (the store's tag rules read it).
std::string join_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& tag : tags) out += (out.empty() ? "" : ", ") + tag;
  return out;
}

// The host a fetch goes to, for the one-at-a-time rule: "www." is the same site.
std::string host_of(std::string_view url) {
  try {
    std::string host = fetch::_parse_url(url).host;
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
  } catch (const std::exception&) {
    return std::string(url);  // unusable: it fails at once, on a "host" of its own
  }
}

ImportProgress read_progress(store::Connection& conn, std::int64_t job_id, std::string filename, std::string format,
                             std::int64_t skipped) {
  ImportProgress p{job_id, std::move(filename), std::move(format), 0, 0, 0, 0, skipped};
  auto st = conn.prepare("SELECT state, count(*) FROM import_entries WHERE job_id = ? GROUP BY state");
  st.bind_all(job_id);
  while (st.step()) {
    const std::string state = st.text(0);
    const std::int64_t n = st.integer(1);
    p.total += n;
    if (state == "fetched") p.fetched = n;
    else if (state == "failed") p.failed = n;
    else p.pending += n;
  }
  return p;
}

}  // namespace

std::string with_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return (n < 0 ? "-" : "") + digits;
}

std::string progress_text(const ImportProgress& p) {
  return fmt::format("{} / {} fetched, {} failed", with_thousands(p.fetched), with_thousands(p.total),
                     with_thousands(p.failed));
}

std::int64_t create_import_job(std::string_view filename, Format format, const ParseResult& parsed) {
  auto conn = store::get_db();
  store::Transaction tx(conn.get());
  conn->run("INSERT INTO import_jobs (filename, format, skipped) VALUES (?, ?, ?)", filename, format_name(format),
            static_cast<std::int64_t>(parsed.skipped.size()));
  const std::int64_t job = conn->last_insert_rowid();
  auto insert = conn->prepare(
      "INSERT INTO import_entries (job_id, url, title, note, tags, saved_at) VALUES (?, ?, ?, ?, ?, ?)");
  for (const Entry& e : parsed.entries) {
    insert.reset();
    insert.bind_all(job, e.url, e.title, e.note, join_tags(e.tags), e.saved_at);
    insert.run();
  }
  tx.commit();
  return job;
}

std::int64_t create_pick_job(std::string_view label, const std::vector<PickEntry>& entries) {
  auto conn = store::get_db();
  store::Transaction tx(conn.get());
  conn->run("INSERT INTO import_jobs (filename, format) VALUES (?, ?)", label, PICK_FORMAT);
  const std::int64_t job = conn->last_insert_rowid();
  auto insert = conn->prepare("INSERT INTO import_entries (job_id, url, tags) VALUES (?, ?, ?)");
  for (const PickEntry& e : entries) {
    insert.reset();
    insert.bind_all(job, e.url, e.tags);
    insert.run();
  }
  tx.commit();
  return job;
}

std::int64_t create_paste_import_job(const std::vector<PastedEntry>& entries, std::int64_t invalid) {
  auto conn = store::get_db();
  store::Transaction tx(conn.get());
  conn->run("INSERT INTO import_jobs (filename, format, skipped) VALUES (?, ?, ?)", "pasted list", PASTE_FORMAT,
            invalid);
  const std::int64_t job = conn->last_insert_rowid();
  auto insert = conn->prepare("INSERT INTO import_entries (job_id, url, note) VALUES (?, ?, ?)");
  for (const PastedEntry& e : entries) {
    insert.reset();
    insert.bind_all(job, e.url, e.note);
    insert.run();
  }
  tx.commit();
  return job;
}

std::optional<ImportProgress> import_progress(std::int64_t job_id) {
  auto conn = store::get_db();
  const auto job = conn->query_one<std::string, std::string, std::int64_t>(
      "SELECT filename, format, skipped FROM import_jobs WHERE id = ?", job_id);
  if (!job) return std::nullopt;
  return read_progress(conn.get(), job_id, std::get<0>(*job), std::get<1>(*job), std::get<2>(*job));
}

std::vector<ImportProgress> recent_import_jobs(int limit) {
  auto conn = store::get_db();
  std::vector<ImportProgress> out;
  for (const auto& [id, filename, format, skipped] : conn->query<std::int64_t, std::string, std::string, std::int64_t>(
           "SELECT id, filename, format, skipped FROM import_jobs WHERE format != ? ORDER BY id DESC LIMIT ?", PASTE_FORMAT,
           limit))
    out.push_back(read_progress(conn.get(), id, filename, format, skipped));
  return out;
}

std::vector<ImportFailure> import_failures(std::int64_t job_id, int limit) {
  auto conn = store::get_db();
  std::vector<ImportFailure> out;
  for (auto& [url, error] : conn->query<std::string, std::string>(
           "SELECT url, error FROM import_entries WHERE job_id = ? AND state = 'failed' ORDER BY id LIMIT ?", job_id,
           limit))
    out.push_back({std::move(url), std::move(error)});
  return out;
}

std::int64_t retry_failed_imports(std::int64_t job_id) {
  auto conn = store::get_db();
  const auto n = conn->run("UPDATE import_entries SET state = 'pending', error = '' WHERE job_id = ? AND state = 'failed'",
                           job_id);
  conn->commit();
  return n;
}

namespace {

std::int64_t page_id_of(store::Connection& conn, const std::string& url) {
  return conn.query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", url).value_or(0);
}

// A picked page, on the caller's transaction: saved when fetched, keeping the note and the
// destination hash of a page saved already; nothing saved when the fetch failed.
void save_picked(std::int64_t entry_id, const std::string& tags, const std::string& url, const std::optional<fetch::FetchResult>& page,
                 const std::string& failure, store::Connection& conn) {
  // A page saved here meanwhile (or under the cleaned form of the picked URL) stays exactly as
  // the user has it: its note, tags and so whether it is shared are the user's, not the friend's.
  if (page && !conn.query_one<int>("SELECT 1 FROM pages WHERE url = ?", url)) {
    const std::int64_t page_id = library::save_fetched_page(conn, url, *page, "", "");
    if (!tags.empty()) store::_set_page_tags(page_id, tags, &conn);
  }
  conn.run("UPDATE import_entries SET state = ?, error = ? WHERE id = ?", page ? "fetched" : "failed", failure,
           entry_id);
}

}  // namespace

ImportRunner::ImportRunner(PageFetcher fetch, int parallel) : fetch_(std::move(fetch)) {
  for (int i = 0; i < parallel; ++i)
    threads_.emplace_back([this] {
      // An import is background work: its parsing and saving give way to the web interface.
      util::lower_this_threads_priority();
      store::count_commits_as(store::Writer::import);
      work();
    });
}

ImportRunner::~ImportRunner() { stop(); }

void ImportRunner::stop() {
  {
    util::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ImportRunner::wake() {
  {
    util::MutexLock lock(mutex_);
    store_drained_ = false;
    resume_at_.reset();
  }
  changed_.notify_all();
}

void ImportRunner::wait_idle() {
  util::MutexLock lock(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || (store_drained_ && queue_.empty() && in_hand_ == 0); });
}

bool ImportRunner::refill() {
  auto conn = store::get_db();
  auto st = conn->prepare(
      "SELECT e.id, e.job_id, e.url, e.title, e.note, e.tags, e.saved_at, j.format FROM import_entries e "
      "JOIN import_jobs j ON j.id = e.job_id WHERE e.state = 'pending' ORDER BY e.id LIMIT ?");
  st.bind_all(static_cast<std::int64_t>(QUEUE_BATCH + claimed_.size()));
  bool any = false;
  while (st.step()) {
    const std::int64_t id = st.integer(0);
    if (claimed_.contains(id)) continue;
    const std::string format = st.text(7);
    Task task{id, st.integer(1), st.text(2), "", st.text(3), st.text(4), st.text(5), st.text(6),
              format == PICK_FORMAT, format == PASTE_FORMAT};
    task.host = host_of(task.url);
    claimed_.insert(id);
    queue_.push_back(std::move(task));
    any = true;
  }
  return any;
}

void ImportRunner::work() {
  util::MutexLock lock(mutex_);
  while (!stopping_) {
    if (resume_at_) {
      // Paused by a full disk: until the pause ends or wake() ends it sooner.
      if (!changed_.wait_until(mutex_, *resume_at_, [&]() REQUIRES(mutex_) { return stopping_ || !resume_at_; })) {
        resume_at_.reset();
        store_drained_ = false;
      }
      continue;
    }
    auto next = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Task& t) REQUIRES(mutex_) { return !busy_hosts_.contains(t.host); });
    if (next == queue_.end()) {
      // Nothing can start now: read more from the store unless it is known to be empty, or
      // wait for a fetch to end (its host frees up) or for new entries.
      bool found = false;
      if (!store_drained_ && queue_.empty()) {
        try {
          found = refill();
        } catch (const std::exception& e) {
          util::say(std::string("Import: cannot read the queue: ") + e.what());
        }
        if (!found) {
          store_drained_ = true;
          report_if_idle();
          continue;
        }
      }
      if (!found) changed_.wait(mutex_);
      continue;
    }
    Task task = std::move(*next);
    queue_.erase(next);
    busy_hosts_.insert(task.host);
    ++in_hand_;
    lock.unlock();
    bool disk_full = false;
    try {
      process(task);
    } catch (const store::DiskFullError&) {
      disk_full = true;
    } catch (const std::exception& e) {
      // The store itself failed (locked for too long): the entry stays pending and is taken
      // again at the next wake or start.
      util::say(fmt::format("Import: entry {} not saved: {}", task.entry_id, e.what()));
    }
    lock.lock();
    if (disk_full) {
      // Every entry would fetch its page only to fail the same way, over and over: the entry
      // stays pending, the queue goes back to the store, and the workers wait for space.
      if (!resume_at_)
        util::say(fmt::format("Import paused: {}. It goes on by itself within {} seconds of space being freed, "
                              "or at once when an import is started or retried.",
                              store::DiskFullError::DISK_FULL_TEXT, DISK_FULL_PAUSE.count()));
      resume_at_ = std::chrono::steady_clock::now() + DISK_FULL_PAUSE;
      for (const Task& queued : queue_) claimed_.erase(queued.entry_id);
      queue_.clear();
      store_drained_ = true;
    }
    busy_hosts_.erase(task.host);
    claimed_.erase(task.entry_id);
    --in_hand_;
    const bool line_due = ++processed_[task.job_id] >= PROGRESS_EVERY;
    if (line_due) processed_.erase(task.job_id);
    changed_.notify_all();
    if (line_due) {
      lock.unlock();
      report(task.job_id, false);
      lock.lock();
    }
    report_if_idle();
  }
}

void ImportRunner::report_if_idle() {
  // The last entry is done when nothing is queued or in hand and the store has no more: then
  // each job that moved since its last line gets its final line.
  if (!store_drained_ || !queue_.empty() || in_hand_ != 0 || processed_.empty()) {
    changed_.notify_all();
    return;
  }
  std::vector<std::int64_t> jobs;
  for (const auto& [job, n] : processed_) jobs.push_back(job);
  processed_.clear();
  mutex_.unlock();
  for (auto job : jobs) report(job, true);
  mutex_.lock();
  changed_.notify_all();
}

void ImportRunner::report(std::int64_t job_id, bool finished) {
  try {
    const auto p = import_progress(job_id);
    if (!p) return;
    if (finished && p->pending != 0) return;  // more of it is on its way
    util::say(fmt::format("Import {} ({}): {}", job_id, p->filename, progress_text(*p)));
  } catch (const std::exception&) {
    // A progress line is not worth failing an import for.
  }
}

void ImportRunner::process(const Task& task) {
  // A URL that cannot be cleaned (a malformed port) can be neither fetched nor saved.
  std::string url;
  try {
    url = fetch::clean_url(task.url);
  } catch (const std::exception& e) {
    util::MutexLock write(write_mutex_);
    auto conn = store::get_db();
    conn->run("UPDATE import_entries SET state = 'failed', error = ? WHERE id = ?", e.what(), task.entry_id);
    conn->commit();
    return;
  }

  std::optional<fetch::FetchResult> page;
  std::string failure;
  try {
    page = fetch_(url);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Stopping: the entry stays pending, whatever the fetch gave (a cancelled fetch fails), and
  // is fetched again at the next start.
  {
    util::MutexLock lock(mutex_);
    if (stopping_) return;
  }

  // The page, its tags and the entry's state in one transaction: after a stop, an entry is
  // either done with its page saved, or pending and fetched again.
  util::MutexLock write(write_mutex_);
  auto conn = store::get_db();
  store::Transaction tx(conn.get());
  if (task.pick) {
    save_picked(task.entry_id, task.tags, url, page, failure, conn.get());
    tx.commit();
    write.unlock();
    if (page) library::embed_saved_page(page_id_of(conn.get(), url), *page, conn.get());
    return;
  }
  if (task.paste) {
    // A pasted entry is saved only when fetched, with its own note; a failure is only counted.
    std::int64_t page_id = 0;
    if (page) page_id = library::save_fetched_page(conn.get(), url, *page, task.note, "");
    conn->run("UPDATE import_entries SET state = ?, error = ? WHERE id = ?", page ? "fetched" : "failed", failure,
              task.entry_id);
    tx.commit();
    write.unlock();
    if (page) library::embed_saved_page(page_id, *page, conn.get());
    return;
  }
  const auto existing = conn->query_one<std::int64_t, std::string>("SELECT id, ifnull(note, '') FROM pages WHERE url = ?", url);
  // A page saved already keeps its note unless the file gives one.
  const std::string note = !task.note.empty() ? task.note : existing ? std::get<1>(*existing) : "";
  std::int64_t page_id;
  if (page) {
    page_id = library::save_fetched_page(conn.get(), url, *page, note, "");
  } else if (!existing) {
    // Saved from what the file says; the entry's state tells that it was not fetched.
    page_id = store::upsert_page(conn.get(), {url, task.title.empty() ? url : task.title, "", note,
                                           "", "",
                                           std::nullopt});
  } else {
    page_id = std::get<0>(*existing);  // a page saved already keeps what it has
    if (!task.note.empty()) conn->run("UPDATE pages SET note = ? WHERE id = ?", task.note, page_id);
  }
  // Tags are added to those the page has; an import never takes one away.
  if (!task.tags.empty()) {
    std::string tags = task.tags;
    for (const auto& tag : store::_get_page_tags(page_id, &conn.get())) tags += ", " + tag;
    store::_set_page_tags(page_id, tags, &conn.get());
  }
  // The file's time is when the user saved the page; written after the tags, whose change
  // would otherwise stamp the page with now.
  if (!task.saved_at.empty()) conn->run("UPDATE pages SET last_modified = ? WHERE id = ?", task.saved_at, page_id);
  conn->run("UPDATE import_entries SET state = ?, error = ? WHERE id = ?", page ? "fetched" : "failed", failure,
            task.entry_id);
  tx.commit();
  write.unlock();  // the other workers' saves need not wait for this page's model run
  if (page) library::embed_saved_page(page_id, *page, conn.get());
}

namespace {

// The installed runner, and the process-wide one that wake_import_worker creates when none is
// installed. Neither the lock nor the fallback runner is ever destroyed: its threads live as
// long as the process, like the other background threads.
// (The lock has nothing to tear down.)
util::Mutex runner_lock;
ImportRunner* installed_runner GUARDED_BY(runner_lock) = nullptr;
ImportRunner* fallback_runner GUARDED_BY(runner_lock) = nullptr;

PageFetcher program_fetcher() {
  return [](const std::string& url) { return fetch::fetch_page(url); };
}

}  // namespace

std::unique_ptr<ImportRunner> start_import_worker() {
  // Imports that a stop cut off: say where each goes on from.
  std::vector<std::int64_t> unfinished;
  {
    auto conn = store::get_db();
    unfinished = conn->query<std::int64_t>("SELECT DISTINCT job_id FROM import_entries WHERE state = 'pending' ORDER BY job_id");
  }
  for (const auto job : unfinished)
    if (const auto p = import_progress(job))
      util::say(fmt::format("Import {} ({}): resuming at {}", job, p->filename, progress_text(*p)));
  return std::make_unique<ImportRunner>(program_fetcher());
}

void install_import_runner(ImportRunner* runner) {
  util::MutexLock lock(runner_lock);
  installed_runner = runner;
}

void wake_import_worker() {
  util::MutexLock lock(runner_lock);
  ImportRunner* runner = installed_runner;
  if (!runner) {
    if (!fallback_runner) fallback_runner = new ImportRunner(program_fetcher());
    runner = fallback_runner;
  }
  runner->wake();
}

void _wait_for_imports() {
  ImportRunner* r = nullptr;
  {
    util::MutexLock lock(runner_lock);
    r = installed_runner ? installed_runner : fallback_runner;
  }
  if (r) r->wait_idle();  // the installed runner outlives its tests; the fallback is never destroyed
}

}  // namespace bracken::library
