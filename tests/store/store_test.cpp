/*
 * Exercises the SQLite store against real files in a temporary home. One fixture has init_db run
 * before each test body; the other leaves the call to the test, which can first place an
 * old-format file or move HOME. The tests then read the schema, rows and full-text indexes back
 * through pooled or directly opened connections. Writes have to be committed before a pooled
 * connection is given back, because giving it back rolls back whatever is open. The pool tests
 * tell connections apart by a temporary table that belongs to a single connection.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "store/temp_home.hpp"

namespace bracken::store {
namespace {

using Strings = std::vector<std::string>;

// The text has a fixed width with the largest unit first, so comparing strings compares times:
// "2024-01-31T23:59:59" sorts before "2024-02-01T00:00:00". The resolution is one second.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

Strings columns(Connection& db, std::string_view table) {
  return db.query<std::string>("SELECT name FROM pragma_table_info(?)", table);
}

// Everything init_db shapes: the schema objects with their SQL and every table's columns.
Strings schema_snapshot(Connection& db) {
  Strings out;
  // SQLite stores NULL as the SQL of the indexes it creates itself for UNIQUE constraints, and
  // ifnull turns that into text that can be joined. Sorting by name keeps two snapshots comparable
  // whatever order the objects were created in.
  auto st = db.prepare("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
  while (st.step()) {
    out.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3));
    if (st.text(0) != "table") continue;
    // The word notnull is also an SQL operator, so the column name is quoted. A column without a
    // default is written as NULL, which keeps it distinct from one whose default is the empty
    // string ''.
    auto cols = db.prepare(
        "SELECT name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk FROM pragma_table_info(?)");
    cols.bind(1, st.text(1));
    while (cols.step()) {
      out.push_back("  " + cols.text(0) + " " + cols.text(1) + " " + cols.text(2) + " " +
                    cols.text(3) + " " + cols.text(4));
    }
  }
  return out;
}

// A database as an earlier version left it: `subscriptions` keyed by `url`, `remote_pages`
// without `tags`, `pages` without `last_modified`, `summary` and `reticulum_dest`.
// Written with the bare SQLite API, independent of the code under test.
void write_old_shape_file(const std::filesystem::path& file) {
  // sqlite3_open creates a missing file but not its directory.
  std::filesystem::create_directories(file.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  // The order of the statements matters: the insert triggers exist before the rows do, so
  // pages_fts and remote_pages_fts are filled as the rows arrive. The child rows refer to parent
  // id 1, which is what AUTOINCREMENT gives the first row of a new table. There is no links_fts
  // here, so start-up has to build that index from the existing link.
  const char* sql =
      "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL,"
      "  title TEXT, body TEXT, note TEXT DEFAULT '');"
      "CREATE VIRTUAL TABLE pages_fts USING fts5(title, body, url, note, content=pages,"
      "  content_rowid=id);"
      "CREATE TRIGGER pages_ai AFTER INSERT ON pages BEGIN"
      "  INSERT INTO pages_fts(rowid, title, body, url, note)"
      "  VALUES (new.id, new.title, new.body, new.url, new.note); END;"
      "CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  url TEXT UNIQUE NOT NULL, name TEXT DEFAULT '', auto_sync INTEGER DEFAULT 0,"
      "  last_sync TEXT DEFAULT '');"
      "CREATE TABLE remote_pages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  subscription_id INTEGER NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,"
      "  url TEXT NOT NULL, title TEXT, note TEXT DEFAULT '', UNIQUE(subscription_id, url));"
      "CREATE VIRTUAL TABLE remote_pages_fts USING fts5(title, url, note, content=remote_pages,"
      "  content_rowid=id);"
      "CREATE TRIGGER remote_pages_ai AFTER INSERT ON remote_pages BEGIN"
      "  INSERT INTO remote_pages_fts(rowid, title, url, note)"
      "  VALUES (new.id, new.title, new.url, new.note); END;"
      "CREATE TABLE links (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  page_id INTEGER NOT NULL REFERENCES pages(id) ON DELETE CASCADE, url TEXT NOT NULL, label TEXT);"
      "INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'Alpha', 'first words'),"
      "  ('https://b.example/', 'Beta', 'second words');"
      "INSERT INTO links (page_id, url, label) VALUES (1, 'https://a.example/more', 'Concatenated notes');"
      "INSERT INTO subscriptions (url, name, auto_sync)"
      "  VALUES ('0123456789abcdef0123456789abcdef', 'friend', 1);"
      "INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.example/', 'Far');";
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  // sqlite3_exec allocates the message on failure and the caller frees it; after success the
  // pointer is null, which sqlite3_free accepts.
  sqlite3_free(message);
  sqlite3_close(raw);
}

// Fails when an external-content full-text index disagrees with its table.
void expect_fts_consistent(Connection& db) {
  // The rank value 1 makes FTS5 compare the index with the content table; without it, an
  // external-content index is checked only for its internal structure. A mismatch makes the
  // statement fail, which run reports by throwing.
  EXPECT_NO_THROW(db.run("INSERT INTO pages_fts(pages_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_NO_THROW(
      db.run("INSERT INTO remote_pages_fts(remote_pages_fts, rank) VALUES ('integrity-check', 1)"));
  // The check is written as an INSERT and so opens a transaction, which is ended here. This also
  // discards uncommitted writes of the caller, so commit before calling this helper.
  db.rollback();
}

// For tests that start from an initialised, empty database. The base set-up runs first, then
// init_db creates the file under the temporary HOME.
class Store : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    init_db();
  }
};

// Leaves init_db to the test body, so that HOME or the database file can be prepared before the
// first start.
class StoreBeforeInit : public testing::TempHome {};

TEST_F(StoreBeforeInit, DataDirectoryFollowsHome) {
  const auto home = dir() / "nested" / "home";
  set_home(home);
  EXPECT_EQ(DATA_DIR(), home / ".bracken");
  EXPECT_EQ(DATABASE(), home / ".bracken" / "index.db");
  init_db();  // creates the directory, parents included
  EXPECT_TRUE(std::filesystem::is_regular_file(home / ".bracken" / "index.db"));

  // An empty HOME and an unset one must both be refused rather than produce a relative path. The
  // cast gives both list elements the type const char*, without which the list's type cannot be
  // deduced.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    if (value) setenv("HOME", value, 1);
    else unsetenv("HOME");
    EXPECT_THROW(DATA_DIR(), std::runtime_error);
    EXPECT_THROW(init_db(), std::runtime_error);
  }
}

// A file made before link health was kept gets its table at the next start, and a page's row
// goes with the page.
TEST_F(Store, OldFileGetsTheLinkHealthTable) {
  {
    // The block ends before init_db, so the changed file is committed and this connection is back
    // in the pool when start-up looks at the schema.
    auto db = get_db();
    db->exec("DROP TABLE link_health");
    db->run("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'A')");
    db->commit();
  }
  init_db();
  auto db = get_db();
  db->run("INSERT INTO link_health (page_id, state) VALUES (1, 'gone')");
  db->commit();
  EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM link_health"), 1);
  // Only the page is deleted explicitly; the link_health row has to disappear as a consequence.
  db->run("DELETE FROM pages WHERE id = 1");
  db->commit();
  EXPECT_EQ(db->query_one<std::int64_t>("SELECT count(*) FROM link_health"), 0);
}

TEST_F(Store, FreshFileHasTheFullSchema) {
  auto db = get_db();
  EXPECT_EQ(columns(*db, "pages"), (Strings{"id", "url", "title", "body", "note", "last_modified",
                                            "reticulum_dest", "summary"}));
  EXPECT_EQ(columns(*db, "subscriptions"),
            (Strings{"id", "dest_hash", "name", "auto_sync", "last_sync", "watermark"}));
  EXPECT_EQ(columns(*db, "remote_pages"),
            (Strings{"id", "subscription_id", "url", "title", "note", "tags"}));
  EXPECT_EQ(columns(*db, "chunks"), (Strings{"id", "page_id", "remote_page_id", "chunk_index",
                                             "chunk_text", "embedding"}));
  EXPECT_EQ(columns(*db, "import_entries"), (Strings{"id", "job_id", "url", "title", "note", "tags", "saved_at",
                                                     "state", "error"}));
  EXPECT_EQ(columns(*db, "shared_removals"), (Strings{"url", "removed_at"}));
  EXPECT_EQ(columns(*db, "link_health"), (Strings{"page_id", "state", "checked_at", "moved_to", "failures",
                                                  "last_failure_at", "detail", "due_at", "requested"}));
  // The sql IS NOT NULL condition leaves out SQLite's automatic indexes. A new index or trigger in
  // the schema must be added to this list at its sorted place.
  EXPECT_EQ(db->query<std::string>(
                "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'index') AND sql IS NOT NULL "
                "ORDER BY name"),
            (Strings{"idx_chunks_page", "idx_chunks_page_idx", "idx_chunks_remote",
                     "idx_import_entries_job", "idx_import_entries_state", "idx_link_health_due",
                     "idx_link_health_requested", "idx_link_health_state", "idx_links_page",
                     "idx_page_tags_page", "idx_page_tags_tag", "idx_pages_modified",
                     "idx_pages_url", "idx_shared_removals_at", "links_ad", "links_ai", "links_au",
                     "pages_ad", "pages_ai", "pages_au", "pages_share_bd", "pages_share_url",
                     "remote_pages_ad", "remote_pages_ai", "remote_pages_au", "settings_share_mode_ai",
                     "settings_share_mode_au"}));
  // Pooled connections: write-ahead log, foreign keys on.
  EXPECT_EQ(db->query_one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db->query_one<int>("PRAGMA foreign_keys"), 1);

  // The column default stamps the current UTC time.
  const auto before = utc_now();
  // last_modified is left out of the insert so that the default supplies it.
  db->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://x.example/", "X", "x");
  const auto stamp = db->query_one<std::string>("SELECT last_modified FROM pages").value();
  // The two bounds are inclusive because a row written within the same second as the reading
  // before it carries an equal text.
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, utc_now());
}

// Compares the schema after a first and a second start, once for a new file and once for a
// migrated one, and checks that the second start neither loses nor duplicates rows.
TEST_F(StoreBeforeInit, InitTwiceChangesNothing) {
  for (bool old_file : {false, true}) {
    SCOPED_TRACE(old_file ? "migrated file" : "fresh file");
    // Each case gets its own home. This must come before DATABASE() is called, since that path
    // follows HOME.
    set_home(dir() / (old_file ? "old" : "fresh"));
    if (old_file) write_old_shape_file(DATABASE());
    init_db();
    Strings first;
    {
      // Opened directly instead of through the pool, and closed at the end of the block so that no
      // connection of the test is open during the second start.
      Connection db(DATABASE());
      first = schema_snapshot(db);
    }
    init_db();
    Connection db(DATABASE());
    EXPECT_EQ(schema_snapshot(db), first);
    EXPECT_EQ(db.query_one<int>("SELECT count(*) FROM pages"), old_file ? 2 : 0);
  }
}

TEST_F(StoreBeforeInit, MigratesSubscriptionsUrlToDestHashKeepingRows) {
  write_old_shape_file(DATABASE());
  init_db();
  auto db = get_db();
  EXPECT_EQ(columns(*db, "subscriptions"),
            (Strings{"id", "dest_hash", "name", "auto_sync", "last_sync", "watermark"}));
  // The extra parentheses keep the commas between template arguments from splitting the macro's
  // arguments. Asking for several types yields tuples, while a single type yields plain values.
  EXPECT_EQ((db->query<std::string, std::string, int>(
                "SELECT dest_hash, name, auto_sync FROM subscriptions")),
            (std::vector<std::tuple<std::string, std::string, int>>{
                {"0123456789abcdef0123456789abcdef", "friend", 1}}));
  EXPECT_EQ(columns(*db, "remote_pages"),
            (Strings{"id", "subscription_id", "url", "title", "note", "tags"}));
  // The old row survives, and the column it lacked reads as empty text rather than NULL.
  EXPECT_EQ((db->query<std::string, std::string>("SELECT url, tags FROM remote_pages")),
            (std::vector<std::tuple<std::string, std::string>>{{"https://r.example/", ""}}));
}

TEST_F(StoreBeforeInit, MigratedPagesAreStampedWithUtcNow) {
  write_old_shape_file(DATABASE());
  // The two clock readings enclose the whole migration, so each old row's stamp must fall between
  // them.
  const auto before = utc_now();
  init_db();
  const auto after = utc_now();
  auto db = get_db();
  // The last two columns stand in the opposite order to a fresh file, where reticulum_dest comes
  // before summary. Queries that must work on both kinds of file should name their columns instead
  // of relying on position.
  EXPECT_EQ(columns(*db, "pages"), (Strings{"id", "url", "title", "body", "note", "last_modified",
                                            "summary", "reticulum_dest"}));
  const auto stamps = db->query<std::string>("SELECT last_modified FROM pages ORDER BY id");
  ASSERT_EQ(stamps.size(), 2u);
  for (const auto& stamp : stamps) {
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  // A NULL would fail the comparison with '', so a count of 2 also shows that neither column was
  // left NULL in the old rows.
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM pages WHERE summary = '' AND reticulum_dest = ''"),
            2);
  // The stamping update went through the update trigger: the index still matches the table.
  expect_fts_consistent(*db);
  EXPECT_EQ(db->query<int>("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?", "second"),
            (std::vector<int>{2}));
  // Links saved before the label index existed are found through it.
  EXPECT_EQ(db->query<int>("SELECT rowid FROM links_fts WHERE links_fts MATCH ?", "\"cat\""),
            (std::vector<int>{1}));
}

// An older file whose full-text index is missing (made before it existed, or dropped by hand
// to save space; the triggers that fed it stay behind): start-up fills the new index from the
// rows already there, and the rows can then be found, changed and deleted.
TEST_F(StoreBeforeInit, MissingFullTextIndexIsRebuiltFromExistingRows) {
  struct Case {
    std::string table;  // dropped from the old file (links_fts was never in it)
    std::string search;  // finds the old rows through the rebuilt index
    std::vector<int> found;
    std::string change;  // goes through the triggers afterwards
  };
  // Each change must remove every match of its search. For pages, both bodies contain "words":
  // page 1 has its body replaced and page 2 is deleted, so the result goes from {1, 2} to empty.
  const Case cases[] = {
      {"pages_fts", "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'words' ORDER BY rowid", {1, 2},
       "UPDATE pages SET body = 'gone' WHERE id = 1; DELETE FROM pages WHERE id = 2"},
      {"remote_pages_fts", "SELECT rowid FROM remote_pages_fts WHERE remote_pages_fts MATCH 'far'", {1},
       "UPDATE remote_pages SET title = 'Near' WHERE id = 1; DELETE FROM remote_pages"},
      {"links_fts", "SELECT rowid FROM links_fts WHERE links_fts MATCH '\"not\"'", {1},
       "UPDATE links SET label = 'other' WHERE id = 1; DELETE FROM links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    set_home(dir() / c.table);
    write_old_shape_file(DATABASE());
    {
      // This connection is closed before init_db runs. IF EXISTS lets the links_fts case pass
      // through the same code, although the old file has no such table to drop.
      Connection raw(DATABASE());
      raw.exec("DROP TABLE IF EXISTS " + c.table);
    }
    ASSERT_NO_THROW(init_db());
    Connection db(DATABASE());
    EXPECT_EQ(db.query<int>(c.search), c.found);
    EXPECT_NO_THROW(db.run("INSERT INTO " + c.table + "(" + c.table + ", rank) VALUES ('integrity-check', 1)"));
    ASSERT_NO_THROW(db.exec(c.change));
    db.commit();
    // An external-content index keeps its own entries, so a row would still be found here if the
    // update or delete had not reached the index through a trigger.
    EXPECT_EQ(db.query<int>(c.search), std::vector<int>{});
    expect_fts_consistent(db);
    // The shared helper covers only the two page indexes, so the label index is checked
    // separately.
    EXPECT_NO_THROW(db.run("INSERT INTO links_fts(links_fts, rank) VALUES ('integrity-check', 1)"));
    db.rollback();
  }
}

TEST_F(Store, SettingsReadDefaultsAndKeepOneRowPerKey) {
  set_setting("empty", "");
  set_setting("site_name", "first");
  set_setting("site_name", "second");
  struct Case {
    const char* key;
    const char* fallback;
    const char* expected;
  };
  const Case cases[] = {
      {"missing", "fallback", "fallback"},
      {"missing", "", ""},
      {"empty", "fallback", ""},  // stored empty text is not replaced by the default
      {"site_name", "bracken", "second"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_setting(c.key, c.fallback), c.expected) << c.key;
  EXPECT_EQ(get_setting("missing"), "");
  EXPECT_EQ(get_site_name(), "second");
  auto db = get_db();
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM settings WHERE key = ?", "site_name"), 1);
  db->run("DELETE FROM settings WHERE key = ?", "site_name");
  // This connection is still held, so a read over another one sees the deletion only after the
  // commit.
  db->commit();
  EXPECT_EQ(get_site_name(), "bracken");
}

TEST_F(Store, DeletingAPageRemovesWhatHangsOffIt) {
  auto db = get_db();
  // Eight zero bytes stand for an embedding; the test only counts chunks and does not look at
  // their content.
  const std::byte vector_bytes[8] = {};
  db->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://a.example/", "Alpha",
          "zebrafinch words");
  // Read straight after the insert, because the inserts that follow replace the value.
  const auto page = db->last_insert_rowid();
  db->run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page, "https://a.example/x", "x");
  db->run("INSERT INTO tags (name) VALUES (?)", "birds");
  const auto tag = db->last_insert_rowid();
  db->run("INSERT INTO page_tags (page_id, tag_id) VALUES (?, ?)", page, tag);
  db->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, ?, ?)",
          page, "zebrafinch", Blob(vector_bytes, sizeof vector_bytes));
  db->commit();
  const char* match = "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH ?";
  EXPECT_EQ(db->query_one<int>(match, "zebrafinch"), 1);

  db->run("DELETE FROM pages WHERE id = ?", page);
  db->commit();
  for (const char* sql : {"SELECT count(*) FROM links", "SELECT count(*) FROM page_tags",
                          "SELECT count(*) FROM chunks"})
    EXPECT_EQ(db->query_one<int>(sql), 0) << sql;
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM tags"), 1);  // the tag itself stays
  // A virtual table cannot take part in a foreign key, so unlike the counts above, this one
  // reaches zero only if a delete trigger removes the index entry.
  EXPECT_EQ(db->query_one<int>(match, "zebrafinch"), 0);
  expect_fts_consistent(*db);
}

TEST_F(Store, DeletingASubscriptionRemovesItsRemotePages) {
  auto db = get_db();
  const std::byte vector_bytes[8] = {};
  db->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?)",
          "0123456789abcdef0123456789abcdef", "friend");
  const auto sub = db->last_insert_rowid();
  for (const char* url : {"https://r.example/1", "https://r.example/2"}) {
    db->run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, ?)",
            sub, url, "Kingfisher", "");
    // last_insert_rowid() is evaluated before this insert runs, so it still names the remote page
    // added just above.
    db->run("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) "
            "VALUES (?, 0, ?, ?)",
            db->last_insert_rowid(), "kingfisher", Blob(vector_bytes, sizeof vector_bytes));
  }
  db->commit();
  const char* match = "SELECT count(*) FROM remote_pages_fts WHERE remote_pages_fts MATCH ?";
  EXPECT_EQ(db->query_one<int>(match, "kingfisher"), 2);

  // The deletion has to pass through two levels, from the subscription to its remote pages and
  // from those to their chunks. The rows removed by the cascade must also fire the trigger that
  // clears the full-text index.
  db->run("DELETE FROM subscriptions WHERE id = ?", sub);
  db->commit();
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM remote_pages"), 0);
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM chunks"), 0);
  EXPECT_EQ(db->query_one<int>(match, "kingfisher"), 0);
  expect_fts_consistent(*db);
}

// Each connection is marked with a temporary table of its own, which lives and dies with it.
void mark(Connection& db, int n) {
  db.exec("CREATE TEMP TABLE marker (n)");
  db.run("INSERT INTO temp.marker VALUES (?)", n);
  // Without the commit, giving the connection back would roll the marker away.
  db.commit();
}
// Looks for the table first, because selecting from a missing one is an error. An empty result
// means that this connection was not marked.
std::optional<int> marker_of(Connection& db) {
  if (db.query_one<int>("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'") == 0)
    return std::nullopt;
  return db.query_one<int>("SELECT n FROM temp.marker");
}

TEST_F(Store, PoolKeepsSixteenIdleConnectionsNewestFirst) {
  // The optionals let each guard be acquired and released at a chosen moment. Holding all 17 at
  // once forces 17 separate connections.
  std::vector<std::optional<PooledDb>> held(_POOL_SIZE + 1);
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].emplace();
    mark(**held[i], static_cast<int>(i));
  }
  EXPECT_EQ(idle_connections(), 0u);
  for (auto& guard : held) guard.reset();  // the 17th comes back while 16 are idle
  EXPECT_EQ(idle_connections(), _POOL_SIZE);

  for (std::size_t i = 0; i < _POOL_SIZE; ++i) {
    held[i].emplace();
    // Numbers 0 to 15 were kept in the order they came back, so taking them newest first gives 15
    // for i = 0 and 0 for i = 15. Number 16 found the pool full and was closed.
    EXPECT_EQ(marker_of(**held[i]), static_cast<int>(_POOL_SIZE - 1 - i));
  }
  PooledDb fresh;  // the 17th was closed, so this one is new
  EXPECT_EQ(marker_of(*fresh), std::nullopt);
}

// The settings are per connection: one opened on any thread, first or not, has them all.
TEST_F(Store, EveryPooledConnectionHasTheSamePragmas) {
  auto settings = [](Connection& db) {
    // The journal mode is stored in the database file, but synchronous and foreign_keys belong to
    // a connection and have to be set each time one is opened.
    return std::make_tuple(db.query_one<std::string>("PRAGMA journal_mode"), db.query_one<int>("PRAGMA synchronous"),
                           db.query_one<int>("PRAGMA foreign_keys"));
  };
  const auto expected = std::make_tuple(std::optional<std::string>("wal"), std::optional<int>(1),  // NORMAL
                                        std::optional<int>(1));
  PooledDb first;
  PooledDb second;  // opened while the first is taken
  EXPECT_EQ(settings(*first), expected);
  EXPECT_EQ(settings(*second), expected);
  // Joined at once, since the lambda uses the locals by reference.
  std::thread([&] {
    PooledDb other;
    EXPECT_EQ(settings(*other), expected);
  }).join();
}

TEST_F(Store, ConnectionIsReusedOnlyByTheThreadThatOpenedIt) {
  {
    PooledDb db;
    mark(*db, 1);
  }
  {
    PooledDb db;
    EXPECT_EQ(marker_of(*db), 1);  // same thread: the same connection again
  }
  std::thread([] {
    PooledDb db;
    EXPECT_EQ(marker_of(*db), std::nullopt);  // not the first thread's connection
    EXPECT_EQ(db->owner(), std::this_thread::get_id());
    mark(*db, 2);
  }).join();
  const auto idle = idle_connections();
  {
    PooledDb db;  // the other thread's connection came back last, but this one gets its own
    EXPECT_EQ(marker_of(*db), 1);
    // Exactly one idle connection was taken. Opening a new one would have left the count
    // unchanged.
    EXPECT_EQ(idle_connections(), idle - 1);
  }
  EXPECT_EQ(idle_connections(), idle);  // nothing closed on the way
}

// Connections of a thread that has ended do not hold the pool for good: a full pool closes the
// longest idle connection of another thread to keep the one given back.
TEST_F(Store, FullPoolMakesRoomFromAnotherThreadsConnections) {
  std::thread([] {
    std::vector<std::optional<PooledDb>> held(_POOL_SIZE);
    // All the connections are taken before the first is given back; releasing each in turn would
    // reuse a single connection and leave the pool far from full.
    for (auto& guard : held) guard.emplace();
    for (auto& guard : held) guard.reset();
  }).join();
  ASSERT_EQ(idle_connections(), _POOL_SIZE);
  {
    PooledDb db;
    mark(*db, 1);
  }
  // One connection came in and one was closed for it, so the size stays at the limit.
  EXPECT_EQ(idle_connections(), _POOL_SIZE);
  PooledDb db;
  EXPECT_EQ(marker_of(*db), 1);  // kept, not closed as surplus
}

// Two threads taking and giving back in turn each get their own warm connection every time,
// however their returns interleave.
TEST_F(Store, InterleavedThreadsKeepTheirOwnConnections) {
  std::mutex lock;
  std::condition_variable turn_changed;
  int turn = 0;  // even: the main thread's turn, odd: the other's
  constexpr int kRounds = 4;
  // Blocks until the turn has the given parity. The condition is tested again after each wake-up,
  // so a spurious one does no harm.
  auto wait_for = [&](int parity) {
    std::unique_lock guard(lock);
    turn_changed.wait(guard, [&] { return turn % 2 == parity; });
  };
  auto pass = [&] {
    std::lock_guard guard(lock);
    ++turn;
    turn_changed.notify_all();
  };
  // The connection goes back at the end of the inner block, before the turn is passed, so the
  // other thread runs while it lies idle. Only round 0 sets the marker; later rounds find it only
  // if the same connection returns. With 4 rounds each, the main thread has turns 0, 2, 4 and 6
  // and the other 1, 3, 5 and 7.
  auto rounds = [&](int me, int parity) {
    for (int round = 0; round < kRounds; ++round) {
      wait_for(parity);
      {
        PooledDb db;
        if (round == 0) mark(*db, me);
        EXPECT_EQ(marker_of(*db), me) << "round " << round;
      }
      pass();
    }
  };
  std::thread other([&] { rounds(2, 1); });
  rounds(1, 0);
  other.join();
}

TEST_F(Store, ConnectionToAnEarlierFileIsReplaced) {
  {
    PooledDb db;
    mark(*db, 1);
  }
  // The idle connection marked above still points at the first file. After HOME moves, the pool
  // must hand out one opened on the new path, which the missing marker confirms.
  set_home(dir() / "elsewhere");
  init_db();
  PooledDb db;
  EXPECT_EQ(db->path(), DATABASE());
  EXPECT_EQ(marker_of(*db), std::nullopt);
}

TEST_F(Store, GivingBackRollsBackUncommittedWrites) {
  {
    PooledDb db;
    mark(*db, 1);  // committed: tells this connection apart
    // Deliberately left uncommitted, so the guard gives the connection back in the middle of a
    // transaction.
    db->run("INSERT INTO settings (key, value) VALUES (?, ?)", "draft", "x");
    EXPECT_TRUE(db->in_transaction());
  }
  PooledDb db;
  EXPECT_EQ(marker_of(*db), 1);        // the same connection came back...
  EXPECT_FALSE(db->in_transaction());  // ...without a transaction
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM settings WHERE key = ?", "draft"), 0);
  EXPECT_EQ(get_setting("draft", "default"), "default");
}

TEST_F(Store, VacuumReclaimsFreePages) {
  {
    PooledDb db;
    // 200 bodies of 4000 bytes come to about 800 kB. Deleting all but the first row leaves many
    // whole pages on the free list, because a delete alone does not shrink the file.
    const std::string body(4000, 'w');
    for (int i = 0; i < 200; ++i)
      db->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
              "https://v.example/" + std::to_string(i), "V", body);
    db->commit();
    db->run("DELETE FROM pages WHERE id > ?", 1);
    db->commit();
    EXPECT_GT(db->query_one<int>("PRAGMA freelist_count"), 0);
  }
  vacuum_db();
  PooledDb db;
  EXPECT_EQ(db->query_one<int>("PRAGMA freelist_count"), 0);
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM pages"), 1);
  // The index refers to pages by rowid, so it stays right only if the rebuild keeps those numbers.
  // SQLite does so for tables with an INTEGER PRIMARY KEY.
  expect_fts_consistent(*db);
}

}  // namespace
}  // namespace bracken::store
