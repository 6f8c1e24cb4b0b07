// The one SQLite file everything is kept in: its location, schema and migrations (init_db),
// the pool of connections every other module reaches it through, settings, and vacuum.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "util/thread_annotations.hpp"

namespace bracken::store {

// ~/.bracken and ~/.bracken/index.db, from $HOME (read at each call, so tests can set it).
// Both throw std::runtime_error when HOME is unset or empty. init_db creates the directory.
std::filesystem::path DATA_DIR();
std::filesystem::path DATABASE();

// Creates the data directory and brings the database file to the current schema.
// Idempotent; called once at start-up before any other access.
void init_db();

// Creates, when missing, the trigram index over link labels (with the triggers that keep it in
// step) and the index on the links' page; a newly created label index is filled from the
// links already saved. Does not commit. Part of init_db.
void _create_link_index(Connection& db);

// The number of idle connections kept in the pool at most.
inline constexpr std::size_t _POOL_SIZE = 16;

// The idle connections of one run of the program. The running program owns one and installs
// it (install_pool); get_db() takes from the installed pool. Thread-safe.
class Pool {
 public:
  Pool() = default;
  ~Pool();  // close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently given back idle connection when it may serve this thread (opened by it,
  // on the current database file, still answering), else a new connection to DATABASE().
  // Throws store::Error when the file cannot be opened.
  std::unique_ptr<Connection> take();
  // Rolls back what was not committed and keeps the connection while fewer than _POOL_SIZE are
  // idle and the pool is open; otherwise (or when the rollback fails) closes it.
  void give_back(std::unique_ptr<Connection> conn) noexcept;
  // Closes every idle connection; connections given back afterwards are closed, not kept.
  // Connections in use stay usable until they are given back.
  void close() noexcept;
  std::size_t idle();

 private:
  util::Mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mutex_);  // the most recently returned one last
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Makes `pool` the one get_db() takes from and returns the one installed before. nullptr
// puts back the process's default pool: created on first use and never destroyed, it serves
// the code that reaches the store without a running program (tests, tools), and threads that
// outlive a program's stop. Safe to call while other threads take connections: a connection
// goes back to the pool it came from.
std::shared_ptr<Pool> install_pool(std::shared_ptr<Pool> pool);

// A pooled connection, given back when the guard goes out of scope: giving it back rolls
// back whatever was not committed. Use only on the thread that took it.
class PooledDb {
 public:
  PooledDb();  // get_db()
  ~PooledDb();  // return_db()
  PooledDb(PooledDb&& other) noexcept;
  PooledDb& operator=(PooledDb&&) = delete;
  PooledDb(const PooledDb&) = delete;
  PooledDb& operator=(const PooledDb&) = delete;

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;  // where the connection goes back to
  std::unique_ptr<Connection> conn_;
};

inline PooledDb get_db() { return PooledDb(); }

// How long the shared list remembers a URL that left it (table shared_removals): a subscriber
// whose last sync is older gets the full list instead of the changes.
inline constexpr int SHARE_HISTORY_DAYS = 90;

// How many connections are idle in the installed pool now (for tests and diagnostics).
std::size_t idle_connections();

// Copies the whole write-ahead log into the database file and truncates the log to zero bytes
// ("PRAGMA wal_checkpoint(TRUNCATE)"), on a connection of its own. True when the log was
// emptied; false when a reader or writer on another connection kept part of it (it is then
// left for the next checkpoint). Throws store::Error when the file cannot be opened.
bool checkpoint_wal();

// The TCP transport node the mesh connects to unless the user names another
// (settings `transport_host` and `transport_port`).
inline constexpr std::string_view DEFAULT_TRANSPORT_HOST = "rmap.world";
inline constexpr std::string_view DEFAULT_TRANSPORT_PORT = "4242";
// Whether results are reranked (setting `use_reranker`) while the user has never saved the
// settings page: off, as that page shows it, so that the search, the start-up preload and
// the checkbox all tell the same story.
inline constexpr std::string_view DEFAULT_USE_RERANKER = "0";

std::string get_setting(std::string_view key, std::string_view fallback = "");
void set_setting(std::string_view key, std::string_view value);
// As set_setting, on `db` inside its open transaction (or one it opens): the caller commits.
void set_setting(Connection& db, std::string_view key, std::string_view value);
// Stores every (key, value) pair as set_setting does, in one transaction: all or none.
void set_settings(const std::vector<std::pair<std::string, std::string>>& values);
std::string get_site_name();

// Truncates the write-ahead log, then rebuilds the file to reclaim free space.
void vacuum_db();

}  // namespace bracken::store
