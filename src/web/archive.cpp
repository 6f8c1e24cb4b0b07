#include "web/archive.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "library/job_state.hpp"
#include "library/jobs.hpp"
#include "library/worker_pool.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "web/add.hpp"
#include "web/pages.hpp"
#include "web/respond.hpp"
#include "web/settings.hpp"
#include "web/templates.hpp"
#include "library/link_check.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// ---- Writing ---------------------------------------------------------------------------------

void put(std::FILE* out, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size())
    throw std::system_error(errno, std::generic_category(), "Could not write the export");
}

// One record as one line. Stored text that is not valid UTF-8 (it should not happen: every
// writer sanitises) is written with U+FFFD in its place rather than failing the export.
void put_line(std::FILE* out, const ordered_json& record) {
  put(out, record.dump(-1, ' ', false, json::error_handler_t::replace));
  put(out, "\n");
}

// A read transaction: one consistent view of the store for a whole export, taken without the
// write lock (store::Transaction takes it first), so that pages are still saved while a large
// collection is written out. Rolled back at the end: it changes nothing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(store::Connection& conn) : conn_(conn) { conn_.exec("BEGIN"); }
  ~ReadSnapshot() {
    try {
      conn_.rollback();
    } catch (...) {
      // Closing the connection ends it too.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  store::Connection& conn_;
};

void check_stop(const ArchiveWatch& watch) {
  if (watch.stop.stop_requested()) throw ArchiveStopped();
}

void finish(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not write the export");
  std::rewind(out);
}

// ---- Restoring -------------------------------------------------------------------------------

// Writers of the records the reader checked; a record may still be skipped for what is (or is
// not) on this instance.
struct Skip {
  SkipReason reason;
};

void restore_page(store::Connection& conn, const library::ArchivePage& page, RestoreCounts& counts) {
  const bool known = conn.query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", page.url).has_value();
  // Stamped now until the tags are set (a new page's tags then name no removal), then with the
  // archive's time; without one it keeps now.
  const std::int64_t id = store::upsert_page(conn, {page.url, page.title, page.body, page.note, "",
                                                    page.summary, std::string_view(page.reticulum_dest)});
  conn.run("DELETE FROM links WHERE page_id = ?", id);
  for (const auto& link : page.links)
    conn.run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", id, link.url, link.label);
  store::_set_page_tags(id, fmt::format("{}", fmt::join(page.tags, ", ")), &conn);
  if (page.last_modified)
    conn.run("UPDATE pages SET last_modified = ? WHERE id = ?", *page.last_modified, id);
  // What the link checker learned; the page is due again a check period after its last check.
  if (page.health) {
    const auto& h = *page.health;
    conn.run("INSERT OR REPLACE INTO link_health (page_id, state, checked_at, moved_to, failures, last_failure_at, "
             "detail, due_at) VALUES (?, ?, ?, ?, ?, ?, ?, ifnull(strftime('%Y-%m-%dT%H:%M:%S', ?, ?), ''))",
             id, h.state, h.checked_at, h.moved_to, h.failures, h.last_failure_at, h.detail, h.checked_at,
             fmt::format("+{} days", library::RECHECK_DAYS));
  }
  ++(known ? counts.pages_merged : counts.pages_new);
  counts.links_dropped += page.links_dropped;
}

void restore_subscription(store::Connection& conn, const library::ArchiveSubscription& sub, RestoreCounts& counts) {
  conn.run(
      "INSERT INTO subscriptions (dest_hash, name, auto_sync, last_sync) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(dest_hash) DO UPDATE SET name=excluded.name, auto_sync=excluded.auto_sync, "
      "last_sync=excluded.last_sync",
      sub.dest_hash, sub.name, sub.auto_sync, sub.last_sync);
  ++counts.subscriptions;
}

void restore_remote_page(store::Connection& conn, const library::ArchiveRemotePage& page, RestoreCounts& counts) {
  const auto sub = conn.query_one<std::int64_t>("SELECT id FROM subscriptions WHERE dest_hash = ?", page.subscription);
  if (!sub) throw Skip{SkipReason::unknown_subscription};
  conn.run(
      "INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(subscription_id, url) DO UPDATE SET title=excluded.title, note=excluded.note, "
      "tags=excluded.tags",
      *sub, page.url, page.title, page.note, page.tags);
  ++counts.remote_pages;
}

void restore_setting(store::Connection& conn, const library::ArchiveSetting& setting, RestoreCounts& counts) {
  conn.run("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           setting.key, setting.value);
  ++counts.settings;
}

std::string_view reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::not_http_url: return "without an http or https URL";
    case SkipReason::wrong_type: return "with a missing or mistyped field";
    case SkipReason::too_large: return "with a field over its size limit";
    case SkipReason::bad_value: return "with a malformed value";
    case SkipReason::unknown_subscription: return "of a subscription not in the archive";
    case SkipReason::unknown_record: return "of a kind this version does not take";
  }
  return "";
}

// Seconds since the epoch of a stored local time, or nullopt when it is not one.
std::optional<long long> epoch_seconds(std::string_view stamp) {
  if (!library::is_stored_timestamp(stamp)) return std::nullopt;
  std::tm tm{};
  const std::string text(stamp);
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(t);
}

// Text for one line of a bookmark file: line breaks and tabs become blanks (importers read
// the file line by line), then HTML-escaped.
std::string one_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return esc(flat);
}

std::string today() { return util::local_timestamp().substr(0, 10); }

Response file_download(std::shared_ptr<std::FILE> file, std::string content_type, const std::string& filename) {
  Response response;
  response.content_type = std::move(content_type);
  response.headers.set("Content-Disposition", fmt::format("attachment; filename={}", filename));
  response.body_file = std::move(file);
  return response;
}

}  // namespace

long long RestoreCounts::skipped_total() const {
  long long total = 0;
  for (const auto& [reason, count] : skipped) total += count;
  return total;
}

ArchiveCounts write_archive(store::Connection& conn, std::FILE* out, const ArchiveWatch& watch) {
  ArchiveCounts counts;
  long long records = 0;
  ReadSnapshot snapshot(conn);
  const long long total =
      watch.progress ? conn.query_one<long long>("SELECT count(*) FROM pages").value_or(0) : 0;
  if (watch.progress) watch.progress(0, total);

  ordered_json header;
  header["format"] = ARCHIVE_FORMAT;
  header["version"] = ARCHIVE_VERSION;
  header["exported"] = util::local_timestamp();
  put_line(out, header);

  // Only keys with a stored value: a default stays a default on the restoring instance.
  for (const auto key : ARCHIVE_SETTINGS) {
    const auto value = conn.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key);
    if (!value) continue;
    put_line(out, ordered_json{{"type", "setting"}, {"key", key}, {"value", *value}});
    ++counts.settings, ++records;
  }

  auto pages = conn.prepare(
      "SELECT id, url, title, body, summary, note, last_modified, reticulum_dest FROM pages ORDER BY id");
  while (pages.step()) {
    const std::int64_t id = pages.integer(0);
    ordered_json record;
    record["type"] = "page";
    record["url"] = pages.text(1);
    record["title"] = pages.text(2);
    record["body"] = pages.text(3);
    record["summary"] = pages.text(4);
    record["note"] = pages.text(5);
    record["tags"] = store::_get_page_tags(id, &conn);
    record["last_modified"] = pages.text(6);
    record["reticulum_dest"] = pages.text(7);
    auto links = ordered_json::array();
    for (auto& [url, label] : conn.query<std::string, std::string>(
             "SELECT url, label FROM links WHERE page_id = ? ORDER BY id", id))
      links.push_back(ordered_json{{"url", std::move(url)}, {"label", std::move(label)}});
    record["links"] = std::move(links);
    // Last, so that a reader that predates it finds the record as it always was.
    if (const auto h = conn.query_one<std::string, std::string, std::string, std::int64_t, std::string, std::string>(
            "SELECT state, checked_at, moved_to, failures, last_failure_at, detail FROM link_health "
            "WHERE page_id = ? AND (state <> '' OR failures > 0)",
            id)) {
      record["health"] = ordered_json{{"state", std::get<0>(*h)},       {"checked_at", std::get<1>(*h)},
                                      {"moved_to", std::get<2>(*h)},    {"failures", std::get<3>(*h)},
                                      {"last_failure_at", std::get<4>(*h)}, {"detail", std::get<5>(*h)}};
    }
    put_line(out, record);
    ++counts.pages, ++records;
    if (watch.progress) watch.progress(counts.pages, total);
    check_stop(watch);
  }

  auto subs = conn.prepare("SELECT dest_hash, name, auto_sync, last_sync FROM subscriptions ORDER BY id");
  while (subs.step()) {
    put_line(out, ordered_json{{"type", "subscription"},
                               {"dest_hash", subs.text(0)},
                               {"name", subs.text(1)},
                               {"auto_sync", subs.integer(2) != 0 ? 1 : 0},
                               {"last_sync", subs.text(3)}});
    ++counts.subscriptions, ++records;
  }

  auto remote = conn.prepare(
      "SELECT s.dest_hash, rp.url, rp.title, rp.note, rp.tags FROM remote_pages rp "
      "JOIN subscriptions s ON s.id = rp.subscription_id ORDER BY rp.id");
  while (remote.step()) {
    put_line(out, ordered_json{{"type", "remote_page"},
                               {"subscription", remote.text(0)},
                               {"url", remote.text(1)},
                               {"title", remote.text(2)},
                               {"note", remote.text(3)},
                               {"tags", remote.text(4)}});
    ++counts.remote_pages, ++records;
  }

  put_line(out, ordered_json{{"type", "end"}, {"records", records}});
  finish(out);
  return counts;
}

RestoreCounts restore_archive(store::Connection& conn, std::string_view data, const ArchiveWatch& watch) {
  library::ArchiveReader reader(data);
  const long long total = watch.progress ? library::count_page_lines(data) : 0;
  long long pages = 0;
  if (watch.progress) watch.progress(0, total);

  RestoreCounts counts;
  store::Transaction restore(conn);  // a refusal or a stop anywhere below rolls back everything
  while (const auto record = reader.next()) {
    check_stop(watch);
    try {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, library::ArchivePage>) restore_page(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveSubscription>) restore_subscription(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveRemotePage>) restore_remote_page(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveSetting>) restore_setting(conn, r, counts);
            else throw Skip{r.reason};
          },
          *record);
    } catch (const Skip& skip) {
      ++counts.skipped[skip.reason];
    }
    if (watch.progress && std::holds_alternative<library::ArchivePage>(*record)) watch.progress(++pages, total);
  }
  check_stop(watch);

  // Tags that merged pages no longer carry.
  store::_cleanup_orphaned_tags(conn);
  restore.commit();
  return counts;
}

long long write_bookmarks_file(store::Connection& conn, std::FILE* out) {
  long long count = 0;
  ReadSnapshot snapshot(conn);
  put(out, "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
           "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
           "<TITLE>Bookmarks</TITLE>\n");
  put(out, fmt::format("<H1>{}</H1>\n<DL><p>\n", one_line(store::get_site_name())));
  auto pages = conn.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id");
  while (pages.step()) {
    const std::string url = pages.text(1);
    // A manual entry may have any scheme; a browser would open a script address as a link.
    if (!util::is_http_url(url)) continue;
    std::string title = pages.text(2);
    if (title.empty()) title = url;
    std::string attributes = fmt::format("HREF=\"{}\"", esc(url));
    if (const auto added = epoch_seconds(pages.text(4))) attributes += fmt::format(" ADD_DATE=\"{}\"", *added);
    const std::string tags = fmt::format("{}", fmt::join(store::_get_page_tags(pages.integer(0), &conn), ","));
    if (!tags.empty()) attributes += fmt::format(" TAGS=\"{}\"", one_line(tags));
    put(out, fmt::format("    <DT><A {}>{}</A>\n", attributes, one_line(title)));
    if (const std::string note = pages.text(3); !note.empty()) put(out, fmt::format("    <DD>{}\n", one_line(note)));
    ++count;
  }
  put(out, "</DL><p>\n");
  finish(out);
  return count;
}

std::shared_ptr<std::FILE> spool_file(const std::filesystem::path& dir) {
  // An unnamed file where the system supports one; otherwise a named one, removed at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "export-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create a file for the export");
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Could not create a file for the export");
  }
  return std::shared_ptr<std::FILE>(file, [](std::FILE* f) { std::fclose(f); });
}

namespace {

// A file spooled beside the database and filled by `write`. When that disk is full, which is
// when taking the collection out matters most, it is spooled in the system's temporary
// directory instead.
std::shared_ptr<std::FILE> spooled(const std::function<void(std::FILE*)>& write) {
  const auto attempt = [&](const std::filesystem::path& dir) {
    auto file = spool_file(dir);
    write(file.get());
    return file;
  };
  try {
    return attempt(store::DATA_DIR());
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_space_on_device) throw;
  }
  return attempt(std::filesystem::temp_directory_path());
}

constexpr std::string_view RESTORE_JOB = "restore";
constexpr std::string_view EXPORT_JOB = "export";
constexpr std::string_view RESTORE_STOPPED = "The restore was stopped before it ended. Nothing was restored.";
constexpr std::string_view EXPORT_STOPPED = "The export was stopped before it ended.";
// A job's page asks the browser to load it again after this many seconds while the job runs.
constexpr int REFRESH_SECONDS = 2;
// The job board's progress line is rewritten every this many pages (and at the last one).
constexpr long long PROGRESS_STEP = 100;

// What the archive jobs share. Never destroyed, like everything a background thread reaches.
struct ArchiveJobs {
  util::Mutex mutex;
  std::set<std::int64_t> unfinished GUARDED_BY(mutex);  // posted and not yet run to their end
  std::optional<std::int64_t> export_running GUARDED_BY(mutex);
  // Finished exports waiting for their download, by job: at most one, as a new export drops it.
  // The files are anonymous, so taking one out and closing it is all its removal needs.
  std::map<std::int64_t, std::shared_ptr<std::FILE>> ready GUARDED_BY(mutex);
  std::function<void(std::stop_token, long long)> step_hook GUARDED_BY(mutex);
};

ArchiveJobs& archive_jobs() {
  static auto* jobs = new ArchiveJobs;
  return *jobs;
}

// One thread: a restore holds the database's write lock for its whole run, and an export is
// best taken after it, so they take turns.
library::WorkerPool& job_pool() {
  static auto* pool = new library::WorkerPool(1);
  return *pool;
}

std::string pages_text(long long done, long long total) {
  return fmt::format("{} of {} pages", library::with_thousands(done), library::with_thousands(std::max(done, total)));
}

ArchiveWatch job_watch(std::int64_t job, std::stop_token stop) {
  std::function<void(std::stop_token, long long)> hook;
  {
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    hook = jobs.step_hook;
  }
  return ArchiveWatch{stop, [job, stop, hook](long long done, long long total) {
                        if (hook) hook(stop, done);
                        if (done % PROGRESS_STEP == 0 || done >= total)
                          library::set_job_progress(job, pages_text(done, total));
                      }};
}

// Runs `work` for `job` on the job thread. A job the pool does not take (it is stopping) ends
// at once as failed; so does one that the stop drops before it ran (stop_archive_jobs).
void post_job(std::int64_t job, std::function<void(std::stop_token)> work) {
  ArchiveJobs& jobs = archive_jobs();
  {
    util::MutexLock lock(jobs.mutex);
    jobs.unfinished.insert(job);
  }
  const bool queued = job_pool().post([job, work = std::move(work)](std::stop_token stop) {
    work(stop);
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    jobs.unfinished.erase(job);
  });
  if (queued) return;
  bool restore = false;
  {
    util::MutexLock lock(jobs.mutex);
    jobs.unfinished.erase(job);
    if (jobs.export_running == job) jobs.export_running.reset();
    else restore = true;
  }
  library::finish_job(job, library::JobState::failed, restore ? RESTORE_STOPPED : EXPORT_STOPPED);
}

// The restore of an archive spooled in `file` (`size` bytes), mapped rather than read: the
// reader takes the whole file as one text, and the pages of a mapping can be dropped and read
// again instead of being held twice.
void run_restore(std::int64_t job, std::FILE* file, std::size_t size, std::stop_token stop) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file), 0);
  if (map == MAP_FAILED) {
    library::finish_job(job, library::JobState::failed,
                        fmt::format("Error: {}. Nothing was restored.", std::strerror(errno)));
    return;
  }
  library::JobState state = library::JobState::failed;
  std::string message;
  try {
    auto conn = store::get_db();
    const RestoreCounts counts =
        restore_archive(conn.get(), std::string_view(static_cast<const char*>(map), size), job_watch(job, stop));
    message = restore_message(counts);
    state = library::JobState::succeeded;
  } catch (const ArchiveRefused& refusal) {
    message = refusal_message(refusal);
  } catch (const ArchiveStopped&) {
    message = RESTORE_STOPPED;
  } catch (const std::exception& e) {
    // Whatever failed, the transaction was rolled back with it.
    message = fmt::format("Error: {}. Nothing was restored.", e.what());
  }
  ::munmap(map, size);
  library::finish_job(job, state, message);
}

void run_export(std::int64_t job, std::stop_token stop) {
  std::shared_ptr<std::FILE> file;
  library::JobState state = library::JobState::failed;
  std::string message;
  try {
    const ArchiveWatch watch = job_watch(job, stop);
    ArchiveCounts counts;
    file = spooled([&](std::FILE* out) {
      auto conn = store::get_db();
      counts = write_archive(conn.get(), out, watch);
    });
    message = fmt::format("The archive is ready: {} page(s), {} subscription(s), {} remote page(s) and {} setting(s).",
                          counts.pages, counts.subscriptions, counts.remote_pages, counts.settings);
    state = library::JobState::succeeded;
  } catch (const ArchiveStopped&) {
    message = EXPORT_STOPPED;
  } catch (const std::exception& e) {
    message = fmt::format("Error: {}", e.what());
  }
  {
    // The file is in place before the job reads as finished, so its page finds it.
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    if (jobs.export_running == job) jobs.export_running.reset();
    if (file) jobs.ready[job] = std::move(file);
  }
  library::finish_job(job, state, message);
}

Response refreshing(Response page) {
  page.headers.set("Refresh", std::to_string(REFRESH_SECONDS));
  return page;
}

}  // namespace

std::variant<std::int64_t, std::string> start_restore(std::string_view data) {
  // A file refused at its header changes nothing: say so at once.
  try {
    library::ArchiveReader header(data);
  } catch (const ArchiveRefused& refusal) {
    return refusal_message(refusal);
  }
  // The job's page is the settings page, whose first view stores the bookmarklet's token: a
  // write that would wait for the restore's transaction to end. It is stored before it starts.
  _get_bookmark_token();
  // The upload lives only as long as its request; the job reads its own copy.
  auto file = spooled([&](std::FILE* out) {
    put(out, data);
    finish(out);
  });
  const std::int64_t job = library::begin_job(RESTORE_JOB, pages_text(0, library::count_page_lines(data)));
  post_job(job, [job, file, size = data.size()](std::stop_token stop) { run_restore(job, file.get(), size, stop); });
  return job;
}

std::int64_t start_export() {
  std::int64_t job = 0;
  {
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    if (jobs.export_running) return *jobs.export_running;
    // A new export takes the place of one not downloaded: it would only be older.
    jobs.ready.clear();
    job = library::begin_job(EXPORT_JOB, "waiting to start");
    jobs.export_running = job;
  }
  post_job(job, [job](std::stop_token stop) { run_export(job, stop); });
  return job;
}

void stop_archive_jobs() {
  job_pool().stop();
  std::set<std::int64_t> cut_off;
  {
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    cut_off.swap(jobs.unfinished);
    jobs.export_running.reset();
    jobs.ready.clear();
  }
  for (const auto job : cut_off) {
    const auto view = library::job_view(job);
    library::finish_job(job, library::JobState::failed,
                        view && view->kind == RESTORE_JOB ? RESTORE_STOPPED : EXPORT_STOPPED);
  }
}

void _wait_for_archive_jobs() { job_pool().wait_idle(); }

void _set_archive_step_hook(std::function<void(std::stop_token, long long)> hook) {
  ArchiveJobs& jobs = archive_jobs();
  util::MutexLock lock(jobs.mutex);
  jobs.step_hook = std::move(hook);
}

Response handle_archive_export() { return _redirect(fmt::format("/archive/exporting/{}", start_export())); }

Response handle_archive_exporting(long long job_id, const Request& request) {
  const auto job = library::job_view(job_id);
  if (!job || job->kind != EXPORT_JOB) return _error(404);
  switch (job->state) {
    case library::JobState::running:
      return refreshing(
          handle_style_form(esc(fmt::format("Exporting the archive: {}...", job->progress)), request.gateway_host));
    case library::JobState::failed:
      return handle_style_form(esc(job->message), request.gateway_host);
    case library::JobState::succeeded:
      break;
  }
  return handle_style_form(
      fmt::format(R"({} <a href="/archive/download/{}">download the archive</a>)", esc(job->message), job_id),
      request.gateway_host);
}

Response handle_archive_download(long long job_id, const Request& request) {
  const auto job = library::job_view(job_id);
  if (!job || job->kind != EXPORT_JOB) return _error(404);
  std::shared_ptr<std::FILE> file;
  {
    ArchiveJobs& jobs = archive_jobs();
    util::MutexLock lock(jobs.mutex);
    if (const auto it = jobs.ready.find(job_id); it != jobs.ready.end()) {
      file = std::move(it->second);
      jobs.ready.erase(it);
    }
  }
  if (!file) {
    if (job->state == library::JobState::running) return _redirect(fmt::format("/archive/exporting/{}", job_id));
    return handle_style_form(
        R"(This archive was downloaded already, or a newer export replaced it. <a href="/export/archive">export again</a>)",
        request.gateway_host);
  }
  return file_download(std::move(file), "application/x-ndjson; charset=utf-8",
                       fmt::format("bracken-archive-{}.jsonl", today()));
}

Response handle_bookmarks_export() {
  auto file = spooled([](std::FILE* out) {
    auto conn = store::get_db();
    write_bookmarks_file(conn.get(), out);
  });
  return file_download(std::move(file), "text/html; charset=utf-8", fmt::format("bracken-bookmarks-{}.html", today()));
}

std::string refusal_message(const ArchiveRefused& refusal) {
  switch (refusal.kind()) {
    case ArchiveRefusal::not_archive:
      return "This file is not a Bracken archive. Nothing was restored.";
    case ArchiveRefusal::newer_version:
      return fmt::format("This archive has format version {}, newer than this Bracken reads (version {}). "
                         "Nothing was restored.",
                         refusal.version(), ARCHIVE_VERSION);
    case ArchiveRefusal::damaged:
      return fmt::format("The archive is damaged at line {} ({}). Nothing was restored.", refusal.line(),
                         refusal.what());
  }
  return refusal.what();
}

std::string restore_message(const RestoreCounts& c) {
  std::string message = fmt::format(
      "Restored {} page(s) ({} new, {} merged with pages saved here), {} subscription(s), {} remote page(s) "
      "and {} setting(s).",
      c.pages_new + c.pages_merged, c.pages_new, c.pages_merged, c.subscriptions, c.remote_pages, c.settings);
  if (const long long total = c.skipped_total(); total > 0) {
    std::string reasons;
    for (const auto& [reason, count] : c.skipped)
      reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", count, reason_text(reason));
    message += fmt::format(" Skipped {} record(s): {}.", total, reasons);
  }
  if (c.links_dropped > 0)
    message += fmt::format(" Left out {} link(s) without an http or https URL.", c.links_dropped);
  return message;
}

std::string your_data_section() {
  return fmt::format(
      R"(<h2>your data</h2><p>Take your whole collection with you: pages with their text, notes, tags and links, )"
      R"(subscriptions and settings (not your template, bookmarklet token or identity).</p>)"
      R"(<p><a href="/export/archive">export archive</a> | <a href="/export/bookmarks">export bookmarks file</a> )"
      R"(<small>(for a browser)</small></p>)"
      R"(<form method="post" action="/restore" enctype="multipart/form-data">{})"
      R"(<input type="file" name="archive" accept=".jsonl,application/x-ndjson"> )"
      R"(<button type="submit">restore archive</button></form>)"
      R"(<p><small>Restoring merges into what is saved here; where both have a page, the archive's version is kept.</small></p>)",
      _csrf_field());
}

bool looks_like_archive(std::string_view data) {
  try {
    library::ArchiveReader reader(data);
    return true;
  } catch (const ArchiveRefused& refusal) {
    return refusal.kind() != ArchiveRefusal::not_archive;  // a newer version is still an archive
  }
}

Response handle_archive_restore(const Request& request) {
  const UploadedFile* upload = nullptr;
  for (const auto& file : request.files)
    if (file.field == "archive") upload = &file;
  if (!upload || upload->bytes.empty())
    return handle_style_form("Choose an archive file to restore.", request.gateway_host);

  std::variant<std::int64_t, std::string> started;
  try {
    started = start_restore(upload->bytes);
  } catch (const std::system_error& e) {
    return handle_style_form(esc(fmt::format("Could not keep the uploaded file: {}. Nothing was restored.",
                                             e.code().message())),
                             request.gateway_host);
  }
  if (const auto* message = std::get_if<std::string>(&started))
    return handle_style_form(esc(*message), request.gateway_host);
  return _redirect(fmt::format("/archive/restoring/{}", std::get<std::int64_t>(started)));
}

Response handle_archive_restoring(long long job_id, const Request& request) {
  const auto job = library::job_view(job_id);
  if (!job || job->kind != RESTORE_JOB) return _error(404);
  if (job->state == library::JobState::running)
    return refreshing(
        handle_style_form(esc(fmt::format("Restoring the archive: {}...", job->progress)), request.gateway_host));
  return handle_style_form(esc(job->message), request.gateway_host);
}

}  // namespace bracken::web
