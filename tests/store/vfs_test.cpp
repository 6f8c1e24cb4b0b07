#include "store/vfs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"

namespace bracken::store {
namespace {

// Pages of this size, rows of about a quarter page: a few thousand rows make a file of some
// megabytes, so that readers take most pages from the map, not from the log.
constexpr int ROW_BYTES = 1000;

class KeptMap : public testing::TempHome {
 protected:
  std::filesystem::path file() const { return dir() / "kept.db"; }

  // A connection through the VFS with the map on, as the pool opens them.
  std::unique_ptr<Connection> open(const char* journal_mode = "WAL") {
    auto db = std::make_unique<Connection>(file(), std::chrono::seconds(10), register_kept_map_vfs());
    db->exec(std::string("PRAGMA journal_mode=") + journal_mode);
    db->exec("PRAGMA mmap_size = 1073741824");
    return db;
  }

  // Rows 0..count-1, each `ROW_BYTES` bytes of body and a value.
  static void fill(Connection& db, int count) {
    db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, value INTEGER, body BLOB)");
    for (int i = 0; i < count; ++i) db.run("INSERT INTO t (id, value, body) VALUES (?, ?, zeroblob(?))", i, i, ROW_BYTES);
    db.commit();
  }

  static std::int64_t file_size(Connection& db) {
    return db.query_one<std::int64_t>("PRAGMA page_count").value() *
           db.query_one<std::int64_t>("PRAGMA page_size").value();
  }

  // Reads every row of `t` the way a search reads pages: the sum of the values, and the bodies'
  // bytes (which pulls every page of the table through the map).
  static std::tuple<std::int64_t, std::int64_t, std::int64_t> totals(Connection& db) {
    return db.query_one<std::int64_t, std::int64_t, std::int64_t>(
                 "SELECT count(*), sum(value), sum(length(body)) FROM t")
        .value();
  }
};

TEST_F(KeptMap, PooledConnectionsOpenThroughIt) {
  init_db();
  PooledDb db;
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  ASSERT_NE(vfs, nullptr);
  EXPECT_STREQ(vfs->zName, KEPT_MAP_VFS);
  EXPECT_EQ(db->query_one<std::string>("PRAGMA journal_mode").value(), "wal");
}

// The reader keeps its map while the writer commits and checkpoints into the same pages, and
// still reads every commit: the map shows what the checkpoints wrote into the file.
TEST_F(KeptMap, ReaderSeesEachCommitOfAnotherConnection) {
  auto writer = open();
  auto reader = open();
  constexpr int ROWS = 3000;
  fill(*writer, ROWS);
  writer->exec("PRAGMA wal_checkpoint(TRUNCATE)");

  std::vector<std::int64_t> values(ROWS);
  for (int i = 0; i < ROWS; ++i) values[static_cast<std::size_t>(i)] = i;
  std::int64_t rows = ROWS;
  std::mt19937 random(7);
  const auto before = kept_map_counts();
  for (int round = 0; round < 150; ++round) {
    // Changes scattered over the file, now and then a row more (the file grows under the map).
    for (int k = 0; k < 20; ++k) {
      const auto id = static_cast<int>(random() % ROWS);
      values[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(random() % 100000);
      writer->run("UPDATE t SET value = ? WHERE id = ?", values[static_cast<std::size_t>(id)], id);
    }
    if (round % 5 == 0) {
      writer->run("INSERT INTO t (id, value, body) VALUES (?, 0, zeroblob(?))", rows, ROW_BYTES * 4);
      ++rows;
    }
    writer->commit();
    // Into the database file itself, so the reader's next snapshot takes the pages from there.
    if (round % 3 == 0) writer->exec("PRAGMA wal_checkpoint(PASSIVE)");

    std::int64_t sum = 0;
    for (auto v : values) sum += v;
    const auto [count, total, bytes] = totals(*reader);
    ASSERT_EQ(count, rows) << "round " << round;
    ASSERT_EQ(total, sum) << "round " << round;
    ASSERT_EQ(bytes, static_cast<std::int64_t>(ROWS) * ROW_BYTES + (rows - ROWS) * ROW_BYTES * 4) << "round " << round;
    const auto id = static_cast<int>(random() % ROWS);
    ASSERT_EQ(reader->query_one<std::int64_t>("SELECT value FROM t WHERE id = ?", id).value(),
              values[static_cast<std::size_t>(id)])
        << "round " << round;
  }
  // Each round's first read found the log changed; the map was kept, not dropped.
  EXPECT_GE(kept_map_counts().kept - before.kept, 100u);
  EXPECT_EQ(reader->query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}

// A file that shrinks under a reader's map: the map is dropped rather than kept, and what the
// reader reads afterwards is right (a kept map reaching past the end of the file would fault).
TEST_F(KeptMap, ShrunkFileIsMappedAgain) {
  struct Case {
    const char* name;
    const char* setup;   // before the rows are written
    const char* shrink;  // after most rows are deleted
  };
  const Case cases[] = {
      {"vacuum", "", "VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"},
      {"auto-vacuum", "PRAGMA auto_vacuum = FULL", "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"incremental vacuum", "PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    std::filesystem::remove(file().string() + "-wal");
    std::filesystem::remove(file().string() + "-shm");
    {
      auto writer = std::make_unique<Connection>(file(), std::chrono::seconds(10), register_kept_map_vfs());
      writer->exec(c.setup);
      writer->exec("PRAGMA journal_mode=WAL");
      writer->exec("PRAGMA mmap_size = 1073741824");
      auto reader = open();
      fill(*writer, 8000);
      writer->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_EQ(std::get<0>(totals(*reader)), 8000);  // the reader maps the whole file
      const auto full = file_size(*writer);

      writer->run("DELETE FROM t WHERE id >= 100");
      writer->commit();
      writer->exec(c.shrink);
      ASSERT_LT(std::filesystem::file_size(file()), static_cast<std::uintmax_t>(full / 4));

      const auto before = kept_map_counts();
      const auto [count, total, bytes] = totals(*reader);
      EXPECT_EQ(count, 100);
      EXPECT_EQ(total, 99 * 100 / 2);
      EXPECT_EQ(bytes, 100 * ROW_BYTES);
      EXPECT_GE(kept_map_counts().dropped - before.dropped, 1u);

      // Grown again past its old size, with the reader reading all along.
      for (int i = 100; i < 12100; i += 500) {
        for (int j = i; j < i + 500; ++j)
          writer->run("INSERT INTO t (id, value, body) VALUES (?, ?, zeroblob(?))", j, j, ROW_BYTES);
        writer->commit();
        writer->exec("PRAGMA wal_checkpoint(PASSIVE)");
        ASSERT_EQ(std::get<0>(totals(*reader)), i + 500);
      }
      EXPECT_EQ(std::get<1>(totals(*reader)), static_cast<std::int64_t>(12099) * 12100 / 2);
      EXPECT_EQ(reader->query_one<std::string>("PRAGMA integrity_check").value(), "ok");
    }
  }
}

// Not in WAL mode: nothing is known about how the file changes between reads, so the map is
// dropped as SQLite asks, and reads stay right.
TEST_F(KeptMap, RollbackJournalDropsTheMapAsSqliteAsks) {
  auto writer = open("DELETE");
  auto reader = open("DELETE");
  fill(*writer, 2000);
  ASSERT_EQ(std::get<0>(totals(*reader)), 2000);
  const auto before = kept_map_counts();
  for (int round = 0; round < 20; ++round) {
    writer->run("UPDATE t SET value = value + 1 WHERE id = ?", round);
    writer->commit();
    ASSERT_EQ(std::get<1>(totals(*reader)), static_cast<std::int64_t>(1999) * 2000 / 2 + round + 1);
  }
  EXPECT_GE(kept_map_counts().dropped - before.dropped, 20u);
  EXPECT_EQ(reader->query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}

}  // namespace
}  // namespace bracken::store
