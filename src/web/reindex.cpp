#include "web/reindex.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "store/commit_counts.hpp"
#include "store/store.hpp"
#include "library/reindex.hpp"
#include "web/respond.hpp"
#include "web/settings.hpp"
#include "web/templates.hpp"
#include "util/console.hpp"
#include "util/priority.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::web {

using web::esc;

namespace {

constexpr std::string_view PROGRESS_KEY = "reindex_progress";
// Where and why the last run stopped ("stopped at 412 of 10,000: {reason}"), until a run starts.
constexpr std::string_view STOPPED_KEY = "reindex_stopped";

// One re-embedding thread, as the page sees it: running until the thread's last step.
struct ReindexRun {
  util::Mutex mutex;
  util::CondVar ended;
  bool finished GUARDED_BY(mutex) = false;

  bool done() {
    util::MutexLock lock(mutex);
    return finished;
  }
};

// Held over _reindex_thread: the handlers run on several threads at once, and two submits must
// not both find no run and start one each.
util::Mutex reindex_mutex;

// _reindex_thread: the current or last re-embedding, null before the first. Never destroyed:
// the thread is detached and may still run while the process ends.
auto* const _reindex_thread PT_GUARDED_BY(reindex_mutex) = new std::shared_ptr<ReindexRun>;

bool running(const std::shared_ptr<ReindexRun>& run) { return run && !run->done(); }

// Written in the transaction of the page's chunks: one commit per page, and the stored
// progress never counts a page whose chunks are not committed.
void progress(std::size_t done, std::size_t total, store::Connection& db) {
  store::set_setting(db, PROGRESS_KEY, fmt::format("{}/{}", done, total));
}

std::string status_paragraph() {
  const std::string stored = store::get_setting(PROGRESS_KEY, "");
  if (!stored.empty()) return fmt::format(R"(<p class="meta">Reindex in progress: {}</p>)", esc(stored));
  if (_reindex_running()) return R"(<p class="meta">Reindex running...</p>)";
  const std::string stopped = store::get_setting(STOPPED_KEY, "");
  if (!stopped.empty()) {
    return fmt::format(R"(<p class="meta">Reindex {}. The next run goes on from there.</p>)", esc(stopped));
  }
  return "";
}

}  // namespace

Response handle_reindex_form() {
  if (store::get_setting("semantic_search", "0") != "1") {
    return _respond(
        R"(<h2>semantic search index</h2><p>Semantic search is disabled. Enable it in <a href="/style">settings</a> to use embeddings.</p>)"
        R"(<p><a href="/">back to search</a></p>)");
  }
  std::int64_t embedded = 0, pages = 0;
  {
    auto conn = store::get_db();
    embedded = conn->query_one<std::int64_t>(
                       "SELECT COUNT(DISTINCT page_id) FROM chunks WHERE page_id IS NOT NULL")
                   .value_or(0);
    pages = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM pages").value_or(0);
  }
  return _respond(fmt::format(
      R"(<h2>semantic search index</h2><p>{} of {} pages have embeddings.</p>{}{})"
      R"(<form method="post" action="/reindex">{}<button type="submit">reindex all pages</button></form>)"
      R"(<p><a href="/">back to search</a></p>)",
      embedded, pages, status_paragraph(), model_status_paragraph(), _csrf_field()));
}

Response handle_reindex_submit(const FormFields& /*body*/) {
  util::MutexLock lock(reindex_mutex);
  if (running(*_reindex_thread)) {
    lock.unlock();
    return handle_reindex_form();
  }
  auto run = std::make_shared<ReindexRun>();
  // Detached: a run ends with the process, keeping the pages it committed.
  std::thread([run] {
    // Background work: its embedding and commits give way to the web interface's thread.
    util::lower_this_threads_priority();
    store::count_commits_as(store::Writer::reindex);
    _run();
    util::MutexLock lock(run->mutex);
    run->finished = true;
    run->ended.notify_all();
  }).detach();
  *_reindex_thread = std::move(run);
  lock.unlock();
  return _redirect("/reindex");
}

void _run() {
  // A failed run says where it stopped and why, on the console and on the page; the next run
  // goes on from there.
  std::string stopped;
  try {
    store::set_setting(STOPPED_KEY, "");
    library::reindex_all(nullptr, progress);
  } catch (const library::ReindexError& e) {
    stopped = e.what();
  } catch (const std::exception& e) {
    stopped = std::string("stopped: ") + e.what();
  } catch (...) {
    stopped = "stopped: unknown error";
  }
  if (!stopped.empty()) {
    util::say("Reindex " + stopped);
    try {
      store::set_setting(STOPPED_KEY, stopped);
    } catch (...) {
    }
  }
  try {
    store::set_setting(PROGRESS_KEY, "");
  } catch (...) {
  }
}

bool _reindex_running() {
  util::MutexLock lock(reindex_mutex);
  return running(*_reindex_thread);
}

void _wait_for_reindex() {
  std::shared_ptr<ReindexRun> run;
  {
    util::MutexLock lock(reindex_mutex);
    run = *_reindex_thread;
  }
  if (!run) return;
  util::MutexLock lock(run->mutex);
  run->ended.wait(run->mutex, [&]() REQUIRES(run->mutex) { return run->finished; });
}

}  // namespace bracken::web
