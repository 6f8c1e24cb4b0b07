/*
 * Runs the SQLite wrapper against a real database file and checks what its callers rely on: value
 * binding, column reading, transactions, errors and statement reuse. Data-changing statements open
 * a transaction by themselves, which lasts until commit or rollback, so the tests commit their
 * set-up before they provoke failures or open a second connection. Failures arrive as exceptions
 * that carry SQLite's message and code.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store/temp_home.hpp"

namespace bracken::store {
namespace {

using namespace std::chrono_literals;

// Gives each test the path of one database file. Connections opened on it within a test share the
// data, which is how visibility and locking are tested. The count helper expects a query that
// returns a row, since value() throws on none.
class SqliteWrapper : public testing::TempHome {
 protected:
  std::filesystem::path file() const { return dir() / "test.db"; }
  std::int64_t count(Connection& db, std::string_view table_sql) {
    return db.query_one<std::int64_t>(table_sql).value();
  }
};

TEST_F(SqliteWrapper, BindsEachValueType) {
  Connection db(file());
  const std::byte bytes[] = {std::byte{0x01}, std::byte{0xAB}};
  const std::vector<std::byte> byte_vector(std::begin(bytes), std::end(bytes));
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    const char* type;
    const char* quoted;
  };
  // The int64 value is -(2^53 + 1), which a double can't hold exactly, so a detour through
  // floating point would change it. An empty blob has to stay a blob: SQLite binds NULL when it is
  // handed a null pointer, and an empty vector may well have one.
  const Case cases[] = {
      {"int", [](Statement& s) { s.bind(1, 42); }, "integer", "42"},
      {"int64", [](Statement& s) { s.bind(1, std::int64_t{-9007199254740993}); }, "integer",
       "-9007199254740993"},
      {"unsigned", [](Statement& s) { s.bind(1, 7u); }, "integer", "7"},
      {"bool", [](Statement& s) { s.bind(1, true); }, "integer", "1"},
      {"double", [](Statement& s) { s.bind(1, 2.5); }, "real", "2.5"},
      {"float", [](Statement& s) { s.bind(1, 0.5f); }, "real", "0.5"},
      {"std::string", [](Statement& s) { s.bind(1, std::string("it's")); }, "text", "'it''s'"},
      {"string_view", [](Statement& s) { s.bind(1, std::string_view("view")); }, "text", "'view'"},
      {"literal", [](Statement& s) { s.bind(1, "lit"); }, "text", "'lit'"},
      {"empty text", [](Statement& s) { s.bind(1, std::string()); }, "text", "''"},
      {"blob", [&](Statement& s) { s.bind(1, Blob(bytes, sizeof bytes)); }, "blob", "X'01AB'"},
      {"byte vector", [&](Statement& s) { s.bind(1, byte_vector); }, "blob", "X'01AB'"},
      {"empty blob", [](Statement& s) { s.bind(1, std::vector<std::byte>()); }, "blob", "X''"},
      {"nullptr", [](Statement& s) { s.bind(1, nullptr); }, "null", "NULL"},
      {"nullopt", [](Statement& s) { s.bind(1, std::nullopt); }, "null", "NULL"},
      {"empty optional", [](Statement& s) { s.bind(1, std::optional<int>()); }, "null", "NULL"},
      {"optional text", [](Statement& s) { s.bind(1, std::optional<std::string>("x")); }, "text",
       "'x'"},
  };
  for (const auto& c : cases) {
    // Both columns use ?1, so one bind feeds them. typeof shows the storage class SQLite chose,
    // and quote shows the value as an SQL literal.
    auto st = db.prepare("SELECT typeof(?1), quote(?1)");
    c.bind(st);
    ASSERT_TRUE(st.step()) << c.name;
    EXPECT_EQ(st.text(0), c.type) << c.name;
    EXPECT_EQ(st.text(1), c.quoted) << c.name;
  }
  auto st = db.prepare("SELECT ?");
  // 2^63 is one more than the largest signed 64-bit integer, the widest SQLite stores, so binding
  // it throws instead of wrapping to a negative number.
  EXPECT_THROW(st.bind(1, std::uint64_t{1} << 63), std::out_of_range);
}

TEST_F(SqliteWrapper, RunBindsArgumentsInOrderAndIdListsOnePerId) {
  Connection db(file());
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  for (int i = 1; i <= 6; ++i) db.run("INSERT INTO t (id, name) VALUES (?, ?)", i, "n" + std::to_string(i));
  db.commit();

  // An empty list makes the SQL below read IN (), which SQLite accepts and which matches no row.
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");

  struct Case {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {{1, 3, 5, 6}, {3, 5}},
      {{4}, {4}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Parameters before and after the list keep their places.
    const auto sql = "SELECT id FROM t WHERE id >= ? AND id IN (" + placeholders(c.ids.size()) +
                     ") AND name != ? ORDER BY id";
    // A vector argument fills one placeholder per element. For ids 1, 3, 5, 6 there are six
    // parameters in all: 2, the four ids, then "n6". The first condition drops 1 and the last
    // drops 6, leaving 3 and 5; a shifted binding would give another result.
    EXPECT_EQ(db.query<std::int64_t>(sql, 2, c.ids, "n6"), c.expected) << sql;
  }
  const int small[] = {2, 4};
  EXPECT_EQ(db.query<std::string>("SELECT name FROM t WHERE id IN (?, ?) ORDER BY id",
                                  std::span<const int>(small)),
            (std::vector<std::string>{"n2", "n4"}));
}

TEST_F(SqliteWrapper, ReadsColumnsByNameAndPosition) {
  Connection db(file());
  auto st = db.prepare("SELECT 7 AS id, 'Title' AS title, NULL AS note, 1.5 AS score, x'00ff' AS raw");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer("id"), 7);
  // Column names are matched without regard to case.
  EXPECT_EQ(st.text("TITLE"), "Title");
  EXPECT_EQ(st.text(1), "Title");
  EXPECT_EQ(st.real("score"), 1.5);
  EXPECT_EQ(st.blob("raw"), (std::vector<std::byte>{std::byte{0}, std::byte{0xff}}));
  // NULL reads as empty or zero unless asked.
  EXPECT_TRUE(st.is_null("note"));
  EXPECT_FALSE(st.is_null("title"));
  EXPECT_EQ(st.text("note"), "");
  EXPECT_EQ(st.integer("note"), 0);
  // Reading as an optional is the way to tell NULL from an empty text or a zero.
  EXPECT_EQ(st.get<std::optional<std::string>>("note"), std::nullopt);
  EXPECT_EQ(st.get<std::optional<int>>("id"), 7);
  EXPECT_EQ(st.column_name(3), "score");
  EXPECT_THROW(st.text("missing"), Error);
  EXPECT_FALSE(st.step());

  auto row = db.query_one<int, std::string, std::optional<std::string>>(
      "SELECT 1, 'a', NULL");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(1, std::string("a"), std::optional<std::string>()));
  // No row at all gives nullopt for the whole result, unlike a row whose column is NULL.
  EXPECT_EQ(db.query_one<int>("SELECT 1 WHERE 0"), std::nullopt);
}

TEST_F(SqliteWrapper, DataChangingStatementsOpenATransaction) {
  Connection db(file());
  db.exec("CREATE TABLE t (a)");
  struct Case {
    const char* sql;
    bool opens;
  };
  // The second case shows that leading comments and lower case don't hide the keyword. Every
  // statement runs twice, and the CREATE is not rolled back because it opens no transaction, so it
  // needs IF NOT EXISTS.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"  -- a comment\n/* another */ insert into t values (1)", true},
      {"UPDATE t SET a = 2", true},
      {"DELETE FROM t", true},
      {"REPLACE INTO t VALUES (3)", true},
      {"SELECT * FROM t", false},
      {"CREATE TABLE IF NOT EXISTS u (x)", false},
      {"PRAGMA user_version", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_data_changing(c.sql), c.opens) << c.sql;
    db.run(c.sql);
    EXPECT_EQ(db.in_transaction(), c.opens) << "run: " << c.sql;
    // Returns to a state without a transaction, so that the exec check below can't pass because of
    // the transaction run opened.
    db.rollback();
    db.exec(c.sql);
    EXPECT_EQ(db.in_transaction(), c.opens) << "exec: " << c.sql;
    db.rollback();
  }
}

TEST_F(SqliteWrapper, UncommittedWritesAreRolledBack) {
  {
    Connection db(file());
    db.exec("CREATE TABLE t (a)");
    db.run("INSERT INTO t VALUES (?)", 1);
    db.commit();
    EXPECT_FALSE(db.in_transaction());
    db.run("INSERT INTO t VALUES (?)", 2);
    // The counter belongs to this connection and already includes the uncommitted row.
    EXPECT_EQ(db.last_insert_rowid(), 2);
    EXPECT_EQ(db.changes(), 1);
    Connection other(file());
    EXPECT_EQ(count(other, "SELECT count(*) FROM t"), 1);  // not visible before commit
  }  // closed with the INSERT pending
  // Reopening the file shows what actually reached it: the first row only.
  Connection db(file());
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);

  db.run("DELETE FROM t");
  db.rollback();
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
  EXPECT_NO_THROW(db.commit());  // no transaction: nothing to do
  EXPECT_NO_THROW(db.rollback());
}

TEST_F(SqliteWrapper, TransactionGuardCommitsOnlyWhenAsked) {
  Connection db(file());
  db.exec("CREATE TABLE t (a)");
  {
    // Leaving the scope without commit() rolls the insert back, as the two checks after it show.
    Transaction tx(db);
    db.run("INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
  {
    Transaction tx(db);
    db.run("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);

  db.run("INSERT INTO t VALUES (2)");  // implicit transaction already open
  try {
    // SQLite doesn't nest transactions, so the guard's constructor must throw here. FAIL is
    // reached only if it didn't.
    Transaction tx(db);
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot start a transaction within a transaction");
  }
  db.rollback();
}

TEST_F(SqliteWrapper, FailuresThrowErrorWithSqliteMessage) {
  Connection db(file());
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  db.run("INSERT INTO t VALUES (1, 'a')");
  db.commit();
  struct Case {
    const char* sql;
    const char* message;
    int code;
  };
  // Constraint failures are expected with their extended codes, which tell a primary key clash
  // from a NOT NULL one. Plain SQL errors have just the basic code.
  const Case cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error", SQLITE_ERROR},
      {"SELECT * FROM missing", "no such table: missing", SQLITE_ERROR},
      {"INSERT INTO t VALUES (1, 'b')", "UNIQUE constraint failed: t.id",
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"INSERT INTO t VALUES (2, NULL)", "NOT NULL constraint failed: t.name",
       SQLITE_CONSTRAINT_NOTNULL},
  };
  for (const auto& c : cases) {
    for (bool use_exec : {false, true}) {
      try {
        if (use_exec) db.exec(c.sql);
        else db.run(c.sql);
        ADD_FAILURE() << "no failure: " << c.sql;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.code(), c.code) << c.sql;
      }
      // A failed INSERT may leave its implicit transaction open. Calling rollback when there is
      // none is harmless, so it can follow every case.
      db.rollback();
    }
  }
  // A statement that failed can run again.
  const char* insert = "INSERT INTO t VALUES (?, ?)";
  EXPECT_THROW(db.run(insert, 1, "dup"), Error);
  // The same SQL text succeeds right after its failure, so neither the error nor the old bindings
  // may stick to the statement. The 1 is the number of rows changed.
  EXPECT_EQ(db.run(insert, 3, "c"), 1);
  db.commit();

  // prepare takes exactly one statement: a second one is an error, a trailing comment is fine, and
  // text with only a comment is an error too.
  EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), Error);
  EXPECT_NO_THROW(db.prepare("SELECT 1; -- trailing comment"));
  EXPECT_THROW(db.prepare("  -- nothing"), Error);

  try {
    // SQLite creates a missing file but not a missing directory.
    Connection bad(dir() / "missing-dir" / "x.db");
    ADD_FAILURE() << "opened a file in a missing directory";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
    EXPECT_EQ(e.primary_code(), SQLITE_CANTOPEN);
  }
}

TEST_F(SqliteWrapper, BusyDatabaseFailsWithDatabaseIsLocked) {
  Connection writer(file());
  writer.exec("CREATE TABLE t (a)");
  writer.run("INSERT INTO t VALUES (1)");  // holds the write lock until commit
  // A wait of 0 ms makes the lock conflict fail at once instead of after a timeout.
  Connection other(file(), 0ms);
  try {
    other.run("INSERT INTO t VALUES (2)");
    FAIL() << "expected a busy failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
  }
  // Ends whatever transaction the failed write left on this connection. Once the writer has
  // committed too, the same INSERT goes through.
  other.rollback();
  writer.commit();
  EXPECT_EQ(other.run("INSERT INTO t VALUES (2)"), 1);
  other.commit();
}

TEST_F(SqliteWrapper, SameStatementTextCanRunNested) {
  Connection db(file());
  db.exec("CREATE TABLE t (a); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  db.commit();
  const char* sql = "SELECT a FROM t ORDER BY a";
  std::vector<std::pair<int, int>> pairs;
  auto outer = db.prepare(sql);
  while (outer.step()) {
    // The inner statement has the same text while the outer one is halfway through its rows. If
    // both shared one cached statement, the inner loop would reset or use up the outer one, and
    // the four pairs would not come out.
    auto inner = db.prepare(sql);
    while (inner.step()) pairs.emplace_back(outer.get<int>(0), inner.get<int>(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
  // Reused from the cache with fresh bindings and from the first row.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(db.query<int>("SELECT a FROM t WHERE a >= ? ORDER BY a", 1),
              (std::vector<int>{1, 2}));
  }
}

TEST_F(SqliteWrapper, NoRoomLeftIsADiskFullErrorAndOtherFailuresAreNot) {
  Connection db(file());
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
  db.run("INSERT INTO t (v) VALUES (zeroblob(100))");
  db.commit();
  // A cap on the file's pages is the same "no room" to SQLite as a disk that has none left.
  const auto cap = db.query_one<int>("PRAGMA page_count").value() + 2;
  db.exec("PRAGMA max_page_count = " + std::to_string(cap));
  // 64 KiB needs about 16 pages at SQLite's default page size of 4096 bytes, well over the two
  // that are left.
  const std::string big(64 * 1024, 'x');
  try {
    db.run("INSERT INTO t (v) VALUES (?)", big);
    // Inside the try as well, because running out of room may show only when the pages are written
    // at commit.
    db.commit();
    FAIL() << "no failure";
  } catch (const DiskFullError& e) {
    EXPECT_STREQ(e.what(), DiskFullError::DISK_FULL_TEXT);
    // what() carries the wrapper's own text, so SQLite's original message is kept separately.
    EXPECT_EQ(e.sqlite_message(), "database or disk is full");
    EXPECT_EQ(e.primary_code(), SQLITE_FULL);
  }
  db.rollback();
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
  // Room again: the same write goes through.
  db.exec("PRAGMA max_page_count = 1000000");
  db.run("INSERT INTO t (v) VALUES (?)", big);
  db.commit();
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 2);

  try {
    // Id 1 is already taken, which makes this a constraint failure. The DiskFullError handler
    // stands first, so the Error handler below sees only other failures.
    db.run("INSERT INTO t (id) VALUES (1)");
    FAIL() << "no failure";
  } catch (const DiskFullError&) {
    FAIL() << "a constraint failure taken for a full disk";
  } catch (const Error& e) {
    // The primary code drops the detail of the extended one, so a primary key clash compares equal
    // to the general constraint code.
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
  }
}

}  // namespace
}  // namespace bracken::store
