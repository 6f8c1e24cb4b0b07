#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "store/vfs.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::store {
namespace {

// Gives `conn` the SQL function url_host(url): the host as the URL rules read it (lower-cased,
// no port), or NULL for a URL without a host or with a malformed port. The search page's
// site: filter compares with it.
void url_host_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!text) return sqlite3_result_null(ctx);
  try {
    const fetch::ParsedUrl parsed =
        fetch::_parse_url(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    if (parsed.host.empty()) return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, parsed.host.data(), static_cast<int>(parsed.host.size()), SQLITE_TRANSIENT);
  } catch (const fetch::TargetCheckError&) {
    sqlite3_result_null(ctx);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void _register_url_functions(Connection& conn) {
  if (sqlite3_create_function_v2(conn.handle(), "url_host", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, url_host_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    conn.fail();
}


// The bytes of the database file each pooled connection maps into memory at most.
constexpr long long MMAP_SIZE = 1LL << 30;

// Created in this order when missing. `pages` has no `summary` here: the migration adds it,
// so it is always the last column, in fresh files and migrated ones alike. A full-text table
// names itself in `fts`: see _create_fts.
struct TableSql {
  std::string_view sql;
  std::string_view fts;  // empty for an ordinary table
};
constexpr TableSql kTables[] = {
    {"CREATE TABLE IF NOT EXISTS pages ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "url TEXT UNIQUE NOT NULL, "
     "title TEXT, "
     "body TEXT, "
     "note TEXT DEFAULT '', "
     "last_modified TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now')), "
     "reticulum_dest TEXT DEFAULT '')", ""},

    {"CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5(title, body, url, note, "
     "content=pages, content_rowid=id)",
     "pages_fts"},

    {"CREATE TABLE IF NOT EXISTS links ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE, "
     "url TEXT NOT NULL, "
     "label TEXT)", ""},

    {"CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)", ""},

    {"CREATE TABLE IF NOT EXISTS subscriptions ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "dest_hash TEXT UNIQUE NOT NULL, "
     "name TEXT DEFAULT '', "
     "auto_sync INTEGER DEFAULT 0, "
     "last_sync TEXT DEFAULT '')", ""},

    {"CREATE TABLE IF NOT EXISTS remote_pages ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "subscription_id INTEGER NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE, "
     "url TEXT NOT NULL, "
     "title TEXT, "
     "note TEXT DEFAULT '', "
     "tags TEXT DEFAULT '', "
     "UNIQUE(subscription_id, url))", ""},

    {"CREATE VIRTUAL TABLE IF NOT EXISTS remote_pages_fts USING fts5(title, url, note, "
     "content=remote_pages, content_rowid=id)",
     "remote_pages_fts"},

    {"CREATE TABLE IF NOT EXISTS tags ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "name TEXT UNIQUE NOT NULL)", ""},

    {"CREATE TABLE IF NOT EXISTS page_tags ("
     "page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE, "
     "tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE, "
     "PRIMARY KEY (page_id, tag_id))", ""},
};

// The full-text tables hold no text of their own (external content): these keep their
// indexes in step with `pages` and `remote_pages`.
constexpr std::string_view kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS pages_ai AFTER INSERT ON pages BEGIN "
    "INSERT INTO pages_fts(rowid, title, body, url, note) "
    "VALUES (new.id, new.title, new.body, new.url, new.note); "
    "END",

    "CREATE TRIGGER IF NOT EXISTS pages_ad AFTER DELETE ON pages BEGIN "
    "INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note) "
    "VALUES ('delete', old.id, old.title, old.body, old.url, old.note); "
    "END",

    "CREATE TRIGGER IF NOT EXISTS pages_au AFTER UPDATE ON pages BEGIN "
    "INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note) "
    "VALUES ('delete', old.id, old.title, old.body, old.url, old.note); "
    "INSERT INTO pages_fts(rowid, title, body, url, note) "
    "VALUES (new.id, new.title, new.body, new.url, new.note); "
    "END",

    "CREATE TRIGGER IF NOT EXISTS remote_pages_ai AFTER INSERT ON remote_pages BEGIN "
    "INSERT INTO remote_pages_fts(rowid, title, url, note) "
    "VALUES (new.id, new.title, new.url, new.note); "
    "END",

    "CREATE TRIGGER IF NOT EXISTS remote_pages_ad AFTER DELETE ON remote_pages BEGIN "
    "INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note) "
    "VALUES ('delete', old.id, old.title, old.url, old.note); "
    "END",

    "CREATE TRIGGER IF NOT EXISTS remote_pages_au AFTER UPDATE ON remote_pages BEGIN "
    "INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note) "
    "VALUES ('delete', old.id, old.title, old.url, old.note); "
    "INSERT INTO remote_pages_fts(rowid, title, url, note) "
    "VALUES (new.id, new.title, new.url, new.note); "
    "END",
};

constexpr std::string_view kChunks =
    "CREATE TABLE IF NOT EXISTS chunks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "page_id INTEGER REFERENCES pages(id) ON DELETE CASCADE, "
    "remote_page_id INTEGER REFERENCES remote_pages(id) ON DELETE CASCADE, "
    "chunk_index INTEGER NOT NULL, "
    "chunk_text TEXT NOT NULL, "
    "embedding BLOB NOT NULL)";

// Beyond the schema above: a trigram index over link labels for the trusted-site scan of the
// search page (which reads `links` directly when the index is missing, with the same result),
// and an index on the links' page, so that deleting a page does not scan every link.
constexpr std::string_view kLinkIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS links_fts USING fts5(label, content=links, content_rowid=id, "
    "tokenize='trigram', detail=none, columnsize=0)";
constexpr std::string_view kLinkTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS links_ai AFTER INSERT ON links BEGIN "
    "INSERT INTO links_fts(rowid, label) VALUES (new.id, new.label); END",
    "CREATE TRIGGER IF NOT EXISTS links_ad AFTER DELETE ON links BEGIN "
    "INSERT INTO links_fts(links_fts, rowid, label) VALUES ('delete', old.id, old.label); END",
    "CREATE TRIGGER IF NOT EXISTS links_au AFTER UPDATE ON links BEGIN "
    "INSERT INTO links_fts(links_fts, rowid, label) VALUES ('delete', old.id, old.label); "
    "INSERT INTO links_fts(rowid, label) VALUES (new.id, new.label); END",
    "CREATE INDEX IF NOT EXISTS idx_links_page ON links(page_id)",
};

// Imports that run in the background (importers/jobs): one row per uploaded file, one per
// entry with its state ("pending", "fetched" or "failed"), so an import interrupted by a stop
// goes on from where it was at the next start.
constexpr std::string_view kImportTables[] = {
    "CREATE TABLE IF NOT EXISTS import_jobs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "filename TEXT DEFAULT '', "
    "format TEXT DEFAULT '', "
    "created TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now')), "
    "skipped INTEGER DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS import_entries ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "job_id INTEGER NOT NULL REFERENCES import_jobs(id) ON DELETE CASCADE, "
    "url TEXT NOT NULL, "
    "title TEXT DEFAULT '', "
    "note TEXT DEFAULT '', "
    "tags TEXT DEFAULT '', "
    "saved_at TEXT DEFAULT '', "
    "state TEXT NOT NULL DEFAULT 'pending', "
    "error TEXT DEFAULT '')",

    "CREATE INDEX IF NOT EXISTS idx_import_entries_state ON import_entries(state, id)",
    "CREATE INDEX IF NOT EXISTS idx_import_entries_job ON import_entries(job_id, state)",
};

// What the link checker (library/link_check) learned about each saved page: the state of its
// last conclusive check ('' until one), when it was last checked, where a page that moved for
// good went, how many failed checks in a row count towards calling it unreachable (and when the
// last counted one was), when it is due again, and whether the user asked for a check now.
// Times are UTC. A page's row goes with it.
constexpr std::string_view kLinkHealth[] = {
    "CREATE TABLE IF NOT EXISTS link_health ("
    "page_id INTEGER PRIMARY KEY REFERENCES pages(id) ON DELETE CASCADE, "
    "state TEXT NOT NULL DEFAULT '', "
    "checked_at TEXT NOT NULL DEFAULT '', "
    "moved_to TEXT NOT NULL DEFAULT '', "
    "failures INTEGER NOT NULL DEFAULT 0, "
    "last_failure_at TEXT NOT NULL DEFAULT '', "
    "detail TEXT NOT NULL DEFAULT '', "
    "due_at TEXT NOT NULL DEFAULT '', "
    "requested INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_link_health_state ON link_health(state)",
    "CREATE INDEX IF NOT EXISTS idx_link_health_due ON link_health(due_at)",
    "CREATE INDEX IF NOT EXISTS idx_link_health_requested ON link_health(requested) WHERE requested = 1",
};

constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_page ON chunks(page_id)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_remote ON chunks(remote_page_id)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_page_idx ON chunks(page_id, chunk_index)",
    "CREATE INDEX IF NOT EXISTS idx_pages_url ON pages(url)",
    "CREATE INDEX IF NOT EXISTS idx_pages_modified ON pages(last_modified)",
    "CREATE INDEX IF NOT EXISTS idx_page_tags_page ON page_tags(page_id)",
    "CREATE INDEX IF NOT EXISTS idx_page_tags_tag ON page_tags(tag_id)",
};

// What subscribers are told besides the pages themselves. `shared_removals` remembers, for
// SHARE_HISTORY_DAYS, the URLs that left the shared list and when: a shared page deleted or
// moved to another URL (here), or given tags that take it out (store/tags.cpp). A partial
// answer lists those removed since the subscriber's last sync. A change of sharing mode moves
// every page in or out at once: instead of listing them, it restarts the history
// ("share_history_from"), so a subscriber that synced before gets the full list once.
// Edits of the title or note and changes of the tags move last_modified, so a partial sync
// offers them; times are UTC, like every last_modified.
#define BRACKEN_NOW "strftime('%Y-%m-%dT%H:%M:%S','now')"
#define BRACKEN_SHARED(page)                                                                              \
  "(NOT EXISTS (SELECT 1 FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE pt.page_id = " page      \
  " AND t.name = 'private') AND (ifnull((SELECT value FROM settings WHERE key = 'sharing_mode'), "        \
  "'exclude_private') <> 'require_public' OR EXISTS (SELECT 1 FROM page_tags pt JOIN tags t ON "          \
  "t.id = pt.tag_id WHERE pt.page_id = " page " AND t.name = 'public')))"
constexpr std::string_view kShareHistory[] = {
    "CREATE TABLE IF NOT EXISTS shared_removals (url TEXT PRIMARY KEY, removed_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_shared_removals_at ON shared_removals(removed_at)",
    "CREATE TRIGGER IF NOT EXISTS pages_share_bd BEFORE DELETE ON pages WHEN " BRACKEN_SHARED("old.id") " BEGIN "
    "INSERT OR REPLACE INTO shared_removals (url, removed_at) VALUES (old.url, " BRACKEN_NOW "); END",
    "CREATE TRIGGER IF NOT EXISTS pages_share_url AFTER UPDATE OF url ON pages "
    "WHEN old.url IS NOT new.url AND " BRACKEN_SHARED("new.id") " BEGIN "
    "INSERT OR REPLACE INTO shared_removals (url, removed_at) VALUES (old.url, " BRACKEN_NOW "); END",
    // A file made before the history was kept has none: it starts now. The row exists from
    // here on, so the triggers below only ever UPDATE it: an INSERT OR REPLACE inside a
    // trigger would take the conflict rule of the statement that fired it (the settings'
    // upsert aborts), and fail with "UNIQUE constraint failed: settings.key".
    "INSERT OR IGNORE INTO settings (key, value) VALUES ('share_history_from', " BRACKEN_NOW ")",
    // Edits of the title or note stamp last_modified in the statement that makes them (see
    // web/pages.cpp): a trigger that UPDATEs pages would run the full-text triggers of that
    // nested update between those of the edit, and leave pages_fts out of step with pages.
    "DROP TRIGGER IF EXISTS pages_share_edit",
};
// Made anew whenever the file holds other definitions under these names (an earlier build's),
// and left alone otherwise: a start with nothing to change writes nothing, so that it works on
// a full disk.
struct NamedTrigger {
  std::string_view name, sql;
};
constexpr NamedTrigger kShareModeTriggers[] = {
    {"settings_share_mode_ai",
     "CREATE TRIGGER settings_share_mode_ai AFTER INSERT ON settings "
     "WHEN new.key = 'sharing_mode' AND new.value IS NOT 'exclude_private' BEGIN "
     "UPDATE settings SET value = " BRACKEN_NOW " WHERE key = 'share_history_from'; END"},
    {"settings_share_mode_au",
     "CREATE TRIGGER settings_share_mode_au AFTER UPDATE OF value ON settings "
     "WHEN new.key = 'sharing_mode' AND old.value IS NOT new.value BEGIN "
     "UPDATE settings SET value = " BRACKEN_NOW " WHERE key = 'share_history_from'; END"},
};
#undef BRACKEN_SHARED
#undef BRACKEN_NOW

// Creates a full-text table over its content table when missing. A new one starts empty
// while its content table may already hold rows (a file made before full-text search, or one
// whose index was dropped to save space): it is filled from them at once, before any trigger
// can send it a 'delete' for a row it never held, which SQLite reports as a malformed file.
void _create_fts(Connection& db, std::string_view name, std::string_view sql) {
  const bool existed =
      db.query_one<int>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name)
          .value_or(0) > 0;
  db.exec(sql);
  if (!existed) db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('rebuild')", name));
}

std::vector<std::string> column_names(Connection& db, std::string_view table) {
  return db.query<std::string>("SELECT name FROM pragma_table_info(?)", table);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// An idle connection of the calling thread may be handed out again only while it still points
// at the current database file (HOME may have changed), and only when it still answers.
bool _usable(Connection& conn, const std::filesystem::path& database) {
  if (conn.path() != database) return false;
  try {
    return conn.query_one<int>("SELECT 1").value_or(0) == 1;
  } catch (const Error&) {
    return false;
  }
}

// The settings every pooled connection runs with. They are per connection, so each new one
// gets them all: a connection without synchronous=NORMAL would wait for the disk at every
// commit. In WAL mode NORMAL keeps the file consistent through a crash; a power loss may undo
// the last commits before it, never more.
void _configure(Connection& conn) {
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA synchronous=NORMAL");
  conn.exec("PRAGMA foreign_keys = ON");
  // Pages are read through a memory map of the file rather than copied one read() at a time
  // into each connection's small private cache: a search reads thousands of pages (the count,
  // the full-text index, the rows it joins), and those copies cost more than the queries.
  conn.exec("PRAGMA mmap_size = " + std::to_string(MMAP_SIZE));
  _register_url_functions(conn);
}

std::unique_ptr<Connection> _open_db(const std::filesystem::path& database) {
  // Through the VFS that keeps the file's memory map while other connections commit: a search
  // would otherwise map the whole file again after every commit of a background job.
  auto conn = std::make_unique<Connection>(database, std::chrono::seconds(10), register_kept_map_vfs());
  _configure(*conn);
  return conn;
}

// The installed pool; null: the default. Never destroyed (nor its lock, which has nothing to
// tear down), as background threads may still take and give back connections while the
// process exits.
util::Mutex installed_lock;
auto* const installed PT_GUARDED_BY(installed_lock) = new std::shared_ptr<Pool>;
const std::shared_ptr<Pool>& default_pool() {
  static auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

std::shared_ptr<Pool> current_pool() {
  {
    util::MutexLock guard(installed_lock);
    if (*installed) return *installed;
  }
  return default_pool();
}

}  // namespace

std::filesystem::path DATA_DIR() {
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    throw std::runtime_error("HOME is not set: cannot locate the data directory ~/.bracken");
  return std::filesystem::path(home) / ".bracken";
}

std::filesystem::path DATABASE() { return DATA_DIR() / "index.db"; }

void init_db() {
  std::filesystem::create_directories(DATA_DIR());

  Connection db(DATABASE(), std::chrono::seconds(10));
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec("PRAGMA cache_size=-64000");

  for (const auto& table : kTables) {
    if (table.fts.empty()) db.exec(table.sql);
    else _create_fts(db, table.fts, table.sql);
  }
  db.commit();
  for (auto sql : kTriggers) db.exec(sql);

  // Migrations of files made by earlier versions, each committed on its own.
  const auto subscriptions = column_names(db, "subscriptions");
  if (contains(subscriptions, "url") && !contains(subscriptions, "dest_hash")) {
    db.exec("ALTER TABLE subscriptions RENAME COLUMN url TO dest_hash");
    db.commit();
  }
  // The other instance's time of the last answer. Files made before it was kept start
  // empty: their last_sync was this machine's clock, which the other instance cannot compare
  // with its own, so their next sync is a full one.
  if (!contains(column_names(db, "subscriptions"), "watermark")) {
    db.exec("ALTER TABLE subscriptions ADD COLUMN watermark TEXT DEFAULT ''");
    db.commit();
  }
  if (!contains(column_names(db, "remote_pages"), "tags")) {
    db.exec("ALTER TABLE remote_pages ADD COLUMN tags TEXT DEFAULT ''");
    db.commit();
  }
  const auto pages = column_names(db, "pages");
  if (!contains(pages, "last_modified")) {
    db.exec("ALTER TABLE pages ADD COLUMN last_modified TEXT DEFAULT ''");
    db.run(
        "UPDATE pages SET last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') "
        "WHERE last_modified = ''");
    db.commit();
  }
  if (!contains(pages, "summary")) {
    db.exec("ALTER TABLE pages ADD COLUMN summary TEXT DEFAULT ''");
    db.commit();
  }
  if (!contains(pages, "reticulum_dest")) {
    db.exec("ALTER TABLE pages ADD COLUMN reticulum_dest TEXT DEFAULT ''");
    db.commit();
  }

  db.exec(kChunks);
  for (auto sql : kIndexes) db.exec(sql);

  _create_link_index(db);
  for (auto sql : kImportTables) db.exec(sql);
  for (auto sql : kLinkHealth) db.exec(sql);
  db.commit();
  for (auto sql : kShareHistory) db.exec(sql);
  for (const NamedTrigger& trigger : kShareModeTriggers) {
    const auto stored = db.query_one<std::string>("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                                                  std::string(trigger.name));
    if (stored == trigger.sql) continue;
    db.exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name));
    db.exec(std::string(trigger.sql));
  }
  db.commit();
  // Forgetting old removals can wait for a start with room for it.
  try {
    db.run("DELETE FROM shared_removals WHERE removed_at < strftime('%Y-%m-%dT%H:%M:%S', 'now', ?)",
           fmt::format("-{} days", SHARE_HISTORY_DAYS));
    db.commit();
  } catch (const DiskFullError&) {
    db.rollback();
  }

  db.exec("PRAGMA journal_mode=WAL");
  db.commit();
}

void _create_link_index(Connection& db) {
  // Links saved before the label index existed are indexed once, when it is created.
  _create_fts(db, "links_fts", kLinkIndex);
  for (auto sql : kLinkTriggers) db.exec(sql);
}

Pool::~Pool() { close(); }

std::unique_ptr<Connection> Pool::take() {
  const auto database = DATABASE();
  const auto self = std::this_thread::get_id();
  std::unique_ptr<Connection> dropped;
  {
    // Each thread gets back its own idle connection, the newest first: a connection is used
    // only on the thread that opened it, and another thread's warm connection (its map, its
    // prepared statements, its parsed schema) is left for that thread rather than closed.
    util::MutexLock guard(mutex_);
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if ((*it)->owner() != self) continue;
      auto conn = std::move(*it);
      idle_.erase(it);
      if (_usable(*conn, database)) return conn;
      dropped = std::move(conn);
      break;
    }
  }
  dropped.reset();  // closed outside the lock
  return _open_db(database);
}

void Pool::give_back(std::unique_ptr<Connection> conn) noexcept {
  try {
    conn->rollback();
  } catch (...) {
    return;  // not pooled: closed as it goes out of scope
  }
  std::unique_ptr<Connection> surplus;  // closed after the lock is released
  try {
    util::MutexLock guard(mutex_);
    if (closed_) {
      surplus = std::move(conn);
    } else if (idle_.size() >= _POOL_SIZE) {
      // Full: the longest idle connection of another thread makes room (that thread may have
      // ended, and its connections would otherwise hold the pool for good); when all are the
      // caller's own, the one given back is closed instead.
      const auto self = conn->owner();
      auto other = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->owner() != self; });
      if (other == idle_.end()) {
        surplus = std::move(conn);
      } else {
        surplus = std::move(*other);
        idle_.erase(other);
      }
    }
    if (conn) idle_.push_back(std::move(conn));
  } catch (...) {
    // Out of memory while pooling: the connection is closed instead.
  }
}

void Pool::close() noexcept {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    util::MutexLock guard(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
}

std::size_t Pool::idle() {
  util::MutexLock guard(mutex_);
  return idle_.size();
}

std::shared_ptr<Pool> install_pool(std::shared_ptr<Pool> pool) {
  util::MutexLock guard(installed_lock);
  std::shared_ptr<Pool> previous = std::exchange(*installed, std::move(pool));
  return previous ? previous : default_pool();
}

PooledDb::PooledDb() : pool_(current_pool()), conn_(pool_->take()) {}

PooledDb::~PooledDb() {
  if (conn_) pool_->give_back(std::move(conn_));
}

PooledDb::PooledDb(PooledDb&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

std::size_t idle_connections() { return current_pool()->idle(); }

bool checkpoint_wal() {
  Connection db(DATABASE(), std::chrono::seconds(10));
  // One row: busy (1 when the checkpoint could not run to the end), log frames, frames copied.
  const auto row = db.query_one<int, int, int>("PRAGMA wal_checkpoint(TRUNCATE)");
  return row && std::get<0>(*row) == 0;
}

std::string get_setting(std::string_view key, std::string_view fallback) {
  PooledDb db;
  auto value = db->query_one<std::string>("SELECT value FROM settings WHERE key = ?", key);
  return value ? std::move(*value) : std::string(fallback);
}

constexpr std::string_view SET_SETTING_SQL =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

void set_setting(std::string_view key, std::string_view value) {
  PooledDb db;
  set_setting(*db, key, value);
  db->commit();
}

void set_setting(Connection& db, std::string_view key, std::string_view value) {
  db.run(SET_SETTING_SQL, key, value);
}

void set_settings(const std::vector<std::pair<std::string, std::string>>& values) {
  PooledDb db;
  for (const auto& [key, value] : values) db->run(SET_SETTING_SQL, key, value);
  db->commit();
}

std::string get_site_name() { return get_setting("site_name", "bracken"); }

void vacuum_db() {
  PooledDb db;
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // VACUUM fails inside a transaction. A pooled connection comes back without one and the
  // checkpoint opens none, so this only makes sure.
  db->rollback();
  db->exec("VACUUM");
}

}  // namespace bracken::store
