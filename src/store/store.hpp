// The one SQLite file everything is kept in: its location, schema and migrations (init_db),
// the pool of connections every other module reaches it through, settings, and vacuum.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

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
  std::unique_ptr<Connection> conn_;
};

inline PooledDb get_db() { return PooledDb(); }

// The number of idle connections kept in the pool at most.
inline constexpr std::size_t _POOL_SIZE = 16;

// How long the shared list remembers a URL that left it (table shared_removals): a subscriber
// whose last sync is older gets the full list instead of the changes.
inline constexpr int SHARE_HISTORY_DAYS = 90;
// How many connections are idle in the pool now (for tests and diagnostics).
std::size_t idle_connections();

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
