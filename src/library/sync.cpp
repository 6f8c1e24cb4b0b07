#include "library/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "fetch/url.hpp"
#include "library/job_state.hpp"
#include "library/json_stream.hpp"
#include "library/jobs.hpp"
#include "library/worker_pool.hpp"
#include "mesh/client.hpp"
#include "rns/bytes.hpp"
#include "rns/reticulum.hpp"
#include "semantic/embed.hpp"
#include "store/commit_counts.hpp"
#include "store/store.hpp"
#include "util/console.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::library {

using json = nlohmann::ordered_json;

namespace {

// ---- Fetching another instance's list ---------------------------------------------------------

// Replaced by tests while background threads may be reading it. Never destroyed, like
// everything a background thread reaches (the lock has nothing to tear down).
util::Mutex fetcher_mutex;
auto* const site_list_fetcher PT_GUARDED_BY(fetcher_mutex) = new SiteListFetcher;

auto* const name_fetcher PT_GUARDED_BY(fetcher_mutex) = new NameFetcher;
auto* const list_page_fetcher PT_GUARDED_BY(fetcher_mutex) = new ListPageFetcher;

// Where report_fetch_progress goes on this thread: set for the length of one fetch.
using ProgressSink = std::function<void(std::uint64_t received, std::uint64_t total)>;
thread_local const ProgressSink* progress_sink = nullptr;

struct ProgressScope {
  explicit ProgressScope(const ProgressSink& sink) : saved(progress_sink) { progress_sink = &sink; }
  ~ProgressScope() { progress_sink = saved; }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  const ProgressSink* saved;
};

void mesh_progress(const mesh::Progress& p) { report_fetch_progress(p.received_bytes, p.total_bytes); }

std::string fetch_site_list(std::string_view dest_hash, std::string_view since) {
  SiteListFetcher fetcher;
  {
    util::MutexLock lock(fetcher_mutex);
    fetcher = *site_list_fetcher;
  }
  if (!fetcher) return mesh::fetch_remote_site_text(dest_hash, since, mesh_progress);
  return fetcher(dest_hash, since);
}

std::string fetch_page(std::string_view dest_hash, std::size_t limit, std::optional<std::int64_t> before) {
  ListPageFetcher by_page;
  bool list_faked = false;
  {
    util::MutexLock lock(fetcher_mutex);
    by_page = *list_page_fetcher;
    list_faked = static_cast<bool>(*site_list_fetcher);
  }
  if (by_page) return by_page(dest_hash, limit, before);
  if (list_faked) return fetch_site_list(dest_hash, "");
  return mesh::fetch_remote_site_page(dest_hash, limit, before, mesh_progress);
}

std::string fetch_name(std::string_view dest_hash) {
  NameFetcher by_name;
  bool list_faked = false;
  {
    util::MutexLock lock(fetcher_mutex);
    by_name = *name_fetcher;
    list_faked = static_cast<bool>(*site_list_fetcher);
  }
  if (by_name) return by_name(dest_hash);
  // A fake list stands for the whole mesh: its full list carries the name too.
  if (list_faked) return fetch_site_list(dest_hash, "");
  return mesh::fetch_remote_name_text(dest_hash, mesh_progress);
}

// ---- Checking what another instance sent ------------------------------------------------------

std::string join_tags(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined += ',';
    joined += tag;
  }
  return joined;
}

// A text member within `limit` bytes; `absent` when the member is missing or null.
std::optional<std::string> text_member(const json& record, const char* key, std::size_t limit,
                                       std::optional<std::string> absent = std::nullopt) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return absent;
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > limit) return std::nullopt;
  return text;
}

// Another instance's text without NUL and the other C0 controls but tab, line feed and
// carriage return: they show as nothing or break what they are copied into.
std::string without_controls(std::string text) {
  std::erase_if(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  return text;
}

// The record as it may be stored and shown, or nothing when it must be skipped: not an object,
// no text `url` or `title`, a URL that is not http or https, a note that is not text, tags that
// are not a list of text, or anything beyond the size bounds.
std::optional<RemoteSite> read_site_record(const json& record) {
  if (!record.is_object()) return std::nullopt;
  RemoteSite site;
  auto url = text_member(record, "url", MAX_REMOTE_URL_BYTES);
  if (!url || !util::is_http_url(*url)) return std::nullopt;
  site.url = std::move(*url);
  auto title = text_member(record, "title", MAX_REMOTE_TEXT_BYTES);
  if (!title) return std::nullopt;
  site.title = without_controls(std::move(*title));
  auto note = text_member(record, "note", MAX_REMOTE_TEXT_BYTES, "");
  if (!note) return std::nullopt;
  site.note = without_controls(std::move(*note));
  if (auto modified = text_member(record, "last_modified", MAX_REMOTE_TEXT_BYTES, ""); modified && util::is_timestamp(*modified))
    site.last_modified = std::move(*modified);

  const auto tags = record.find("tags");
  if (tags != record.end() && !tags->is_null()) {
    if (!tags->is_array()) return std::nullopt;
    std::size_t joined = 0;
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return std::nullopt;
      joined += tag.get_ref<const std::string&>().size() + 1;
      if (joined > MAX_REMOTE_TEXT_BYTES + 1) return std::nullopt;
      auto clean = without_controls(tag.get<std::string>());
      if (!clean.empty()) site.tags.push_back(std::move(clean));
    }
  }
  return site;
}

// ---- Pinning destinations in the stack's identity store ---------------------------------------

std::optional<rns::Bytes> hash_bytes(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  try {
    return rns::from_hex(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

void pin(std::string_view dest_hash) {
  const auto stack = mesh::attached_stack();
  const auto bytes = hash_bytes(dest_hash);
  if (stack && bytes) stack->transport().identities().pin(*bytes);
}

void unpin(std::string_view dest_hash) {
  const auto stack = mesh::attached_stack();
  const auto bytes = hash_bytes(dest_hash);
  if (stack && bytes) stack->transport().identities().unpin(*bytes);
}

// ---- Background threads -----------------------------------------------------------------------

// Never destroyed, like everything a background thread reaches: the process may end (std::exit)
// while a sync runs, and its thread must not find the pool gone. The ordered stop joins them.
WorkerPool& sync_pool() {
  static auto* pool = new WorkerPool(MAX_SYNC_THREADS);
  return *pool;
}
WorkerPool& fetch_pool() {
  static auto* pool = new WorkerPool(MAX_MESH_FETCHES);
  return *pool;
}

// The subscriptions whose sync is queued or running. One lock; held only to read or change it.
struct ActiveSyncs {
  util::Mutex mutex;
  std::set<long long> ids GUARDED_BY(mutex);
  std::map<long long, std::string> progress GUARDED_BY(mutex);  // of the syncs receiving a list
};

ActiveSyncs& active_syncs() {
  static auto* active = new ActiveSyncs;
  return *active;
}

void set_sync_progress(long long id, std::string text) {
  ActiveSyncs& active = active_syncs();
  util::MutexLock lock(active.mutex);
  if (text.empty()) active.progress.erase(id);
  else active.progress[id] = std::move(text);
}

std::string status_key(long long id) { return fmt::format("sync_status_{}", id); }

// Status writes take their own connection and commit at once. A worker whose write fails can
// only say so on the console.
void set_status(long long id, std::string_view status) {
  try {
    store::set_setting(status_key(id), status);
  } catch (const std::exception& e) {
    util::say(fmt::format("Sync of subscription {}: could not record status {}: {}", id, status, e.what()));
  }
}

// A sync that a stop cut off at a safe point; its open transaction is rolled back.
struct SyncStopped {};

// A synced page's one embedding: store_remote_embeddings embeds "{title}: {note}" and commits it
// in a transaction of its own on `conn` (none may be open).
void store_remote_embeddings_call_point(std::int64_t remote_page_id, const std::string& title,
                                        const std::string& note, store::Connection& conn) {
  semantic::store_remote_embeddings(remote_page_id, title, note, conn);
}

// Fetches and checks one answer. Failures leave through the exceptions of the fetcher and
// read_site_list.
SiteList fetch_checked(std::string_view hash, std::string_view since) {
  return read_site_list_text(fetch_site_list(hash, since));
}

// Applies an answer to the subscription's remote pages inside the caller's transaction: a full
// answer deletes what all_urls lacks, a partial one what it lists as removed; then every record
// is stored. Returns the ids of the stored records. Stops (SyncStopped) between two records
// when asked.
std::vector<std::int64_t> apply_list(store::Connection& conn, long long id, const SiteList& list,
                                     const std::stop_token& stop) {
  if (list.all_urls) {
    for (const auto& [page, url] :
         conn.query<std::int64_t, std::string>("SELECT id, url FROM remote_pages WHERE subscription_id = ?", id))
      if (!list.all_urls->contains(url)) conn.run("DELETE FROM remote_pages WHERE id = ?", page);
  } else if (list.removed) {
    for (const auto& url : *list.removed)
      conn.run("DELETE FROM remote_pages WHERE subscription_id = ? AND url = ?", id, url);
  }
  std::vector<std::int64_t> stored;
  for (const auto& site : list.sites) {
    if (stop.stop_requested()) throw SyncStopped{};
    try {
      const auto page = conn.query_one<std::int64_t>(
          "INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(subscription_id, url) DO UPDATE SET title=excluded.title, note=excluded.note, "
          "tags=excluded.tags RETURNING id",
          id, site.url, site.title, site.note, join_tags(site.tags));
      if (page) stored.push_back(*page);
    } catch (const store::Error& e) {
      // A refused record is skipped; but when SQLite has given up the whole transaction, or
      // the disk is full (every later record would be skipped too), going on would commit
      // half a sync.
      if (!conn.in_transaction() || dynamic_cast<const store::DiskFullError*>(&e)) throw;
    }
  }
  return stored;
}

// The `since` of the next sync: the answer's snapshot; from an older instance, the newest
// last_modified among its records, or for a partial answer without any the one asked with.
std::string next_watermark(const SiteList& list, std::string_view asked) {
  if (list.snapshot) return *list.snapshot;
  std::string newest = list.all_urls ? std::string() : std::string(asked);
  for (const auto& site : list.sites) newest = std::max(newest, site.last_modified);
  return newest;
}

// ---- Live lists for browsing ------------------------------------------------------------------

struct LiveLists {
  util::Mutex mutex;
  // By subscription id; the hash it was fetched from, so a list never shows under another peer.
  std::map<long long, std::pair<std::string, LiveList>> lists GUARDED_BY(mutex);
};
LiveLists& live_lists() {
  static auto* lists = new LiveLists;
  return *lists;
}

}  // namespace

namespace {

// Everything of the list but its records, which the caller has read: `sites`, when present,
// must be an array.
void read_list_members(const json& document, SiteList& list) {
  if (const auto sites = document.find("sites"); sites != document.end() && !sites->is_array())
    throw SiteListError("the site list is malformed.");
  if (const auto urls = document.find("all_urls"); urls != document.end()) {
    if (!urls->is_array()) throw SiteListError("the site list is malformed.");
    if (urls->size() > MAX_REMOTE_SITES) throw SiteListError("the site list holds more than 100,000 records.");
    list.all_urls.emplace();
    for (const auto& url : *urls)
      if (url.is_string()) list.all_urls->insert(url.get<std::string>());
  }
  if (const auto removed = document.find("removed"); removed != document.end() && !removed->is_null()) {
    if (!removed->is_array()) throw SiteListError("the site list is malformed.");
    if (removed->size() > MAX_REMOTE_SITES) throw SiteListError("the site list holds more than 100,000 records.");
    list.removed.emplace();
    for (const auto& url : *removed)
      if (url.is_string()) list.removed->insert(url.get<std::string>());
  }
  list.name = text_member(document, "name", MAX_REMOTE_TEXT_BYTES);
  if (auto snapshot = text_member(document, "snapshot", MAX_REMOTE_TEXT_BYTES); snapshot && util::is_timestamp(*snapshot))
    list.snapshot = std::move(*snapshot);
  if (const auto total = document.find("total"); total != document.end() && total->is_number_integer())
    list.total = total->get<long long>();
  if (auto next = text_member(document, "next", 32); next && !next->empty()) {
    std::int64_t cursor = 0;
    const auto [end, ec] = std::from_chars(next->data(), next->data() + next->size(), cursor);
    if (ec == std::errc() && end == next->data() + next->size() && cursor > 0) list.next = cursor;
  }
}

}  // namespace

SiteList read_site_list_text(std::string_view text) {
  SiteList list;
  std::size_t records = 0;
  json rest;
  try {
    // One record parsed at a time: the whole list parsed at once would take several times the
    // memory of its text.
    rest = read_json_streaming(text, "sites", [&](json&& record) {
      if (++records > MAX_REMOTE_SITES) throw SiteListError("the site list holds more than 100,000 records.");
      if (auto site = read_site_record(record)) list.sites.push_back(std::move(*site));
    });
  } catch (const JsonStreamError&) {
    throw SiteListError("the site list is not a JSON object.");
  }
  read_list_members(rest, list);
  return list;
}

SiteList read_site_list(const json& document) {
  if (!document.is_object()) throw SiteListError("the site list is not a JSON object.");
  return read_site_list_text(document.dump());
}

void set_site_list_fetcher(SiteListFetcher fetcher) {
  util::MutexLock lock(fetcher_mutex);
  *site_list_fetcher = std::move(fetcher);
}

void set_list_page_fetcher(ListPageFetcher fetcher) {
  util::MutexLock lock(fetcher_mutex);
  *list_page_fetcher = std::move(fetcher);
}

void set_name_fetcher(NameFetcher fetcher) {
  util::MutexLock lock(fetcher_mutex);
  *name_fetcher = std::move(fetcher);
}

void report_fetch_progress(std::uint64_t received_bytes, std::uint64_t total_bytes) {
  if (progress_sink && *progress_sink) (*progress_sink)(received_bytes, total_bytes);
}

std::string progress_text(std::uint64_t received_bytes, std::uint64_t total_bytes) {
  const auto kb = [](std::uint64_t bytes) { return (bytes + 512) / 1024; };
  return fmt::format("receiving {} of {} KB", kb(received_bytes), std::max<std::uint64_t>(kb(total_bytes), 1));
}

// ---- Syncs ------------------------------------------------------------------------------------

bool start_sync(long long id) {
  ActiveSyncs& active = active_syncs();
  {
    util::MutexLock lock(active.mutex);
    if (!active.ids.insert(id).second) return false;
  }
  set_status(id, "syncing");
  const bool queued = sync_pool().post([id](std::stop_token stop) {
    _sync_subscription(id, stop);
    ActiveSyncs& active = active_syncs();
    util::MutexLock lock(active.mutex);
    active.ids.erase(id);
  });
  if (!queued) {
    // The program is stopping: the sync never starts, like one cut off before its first step.
    util::MutexLock lock(active.mutex);
    active.ids.erase(id);
  }
  return queued;
}

std::vector<std::int64_t> auto_sync_ids() {
  std::vector<std::int64_t> ids;
  auto conn = store::get_db();
  auto st = conn->prepare("SELECT * FROM subscriptions WHERE auto_sync = 1");
  while (st.step()) ids.push_back(st.integer("id"));
  return ids;
}

bool _sync_running(long long id) {
  ActiveSyncs& active = active_syncs();
  util::MutexLock lock(active.mutex);
  return active.ids.contains(id);
}

std::string sync_progress(long long id) {
  ActiveSyncs& active = active_syncs();
  util::MutexLock lock(active.mutex);
  const auto it = active.progress.find(id);
  return it == active.progress.end() ? std::string() : it->second;
}

void _wait_for_syncs() {
  sync_pool().wait_idle();
  fetch_pool().wait_idle();
}

void stop_syncs() {
  sync_pool().stop();
  fetch_pool().stop();
  // Every sync thread has ended, so what is left are syncs that were dropped before they ran.
  ActiveSyncs& active = active_syncs();
  util::MutexLock lock(active.mutex);
  active.ids.clear();
}

namespace {

std::string resume_key(long long id) { return fmt::format("sync_resume_{}", id); }

// Where an interrupted paged first sync goes on: the cursor of its next page, the snapshot of
// its first page and the records stored so far, kept as "{cursor}|{snapshot}|{count}".
struct Resume {
  std::optional<std::int64_t> before;
  std::string snapshot;
  long long count = 0;
};

Resume read_resume(store::Connection& conn, long long id) {
  Resume r;
  const auto text = conn.query_one<std::string>("SELECT value FROM settings WHERE key = ?", resume_key(id));
  if (!text) return r;
  const std::size_t a = text->find('|'), b = a == std::string::npos ? a : text->find('|', a + 1);
  if (b == std::string::npos) return r;
  std::int64_t cursor = 0;
  long long count = 0;
  const char* s = text->data();
  if (std::from_chars(s, s + a, cursor).ec != std::errc() || cursor <= 0) return r;
  if (std::from_chars(s + b + 1, s + text->size(), count).ec != std::errc()) return r;
  const std::string snapshot = text->substr(a + 1, b - a - 1);
  if (!snapshot.empty() && !util::is_timestamp(snapshot)) return r;
  return Resume{cursor, snapshot, count};
}

// What became of a paged first sync.
enum class Paged { done, failed, whole_list };

// The paged first sync (see _sync_subscription). Each page is one transaction: its records and
// the cursor of the next page commit together, so a stop or a failure keeps every page before
// it. `stored` gets the ids of the records stored by this run (for their embeddings). A friend
// that answers with its whole list (with all_urls: it knows no pages) leaves it in `whole`.
Paged sync_in_pages(store::Connection& conn, long long id, const std::string& hash, const std::string& stored_name,
                    const std::stop_token& stop, std::vector<std::int64_t>& stored, SiteList& whole) {
  Resume resume = read_resume(conn, id);
  for (;;) {
    SiteList page;
    try {
      page = read_site_list_text(fetch_page(hash, SYNC_PAGE_SITES, resume.before));
    } catch (const mesh::SharingDisabledError&) {
      set_status(id, "error:That instance has sharing disabled.");
      return Paged::failed;
    } catch (const std::exception& e) {
      set_status(id, fmt::format("error:Could not sync — {}", e.what()));
      return Paged::failed;
    }
    if (stop.stop_requested()) throw SyncStopped{};
    set_sync_progress(id, "");
    if (page.all_urls) {
      whole = std::move(page);
      return Paged::whole_list;
    }
    // The first page's snapshot: every change after it reaches the next partial sync.
    if (!resume.before) resume.snapshot = page.snapshot.value_or("");
    conn.exec("BEGIN IMMEDIATE");
    const auto ids = apply_list(conn, id, page, stop);
    stored.insert(stored.end(), ids.begin(), ids.end());
    resume.count += static_cast<long long>(ids.size());
    if (page.next && page.next != resume.before) {
      resume.before = page.next;
      conn.run("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               resume_key(id), fmt::format("{}|{}|{}", *resume.before, resume.snapshot, resume.count));
      conn.commit();
      continue;
    }
    conn.run("DELETE FROM settings WHERE key = ?", resume_key(id));
    conn.run("UPDATE subscriptions SET last_sync = ?, watermark = ?, name = ? WHERE id = ?", util::utc_timestamp(),
             resume.snapshot, page.name.value_or(stored_name), id);
    conn.commit();
    set_status(id, fmt::format("done:{}", resume.count));
    return Paged::done;
  }
}

}  // namespace

void _sync_subscription(long long id) { _sync_subscription(id, std::stop_token{}); }

void _sync_subscription(long long id, std::stop_token stop) {
  const store::CountCommitsAs writer(store::Writer::sync);
  // The transfer's progress shows on the subscription's card while the list arrives.
  const ProgressSink sink = [id](std::uint64_t received, std::uint64_t total) {
    set_sync_progress(id, progress_text(received, total));
  };
  const ProgressScope scope(sink);
  struct ProgressClear {
    long long id;
    ~ProgressClear() { set_sync_progress(id, ""); }
  } const clear{id};
  try {
    set_status(id, "syncing");
    // One connection for the whole sync; giving it back rolls back what was not committed.
    auto conn = store::get_db();
    const auto sub = conn->query_one<std::string, std::string, std::string>(
        "SELECT dest_hash, name, ifnull(watermark, '') FROM subscriptions WHERE id = ?", id);
    if (!sub) {
      set_status(id, "error:Subscription not found.");
      return;
    }
    const std::string hash = std::get<0>(*sub), stored_name = std::get<1>(*sub), watermark = std::get<2>(*sub);
    const std::string since = util::is_timestamp(watermark) ? watermark : "";

    SiteList list;
    std::string asked = since;
    // A full fetch replaces what was fetched before; only fetch failures are reported here.
    const auto fetch_full = [&]() -> bool {
      try {
        list = fetch_checked(hash, "");
        asked.clear();
      } catch (const mesh::SharingDisabledError&) {
        set_status(id, "error:That instance has sharing disabled.");
        return false;
      } catch (const std::exception& e) {
        set_status(id, fmt::format("error:Could not sync — {}", e.what()));
        return false;
      }
      if (stop.stop_requested()) throw SyncStopped{};
      return true;
    };
    std::vector<std::int64_t> stored;
    bool done = false;
    if (since.empty()) {
      switch (sync_in_pages(*conn, id, hash, stored_name, stop, stored, list)) {
        case Paged::failed: return;
        case Paged::done: done = true; break;
        case Paged::whole_list: break;
      }
    } else {
      try {
        list = fetch_checked(hash, since);
      } catch (const mesh::SharingDisabledError&) {
        set_status(id, "error:That instance has sharing disabled.");
        return;
      } catch (const std::exception& e) {
        set_status(id, fmt::format("error:Could not sync — {}", e.what()));
        return;
      }
      if (stop.stop_requested()) throw SyncStopped{};
      // An older instance says nothing about what left its list: only the full list tells.
      if (!list.all_urls && !list.removed && !fetch_full()) return;
    }

    set_sync_progress(id, "");
    // A paged first sync has committed its pages itself.
    if (!done) {
      // The deletions, the upserts and the subscription's update are one transaction: a sync that
      // fails part way, or is stopped, leaves the remote pages as they were. It takes the write
      // lock first (waiting for another sync's commit as long as the busy time-out allows): a
      // transaction that read first could not write at all once another sync had committed after
      // its read.
      conn->exec("BEGIN IMMEDIATE");
      stored = apply_list(*conn, id, list, stop);
      const auto held = [&] {
        return conn->query_one<long long>("SELECT count(*) FROM remote_pages WHERE subscription_id = ?", id).value_or(0);
      };
      if (!list.all_urls && list.total && held() != *list.total) {
        // The changes did not add up to the other instance's list (a change missed, a record
        // skipped here): the full list puts it right. The fetch runs without the write lock.
        conn->rollback();
        if (!fetch_full()) return;
        conn->exec("BEGIN IMMEDIATE");
        stored = apply_list(*conn, id, list, stop);
      }
      conn->run("UPDATE subscriptions SET last_sync = ?, watermark = ?, name = ? WHERE id = ?", util::utc_timestamp(),
                next_watermark(list, asked), list.name.value_or(stored_name), id);
      // A whole list supersedes the pages of an interrupted paged sync.
      conn->run("DELETE FROM settings WHERE key = ?", resume_key(id));
      conn->commit();
      set_status(id, fmt::format("done:{}", stored.size()));
    }

    // Vectors of the synced pages, after the commit: each embedding is committed on its own,
    // and a failure (no model, a full disk) costs only that page's vector.
    if (store::get_setting("semantic_search", "0") == "1") {
      for (const auto page : stored) {
        if (stop.stop_requested()) return;
        try {
          const auto text = conn->query_one<std::string, std::string>(
              "SELECT ifnull(title, ''), ifnull(note, '') FROM remote_pages WHERE id = ?", page);
          if (text) store_remote_embeddings_call_point(page, std::get<0>(*text), std::get<1>(*text), *conn);
          conn->commit();  // the embedding's own writes, if it left them open
        } catch (const std::exception&) {
          conn->rollback();  // only the embedding's own unfinished writes
        }
      }
    }
  } catch (const SyncStopped&) {
    // The connection goes back and rolls the sync back; the status stays "syncing".
  } catch (const std::exception& e) {
    set_status(id, std::string("error:") + e.what());
  } catch (...) {
    set_status(id, "error:unknown failure");
  }
}

// ---- Subscribing ------------------------------------------------------------------------------

std::int64_t start_subscribe(const std::string& dest_hash) {
  const std::int64_t job = begin_job("subscribe", "asking for its name");
  const bool queued = fetch_pool().post([job, dest_hash](std::stop_token stop) {
    std::string name;
    // An older instance answers with its whole list: the job shows how far it has come.
    const ProgressSink sink = [job](std::uint64_t received, std::uint64_t total) {
      set_job_progress(job, progress_text(received, total));
    };
    const ProgressScope scope(sink);
    try {
      // Only the name is read here, from the name answer or from an older instance's whole
      // list (its records are the first sync's business); text that is not a JSON object
      // counts as no answer (the catch below).
      const json rest = read_json_streaming(fetch_name(dest_hash), "sites", [](json&&) {});
      name = text_member(rest, "name", MAX_REMOTE_TEXT_BYTES).value_or("");
    } catch (const mesh::SharingDisabledError&) {
      finish_job(job, JobState::failed, "That instance has sharing disabled.");
      return;
    } catch (const std::exception&) {
      finish_job(job, JobState::failed, "Could not reach that instance.");
      return;
    }
    if (stop.stop_requested()) return;
    try {
      {
        auto conn = store::get_db();
        conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?) "
                  "ON CONFLICT(dest_hash) DO UPDATE SET name=excluded.name",
                  dest_hash, name);
        conn->commit();
      }
      pin(dest_hash);
      finish_job(job, JobState::succeeded, fmt::format("Subscribed to {}.", name.empty() ? dest_hash : name));
    } catch (const std::exception& e) {
      finish_job(job, JobState::failed, std::string("Error: ") + e.what());
    }
  });
  if (!queued) finish_job(job, JobState::failed, "Could not reach that instance.");
  return job;
}

void remove_subscription(long long id) {
  std::optional<std::string> hash;
  bool hash_still_used = false;
  {
    auto conn = store::get_db();
    hash = conn->query_one<std::string>("SELECT dest_hash FROM subscriptions WHERE id = ?", id);
    conn->run("DELETE FROM remote_pages WHERE subscription_id = ?", id);
    conn->run("DELETE FROM subscriptions WHERE id = ?", id);
    conn->run("DELETE FROM settings WHERE key = ?", resume_key(id));
    conn->commit();
    // Hashes are stored as entered, so another row may name the same destination in other
    // letter cases: its pin stays.
    if (hash) {
      const auto mine = hash_bytes(*hash);
      for (const auto& other : conn->query<std::string>("SELECT dest_hash FROM subscriptions"))
        if (mine && hash_bytes(other) == mine) hash_still_used = true;
    }
  }
  if (hash && !hash_still_used) unpin(*hash);
}

void toggle_auto_sync(long long id) {
  auto conn = store::get_db();
  conn->run("UPDATE subscriptions SET auto_sync = 1 - auto_sync WHERE id = ?", id);
  conn->commit();
}

void pin_subscriptions() {
  if (!mesh::attached_stack()) return;
  auto conn = store::get_db();
  for (const auto& hash : conn->query<std::string>("SELECT dest_hash FROM subscriptions")) pin(hash);
}

// ---- Browsing before the first sync -----------------------------------------------------------

LiveList live_list(long long id, const std::string& dest_hash) {
  LiveLists& lists = live_lists();
  const auto now = std::chrono::steady_clock::now();
  {
    util::MutexLock lock(lists.mutex);
    const auto it = lists.lists.find(id);
    if (it != lists.lists.end() && it->second.first == dest_hash) {
      LiveList& list = it->second.second;
      switch (list.state) {
        case LiveList::State::fetching:
          return list;
        case LiveList::State::ready:
          if (now - list.started < LIVE_LIST_KEPT) return list;
          break;
        default: {
          LiveList failed = std::move(list);
          lists.lists.erase(it);
          return failed;
        }
      }
    }
    lists.lists[id] = {dest_hash, LiveList{LiveList::State::fetching, {}, now}};
  }

  const auto settle = [id, dest_hash](LiveList::State state, std::vector<RemoteSite> sites) {
    LiveLists& lists = live_lists();
    util::MutexLock lock(lists.mutex);
    const auto it = lists.lists.find(id);
    if (it == lists.lists.end() || it->second.first != dest_hash) return;
    it->second.second.state = state;
    it->second.second.sites = std::move(sites);
  };
  const bool queued = fetch_pool().post([dest_hash, settle](std::stop_token) {
    try {
      auto sites = read_site_list_text(fetch_site_list(dest_hash, "")).sites;
      // No more of it than of a stored list: one page shows at most MAX_BROWSE sites.
      if (sites.size() > static_cast<std::size_t>(MAX_BROWSE)) sites.resize(MAX_BROWSE);
      settle(LiveList::State::ready, std::move(sites));
    } catch (const mesh::SharingDisabledError&) {
      settle(LiveList::State::sharing_disabled, {});
    } catch (const std::exception&) {
      settle(LiveList::State::unreachable, {});
    }
  });
  if (!queued) settle(LiveList::State::unreachable, {});
  return LiveList{LiveList::State::fetching, {}, now};
}

// ---- Picks ------------------------------------------------------------------------------------

std::optional<std::int64_t> start_pick(std::string_view sub_id, bool import_all, const std::vector<std::string>& urls) {
  std::unordered_map<std::string, std::string> remote_tags;
  std::vector<std::string> chosen;
  std::string label;
  {
    auto conn = store::get_db();
    const auto remote =
        conn->query<std::string, std::string>("SELECT url, tags FROM remote_pages WHERE subscription_id = ?", sub_id);
    for (const auto& [url, tags] : remote) remote_tags.emplace(url, tags);
    // Pages saved here are never picked: a pick would fetch them again and overwrite them.
    if (import_all) {
      chosen = conn->query<std::string>(
          "SELECT r.url FROM remote_pages r WHERE r.subscription_id = ? "
          "AND NOT EXISTS (SELECT 1 FROM pages p WHERE p.url = r.url) ORDER BY r.id",
          sub_id);
    } else {
      for (const auto& url : urls)
        if (!conn->query_one<int>("SELECT 1 FROM pages WHERE url = ?", url)) chosen.push_back(url);
    }
    if (const auto sub = conn->query_one<std::string, std::string>(
            "SELECT dest_hash, name FROM subscriptions WHERE id = ?", sub_id))
      label = std::get<1>(*sub).empty() ? std::get<0>(*sub) : std::get<1>(*sub);
  }
  if (chosen.empty()) return std::nullopt;

  std::vector<PickEntry> entries;
  entries.reserve(chosen.size());
  for (auto& url : chosen) {
    // Tags follow only when the page will be stored under exactly the remote URL.
    std::string tags;
    const auto it = remote_tags.find(url);
    if (it != remote_tags.end() && !it->second.empty()) {
      try {
        if (fetch::clean_url(url) == url) tags = it->second;
      } catch (const std::exception&) {
        // Cannot be cleaned: the entry fails when it is taken.
      }
    }
    entries.push_back({std::move(url), std::move(tags)});
  }
  const std::int64_t job = create_pick_job(label.empty() ? "picked pages" : "picked from " + label, entries);
  wake_import_worker();
  return job;
}

}  // namespace bracken::library
