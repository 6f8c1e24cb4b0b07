#include "web/subscriptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fetch/fetch.hpp"
#include "library/save.hpp"
#include "store/store.hpp"
#include "fetch/url.hpp"
#include "semantic/embed.hpp"
#include "web/pages.hpp"
#include "web/respond.hpp"
#include "rns/bytes.hpp"
#include "rns/reticulum.hpp"
#include "mesh/client.hpp"
#include "web/templates.hpp"
#include "util/console.hpp"
#include "util/links.hpp"
#include "util/priority.hpp"
#include "util/text.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view CARD_STYLE = "border:1px solid #ddd;border-radius:4px;padding:0.9rem 1rem;margin-bottom:0.75rem";
constexpr std::string_view NOTE_STYLE = "margin-top:0.4rem;font-size:0.85rem;color:";
constexpr std::string_view ACTIONS_STYLE =
    "display:flex;gap:0.5rem;align-items:center;flex-wrap:wrap;margin-top:0.7rem";

// ---- Fetching another instance's list ---------------------------------------------------------

// Guards site_list_fetcher(): replaced by tests while sync threads may be reading it.
std::mutex& fetcher_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
SiteListFetcher& site_list_fetcher() {
  static auto* f = new SiteListFetcher;
  return *f;
}

json fetch_site_list(std::string_view dest_hash, std::string_view since) {
  SiteListFetcher fetcher;
  {
    std::lock_guard lock(fetcher_mutex());
    fetcher = site_list_fetcher();
  }
  if (!fetcher) return mesh::fetch_remote_sites(dest_hash, since);
  return fetcher(dest_hash, since);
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

// The record as it may be stored and shown, or nothing when it must be skipped: not an object,
// no text `url` or `title`, a URL that is not http or https, a note that is not text, tags that
// are not a list of text, or anything beyond the size bounds.
std::optional<RemoteSite> read_site_record(const json& record) {
  if (!record.is_object()) return std::nullopt;
  RemoteSite site;
  auto url = text_member(record, "url", MAX_REMOTE_URL_BYTES);
  if (!url || !util::linkable(*url)) return std::nullopt;
  site.url = std::move(*url);
  auto title = text_member(record, "title", MAX_REMOTE_TEXT_BYTES);
  if (!title) return std::nullopt;
  site.title = std::move(*title);
  auto note = text_member(record, "note", MAX_REMOTE_TEXT_BYTES, "");
  if (!note) return std::nullopt;
  site.note = std::move(*note);

  const auto tags = record.find("tags");
  if (tags != record.end() && !tags->is_null()) {
    if (!tags->is_array()) return std::nullopt;
    std::size_t joined = 0;
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return std::nullopt;
      site.tags.push_back(tag.get<std::string>());
      joined += site.tags.back().size() + 1;
      if (joined > MAX_REMOTE_TEXT_BYTES + 1) return std::nullopt;
    }
  }
  return site;
}

// The subscriber's own name member of a document: empty when it is not usable text.
std::string document_name(const json& document) {
  return text_member(document, "name", MAX_REMOTE_TEXT_BYTES).value_or("");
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

// ---- Sync threads -----------------------------------------------------------------------------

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

// One sync thread, as the pages see it: running until the thread's last step.
struct SyncRun {
  std::atomic<bool> finished{false};
};

// _sync_threads: subscription id -> the most recent sync started for it. Touched only by the
// thread serving HTTP requests, so it has no lock. Never destroyed, like everything a sync
// thread reaches: the threads are detached and may still run while the process ends.
std::map<long long, std::shared_ptr<SyncRun>>& _sync_threads() {
  static auto* threads = new std::map<long long, std::shared_ptr<SyncRun>>;
  return *threads;
}

// The number of sync threads that have not ended, for _wait_for_syncs. Guarded by `mutex`.
struct LiveSyncs {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};
LiveSyncs& live_syncs() {
  static auto* live = new LiveSyncs;
  return *live;
}

void start_sync(long long id) {
  set_status(id, "syncing");
  auto run = std::make_shared<SyncRun>();
  LiveSyncs& live = live_syncs();
  {
    std::lock_guard lock(live.mutex);
    ++live.count;
  }
  try {
    // Detached: a sync ends with the process, keeping what it committed (the database rolls an
    // open transaction back), and no joinable thread is ever left to be destroyed.
    std::thread([id, run] {
      // Background work: its storing and embedding give way to the web interface's thread.
      util::lower_this_threads_priority();
      _sync_subscription(id);
      run->finished = true;
      LiveSyncs& live = live_syncs();
      std::lock_guard lock(live.mutex);
      --live.count;
      live.ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    run->finished = true;
    {
      std::lock_guard lock(live.mutex);
      --live.count;
    }
    set_status(id, std::string("error:") + e.what());
  }
  _sync_threads()[id] = std::move(run);
}

// A synced page's one embedding: store_remote_embeddings embeds "{title}: {note}" and commits on
// `conn`, so with semantic search on a sync becomes durable page by page. Built without the
// model runtime there is nothing to do.
void store_remote_embeddings_call_point([[maybe_unused]] std::int64_t remote_page_id,
                                        [[maybe_unused]] const RemoteSite& site,
                                        [[maybe_unused]] store::Connection& conn) {
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  semantic::store_remote_embeddings(remote_page_id, site.title, site.note, conn);
#endif
}

// ---- Page parts -------------------------------------------------------------------------------

struct Subscription {
  std::int64_t id = 0;
  std::string dest_hash, name;
  bool auto_sync = false;
  std::string last_sync, status;
};

std::string inline_form(std::string_view action, long long id, std::string_view button) {
  return fmt::format(R"(<form style="display:inline" method="post" action="{}/{}">{}<button type="submit">{}</button></form>)",
                     action, id, _csrf_field(), button);
}

std::string card(const Subscription& s, bool running) {
  std::string html = fmt::format(R"(<div style="{}">)", CARD_STYLE);
  html += fmt::format(R"(<div style="margin-bottom:0.4rem"><b>{}</b></div>)", s.name.empty() ? "unknown" : esc(s.name));
  html += fmt::format("<div><small>{}</small></div>", esc(s.dest_hash));
  html += fmt::format(R"(<div style="{}#606060">last sync: {}</div>)", NOTE_STYLE,
                      s.last_sync.empty() ? "never" : esc(s.last_sync));
  if (running) {
    html += fmt::format(R"(<div style="{}#2070c0">syncing...</div>)", NOTE_STYLE);
  } else if (s.status.starts_with("error:")) {
    html += fmt::format(R"(<div style="{}#c03030">{}</div>)", NOTE_STYLE, esc(s.status.substr(6)));
  }
  html += fmt::format(R"(<div style="{}"><a href="/subscriptions/browse/{}">browse</a>)", ACTIONS_STYLE, s.id);
  html += running ? "<button disabled>syncing...</button>" : inline_form("/subscriptions/sync", s.id, "sync now");
  html += inline_form("/subscriptions/autosync", s.id, s.auto_sync ? "auto-sync: on" : "auto-sync: off");
  html += inline_form("/subscriptions/delete", s.id, "remove");
  return html + "</div></div>";
}

std::string site_tags(const std::vector<std::string>& tags) {
  std::string html;
  for (const auto& tag : tags) html += fmt::format(" [{}]", esc(tag));
  return html;
}

std::string new_site_item(const RemoteSite& site) {
  std::string html = fmt::format(R"(<li><label><input type="checkbox" name="urls" value="{}"> {})", esc(site.url),
                                 esc(site.title));
  if (!site.note.empty()) html += fmt::format(" — <em>{}</em>", esc(site.note));
  html += site_tags(site.tags);
  return html + fmt::format(" <small>({})</small></label></li>", esc(site.url));
}

std::string indexed_site_item(const RemoteSite& site) {
  return fmt::format(R"(<li style="opacity:0.5">{} <small>({})</small> — already indexed</li>)", esc(site.title),
                     esc(site.url));
}

// A stored tags text read back: split at ",", empty pieces dropped.
std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) tags.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tags;
}

std::vector<std::string> local_urls(store::Connection& conn) {
  return conn.query<std::string>("SELECT url FROM pages LIMIT ?", MAX_BROWSE);
}

}  // namespace

SiteList read_site_list(const nlohmann::ordered_json& document) {
  if (!document.is_object()) throw SiteListError("the site list is not a JSON object.");
  SiteList list;
  if (const auto sites = document.find("sites"); sites != document.end()) {
    if (!sites->is_array()) throw SiteListError("the site list is malformed.");
    if (sites->size() > MAX_REMOTE_SITES) throw SiteListError("the site list holds more than 100,000 records.");
    for (const auto& record : *sites)
      if (auto site = read_site_record(record)) list.sites.push_back(std::move(*site));
  }
  if (const auto urls = document.find("all_urls"); urls != document.end()) {
    if (!urls->is_array()) throw SiteListError("the site list is malformed.");
    if (urls->size() > MAX_REMOTE_SITES) throw SiteListError("the site list holds more than 100,000 records.");
    list.all_urls.emplace();
    for (const auto& url : *urls)
      if (url.is_string()) list.all_urls->insert(url.get<std::string>());
  }
  list.name = text_member(document, "name", MAX_REMOTE_TEXT_BYTES);
  return list;
}

void set_site_list_fetcher(SiteListFetcher fetcher) {
  std::lock_guard lock(fetcher_mutex());
  site_list_fetcher() = std::move(fetcher);
}

bool _sync_running(long long id) {
  const auto& threads = _sync_threads();
  const auto it = threads.find(id);
  return it != threads.end() && !it->second->finished;
}

void _wait_for_syncs() {
  LiveSyncs& live = live_syncs();
  std::unique_lock lock(live.mutex);
  live.ended.wait(lock, [&] { return live.count == 0; });
}

void pin_subscriptions() {
  if (!mesh::attached_stack()) return;
  auto conn = store::get_db();
  for (const auto& hash : conn->query<std::string>("SELECT dest_hash FROM subscriptions")) pin(hash);
}

Response handle_subscriptions(std::string_view message) {
  std::vector<Subscription> subs;
  {
    auto conn = store::get_db();
    auto st = conn->prepare("SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions ORDER BY id DESC");
    while (st.step())
      subs.push_back({st.integer(0), st.text(1), st.text(2), st.integer(3) != 0, st.text(4), ""});
  }
  for (auto& s : subs) s.status = store::get_setting(status_key(s.id));

  std::string html = fmt::format(
      R"(<h1>subscriptions</h1><form method="post" action="/subscriptions/add">{}<input type="text" name="dest_hash" placeholder="destination hash" size="40"> <button type="submit">subscribe</button></form>)"
      R"(<p><small>or <a href="/add?type=subscribe">subscribe to an instance</a></small></p><p>{}</p><hr>)",
      _csrf_field(), message);
  if (!subs.empty()) {
    bool any_running = false;
    for (const auto& s : subs) {
      const bool running = _sync_running(s.id);
      any_running = any_running || running;
      html += card(s, running);
    }
    html += fmt::format(R"(<form method="post" action="/subscriptions/syncall">{}{}</form>)", _csrf_field(),
                        any_running ? "<button disabled>syncing...</button>" : R"(<button type="submit">sync all</button>)");
  }
  return _respond(html);
}

Response handle_subscription_add(const FormFields& body) {
  std::string hash(util::trim(body.first("dest_hash")));
  std::erase_if(hash, [](char c) { return c == '<' || c == '>'; });
  if (hash.empty() || util::char_count(hash) != 32)
    return handle_subscriptions("Enter a valid 32-character destination hash.");
  if (hash.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return handle_subscriptions("Invalid destination hash (must be hex).");

  std::string name;
  try {
    const json document = fetch_site_list(hash, "");
    if (!document.is_object()) return handle_subscriptions("Could not reach that instance.");
    name = document_name(document);
  } catch (const mesh::SharingDisabledError&) {
    return handle_subscriptions("That instance has sharing disabled.");
  } catch (const std::exception&) {
    return handle_subscriptions("Could not reach that instance.");
  }

  {
    auto conn = store::get_db();
    conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?) "
              "ON CONFLICT(dest_hash) DO UPDATE SET name=excluded.name",
              hash, name);
    conn->commit();
  }
  pin(hash);
  return handle_subscriptions(fmt::format("Subscribed to {}.", esc(name.empty() ? hash : name)));
}

Response handle_subscription_browse(long long id) {
  std::string hash, name;
  std::unordered_set<std::string> local;
  std::vector<RemoteSite> sites;
  bool stored = false;
  {
    auto conn = store::get_db();
    const auto sub = conn->query_one<std::string, std::string>("SELECT dest_hash, name FROM subscriptions WHERE id = ?", id);
    if (!sub) return _error(404);
    std::tie(hash, name) = *sub;
    for (auto& url : local_urls(*conn)) local.insert(std::move(url));
    auto st = conn->prepare("SELECT url, title, note, tags FROM remote_pages WHERE subscription_id = ? LIMIT ?");
    st.bind_all(id, MAX_BROWSE);
    while (st.step()) {
      stored = true;
      RemoteSite site{st.text(0), st.text(1), st.text(2), split_tags(st.text(3))};
      // Rows stored before URLs were checked may hold any scheme: only http and https are shown.
      if (util::linkable(site.url)) sites.push_back(std::move(site));
    }
  }

  // Before the first sync: the live list, shown only, never stored.
  if (!stored) {
    try {
      sites = read_site_list(fetch_site_list(hash, "")).sites;
      // No more of it than of a stored list: one page shows at most MAX_BROWSE sites.
      if (sites.size() > static_cast<std::size_t>(MAX_BROWSE)) sites.resize(MAX_BROWSE);
    } catch (const mesh::SharingDisabledError&) {
      return handle_subscriptions("That instance has sharing disabled.");
    } catch (const std::exception&) {
      return handle_subscriptions("Could not fetch sites from that instance.");
    }
  }

  std::string new_items, indexed_items;
  std::size_t new_count = 0;
  for (const auto& site : sites) {
    if (local.contains(site.url)) {
      indexed_items += indexed_site_item(site);
    } else {
      new_items += new_site_item(site);
      ++new_count;
    }
  }
  std::string html = fmt::format(
      R"(<h1>browsing: {}</h1><p>{} site(s) available, {} new</p>)"
      R"(<form method="post" action="/subscriptions/pick">{}<input type="hidden" name="sub_id" value="{}"><ul>{}</ul>)",
      esc(name.empty() ? hash : name), sites.size(), new_count, _csrf_field(), id, new_items);
  if (new_count > 0)
    html += R"(<button type="submit">import selected</button> <button type="submit" name="import_all" value="1">import all new</button>)";
  html += fmt::format(R"(</form><h3>already indexed</h3><ul>{}</ul><a href="/subscriptions">back</a>)", indexed_items);
  return _respond(html);
}

Response handle_subscription_pick(const FormFields& body) {
  const std::string sub_id = body.first("sub_id");
  const bool import_all = !body.first("import_all").empty();

  std::unordered_map<std::string, std::string> remote_tags;
  std::vector<std::string> urls;
  {
    auto conn = store::get_db();
    const auto remote =
        conn->query<std::string, std::string>("SELECT url, tags FROM remote_pages WHERE subscription_id = ?", sub_id);
    for (const auto& [url, tags] : remote) remote_tags.emplace(url, tags);
    if (import_all) {
      std::unordered_set<std::string> local;
      for (auto& url : local_urls(*conn)) local.insert(std::move(url));
      for (const auto& [url, tags] : remote)
        if (!local.contains(url)) urls.push_back(url);
    }
  }
  if (!import_all) urls = body.all("urls");
  if (urls.empty()) return handle_subscriptions("No sites selected.");

  long long imported = 0, errors = 0;
  for (const auto& url : urls) {
    try {
      // The remote note is not copied. A page saved before keeps its own note and destination
      // hash (saving replaces both): the browse list compares with only part of a large index,
      // so a page offered as new may be saved already.
      std::string note, dest;
      {
        auto conn = store::get_db();
        if (const auto saved = conn->query_one<std::string, std::string>(
                "SELECT note, reticulum_dest FROM pages WHERE url = ?", fetch::clean_url(url)))
          std::tie(note, dest) = *saved;
      }
      library::index_url(url, note, dest);
      // Tags follow only when the page is stored under exactly the remote URL.
      const auto tags = remote_tags.find(url);
      if (tags != remote_tags.end() && !tags->second.empty()) {
        auto conn = store::get_db();
        if (const auto page = conn->query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", url)) {
          store::_set_page_tags(*page, tags->second, &conn.get());
          conn->commit();
        }
      }
      ++imported;
    } catch (const std::exception&) {
      ++errors;
    }
  }
  return handle_subscriptions(fmt::format("Imported {} page(s). {} error(s).", imported, errors));
}

Response handle_subscription_sync(long long id) {
  if (!_sync_running(id)) start_sync(id);
  return _redirect("/subscriptions");
}

Response handle_subscription_syncall() {
  std::vector<std::int64_t> ids;
  {
    auto conn = store::get_db();
    auto st = conn->prepare("SELECT * FROM subscriptions WHERE auto_sync = 1");
    while (st.step()) ids.push_back(st.integer("id"));
  }
  if (ids.empty()) return handle_subscriptions("No subscriptions have auto-sync enabled.");
  for (const auto id : ids)
    if (!_sync_running(id)) start_sync(id);
  return _redirect("/subscriptions");
}

Response handle_subscription_autosync(long long id) {
  auto conn = store::get_db();
  conn->run("UPDATE subscriptions SET auto_sync = 1 - auto_sync WHERE id = ?", id);
  conn->commit();
  return _redirect("/subscriptions");
}

Response handle_subscription_delete(long long id) {
  std::optional<std::string> hash;
  bool hash_still_used = false;
  {
    auto conn = store::get_db();
    hash = conn->query_one<std::string>("SELECT dest_hash FROM subscriptions WHERE id = ?", id);
    conn->run("DELETE FROM remote_pages WHERE subscription_id = ?", id);
    conn->run("DELETE FROM subscriptions WHERE id = ?", id);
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
  return _redirect("/subscriptions");
}

void _sync_subscription(long long id) {
  try {
    set_status(id, "syncing");
    // One connection for the whole sync; giving it back rolls back what was not committed.
    auto conn = store::get_db();
    const auto sub = conn->query_one<std::string, std::string, std::string>(
        "SELECT dest_hash, name, last_sync FROM subscriptions WHERE id = ?", id);
    if (!sub) {
      set_status(id, "error:Subscription not found.");
      return;
    }
    const auto& [hash, stored_name, last_sync] = *sub;
    std::string since = last_sync;
    std::replace_if(since.begin(), since.end(), util::is_blank, 'T');

    SiteList list;
    try {
      list = read_site_list(fetch_site_list(hash, since));
    } catch (const mesh::SharingDisabledError&) {
      set_status(id, "error:That instance has sharing disabled.");
      return;
    } catch (const std::exception& e) {
      set_status(id, fmt::format("error:Could not sync — {}", e.what()));
      return;
    }

    // The deletions, the upserts and the subscription's update are one transaction: a sync that
    // fails part way leaves the remote pages as they were. It takes the write lock first (waiting
    // for another sync's commit as long as the busy time-out allows): a transaction that read
    // first could not write at all once another sync had committed after its read.
    conn->exec("BEGIN IMMEDIATE");
    if (list.all_urls) {
      for (const auto& [page, url] :
           conn->query<std::int64_t, std::string>("SELECT id, url FROM remote_pages WHERE subscription_id = ?", id))
        if (!list.all_urls->contains(url)) conn->run("DELETE FROM remote_pages WHERE id = ?", page);
    }
    const bool semantic = store::get_setting("semantic_search", "0") == "1";
    long long count = 0;
    for (const auto& site : list.sites) {
      try {
        conn->run("INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT(subscription_id, url) DO UPDATE SET title=excluded.title, note=excluded.note, "
                  "tags=excluded.tags",
                  id, site.url, site.title, site.note, join_tags(site.tags));
      } catch (const store::Error& e) {
        // A refused record is skipped; but when SQLite has given up the whole transaction, or
        // the disk is full (every later record would be skipped too), going on would commit
        // half a sync.
        if (!conn->in_transaction() || dynamic_cast<const store::DiskFullError*>(&e)) throw;
        continue;
      }
      if (semantic) {
        std::optional<std::int64_t> page;
        try {
          page = conn->query_one<std::int64_t>("SELECT id FROM remote_pages WHERE subscription_id = ? AND url = ?",
                                               id, site.url);
        } catch (const store::Error&) {
        }
        if (page) {
          // The embedding commits what came before it anyway; committing first means the model
          // run (and, the first time, the model download) happens without holding the write
          // lock, so saves in the web interface are not refused meanwhile.
          conn->commit();
          try {
            store_remote_embeddings_call_point(*page, site, *conn);
          } catch (const std::exception&) {
            conn->rollback();  // only the embedding's own unfinished writes
          }
        }
        // The rest of the sync goes on under the write lock again, as it began.
        if (!conn->in_transaction()) conn->exec("BEGIN IMMEDIATE");
      }
      ++count;
    }
    conn->run("UPDATE subscriptions SET last_sync = ?, name = ? WHERE id = ?", util::local_timestamp(),
              list.name.value_or(stored_name), id);
    conn->commit();
    set_status(id, fmt::format("done:{}", count));
  } catch (const std::exception& e) {
    set_status(id, std::string("error:") + e.what());
  } catch (...) {
    set_status(id, "error:unknown failure");
  }
}

}  // namespace bracken::web
