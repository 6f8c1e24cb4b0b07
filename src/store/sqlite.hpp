// A thin wrapper over the SQLite C API: connections, prepared statements with bound
// parameters, rows read by column name or position, and transactions.
//
// Transactions follow one rule: a data-changing statement (its first keyword INSERT, UPDATE,
// DELETE or REPLACE) that runs while no transaction is open first opens one with "BEGIN"
// (deferred). It lasts until commit() or rollback(); closing the connection rolls it back.
// Reads and schema statements outside a transaction run on their own.
//
// Who ends a transaction is explicit: a called function never commits its caller's.
//  - A function handed a Connection runs inside its caller's transaction: it never begins,
//    commits or rolls back; what it writes is committed, or not, by the caller.
//  - A function that owns its transaction either takes no connection (it takes one from the
//    pool and commits there) or says in its header that it opens and commits its own on the
//    connection it is given. It opens it with Transaction below, whose "BEGIN IMMEDIATE" fails
//    when the caller left one open: a caller's pending writes are refused, never swept into
//    someone else's commit. Such a caller commits (or rolls back) first.
//
// Values reach SQL only as bound parameters. A list of ids becomes one "?" per id:
//   db.query<std::int64_t>("SELECT id FROM pages WHERE id IN (" + placeholders(ids.size()) + ")", ids);
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace bracken::store {

// A failure reported by SQLite. what() is SQLite's own message ("database is locked",
// "UNIQUE constraint failed: pages.url", ...); code() is the extended result code. A full disk
// is reported as the DiskFullError below.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// A write that found no room left on the disk (or in the user's quota) that holds the database:
// SQLITE_FULL, or an I/O error whose system error is ENOSPC or EDQUOT. what() says so in plain
// words (DISK_FULL_TEXT); sqlite_message() keeps SQLite's own text for the console. The write
// did not happen: the caller's open transaction is to be taken as lost, and what was committed
// before stays readable. Freeing space is enough for the next write to succeed.
class DiskFullError : public Error {
 public:
  static constexpr const char* DISK_FULL_TEXT = "no space left on the disk that holds the database";
  DiskFullError(std::string sqlite_message, int code)
      : Error(DISK_FULL_TEXT, code), sqlite_message_(std::move(sqlite_message)) {}
  const std::string& sqlite_message() const noexcept { return sqlite_message_; }

 private:
  std::string sqlite_message_;
};

// Bytes bound as a BLOB.
struct Blob {
  std::span<const std::byte> bytes;
  Blob(std::span<const std::byte> b) : bytes(b) {}
  Blob(const void* data, std::size_t size) : bytes(static_cast<const std::byte*>(data), size) {}
};

// "?, ?, ?" with `count` markers, for "IN (...)" lists bound from a vector of ids.
// Zero gives the empty text, and SQLite reads "IN ()" as an empty list.
std::string placeholders(std::size_t count);

// True when the statement's first keyword (after blanks and comments) is INSERT, UPDATE,
// DELETE or REPLACE: the statements that open a transaction implicitly.
bool is_data_changing(std::string_view sql);

class Connection;

// Told of the rows of `chunks` that a committed transaction deleted, whatever deleted them (a
// statement on `chunks`, or a page's deletion cascading to its chunks), on the thread that
// committed, right after the commit; rows deleted by a transaction that was rolled back are
// never told. One listener per process (nullptr: none); it must not use the connection.
// The vector index keeps itself free of deleted vectors through it.
using DeletedChunksListener = void (*)(std::span<const std::int64_t> chunk_ids);
void set_deleted_chunks_listener(DeletedChunksListener listener);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, char>;
// A contiguous list of integers (std::vector<std::int64_t>, std::span<const int>, ...):
// binds one parameter per element.
template <class T>
concept IdList = std::ranges::contiguous_range<T> && !Text<T> &&
                 Integer<std::remove_cv_t<std::ranges::range_value_t<T>>>;
}  // namespace detail

// One prepared statement of a connection. Step it, read the current row, step again.
// A statement must not outlive its connection and is used on the connection's thread.
// Columns are addressed by position (from 0) or by name; parameters by position (from 1).
// NULL reads as empty text, 0 or an empty blob; is_null() tells them apart.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters. Text and blobs are copied, so temporaries are fine.
  void bind(int index, std::nullptr_t);
  void bind(int index, std::nullopt_t) { bind(index, nullptr); }
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, Blob value);
  template <detail::Integer T>
  void bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range("integer too large for SQLite");
    }
    bind(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  void bind(int index, T value) { bind(index, static_cast<double>(value)); }
  template <detail::Text T>
    requires(!std::same_as<T, std::string_view> && !std::same_as<T, std::nullptr_t>)
  void bind(int index, const T& value) { bind(index, std::string_view(value)); }
  template <class T>
    requires(std::convertible_to<const T&, std::span<const std::byte>> && !detail::Text<T>)
  void bind(int index, const T& value) { bind(index, Blob(std::span<const std::byte>(value))); }
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, nullptr);
  }

  // Binds `args` to the parameters from 1 on, in order; an id list takes one parameter per
  // element. Returns *this for chaining.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    [[maybe_unused]] int index = 1;
    (bind_next(index, args), ...);
    return *this;
  }

  // Runs the statement up to its next row: true when a row is ready, false when done.
  // Throws Error on failure.
  bool step();
  // Steps to completion and returns the number of rows changed.
  std::int64_t run();
  // Back to the start, bindings kept.
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  // Position of the column called `name` in the result; throws Error when there is none.
  int column_index(std::string_view name) const;

  bool is_null(int column) const;
  std::string text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::vector<std::byte> blob(int column) const;

  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::vector<std::byte> blob(std::string_view name) const { return blob(column_index(name)); }

  // The column as T: std::string, any integer type, bool, float/double,
  // std::vector<std::byte>, or std::optional of one of them (empty for NULL).
  template <class T>
  T get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
      if (is_null(column)) return std::nullopt;
      return get<typename T::value_type>(column);
    } else if constexpr (std::same_as<T, std::string>) {
      return text(column);
    } else if constexpr (std::same_as<T, bool>) {
      return integer(column) != 0;
    } else if constexpr (std::integral<T>) {
      return static_cast<T>(integer(column));
    } else if constexpr (std::floating_point<T>) {
      return static_cast<T>(real(column));
    } else if constexpr (std::same_as<T, std::vector<std::byte>>) {
      return blob(column);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
  template <class T>
  T get(std::string_view name) const { return get<T>(column_index(name)); }

  // The current row as one value (one type) or a tuple (several types), columns from 0.
  template <class... T>
  auto row() const {
    if constexpr (sizeof...(T) == 1) {
      return get<T...>(0);
    } else {
      return row_tuple<T...>(std::index_sequence_for<T...>{});
    }
  }

  const std::string& sql() const { return sql_; }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql, bool data_changing);

  template <class T>
  void bind_next(int& index, const T& value) {
    if constexpr (detail::IdList<T>) {
      for (const auto& id : value) bind(index++, id);
    } else {
      bind(index++, value);
    }
  }
  template <class... T, std::size_t... I>
  std::tuple<T...> row_tuple(std::index_sequence<I...>) const {
    return std::tuple<T...>(get<T>(static_cast<int>(I))...);
  }
  [[noreturn]] void fail() const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  bool data_changing_;
  bool started_ = false;  // stepped since the last reset or completion
};

// One connection to a database file. Not copyable or movable (statements point to it):
// hold it in a std::unique_ptr when it has to travel. Closing rolls back an open transaction.
class Connection {
 public:
  // Opens (creating when missing) the file at `path`. A statement that finds the database
  // busy retries for up to `busy_timeout`, then fails with "database is locked". `vfs` names
  // a registered SQLite VFS to open it through; null: SQLite's default.
  explicit Connection(const std::filesystem::path& path,
                      std::chrono::milliseconds busy_timeout = std::chrono::seconds(10),
                      const char* vfs = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters, one statement or several separated by ";" (schema,
  // pragmas). Each statement follows the implicit-transaction rule; rows are discarded.
  void exec(std::string_view sql);

  // Prepares exactly one statement (reused from a small per-connection cache when the same
  // text was prepared before).
  Statement prepare(std::string_view sql);

  // Binds `args` and steps to completion; returns the number of rows changed.
  template <class... Args>
  std::int64_t run(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    return st.run();
  }

  // The first row of the result as T (one type) or std::tuple<T...>; empty when no row.
  template <class... T, class... Args>
  auto query_one(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    using Row = decltype(st.template row<T...>());
    std::optional<Row> result;
    if (st.step()) result.emplace(st.template row<T...>());
    return result;
  }

  // Every row of the result as T (one type) or std::tuple<T...>.
  template <class... T, class... Args>
  auto query(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    using Row = decltype(st.template row<T...>());
    std::vector<Row> rows;
    while (st.step()) rows.push_back(st.template row<T...>());
    return rows;
  }

  // Ends the open transaction; both do nothing when none is open.
  void commit();
  void rollback();
  bool in_transaction() const;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  const std::filesystem::path& path() const { return path_; }
  std::thread::id owner() const { return owner_; }
  sqlite3* handle() const { return db_; }

  // Throws Error with the connection's current message and extended code.
  [[noreturn]] void fail() const;

 private:
  friend class Statement;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    bool data_changing;
  };
  void give_back(std::string sql, sqlite3_stmt* stmt, bool data_changing) noexcept;
  // Opens the implicit transaction before a data-changing statement when none is open.
  void begin_if_needed(bool data_changing);
  // SQLite's hooks: collect the deleted chunk ids of the open transaction, move them aside at
  // its commit, forget them at a rollback; tell_deleted_chunks hands over what was committed.
  static void on_row_change(void* self, int op, const char* db, const char* table, sqlite3_int64 rowid);
  static int on_commit(void* self);
  static void on_rollback(void* self);
  void tell_deleted_chunks() noexcept;

  static constexpr std::size_t kCacheSize = 32;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::thread::id owner_;
  std::vector<Cached> cache_;  // idle prepared statements, most recently used last
  std::vector<std::int64_t> deleted_chunks_;    // by the open transaction
  std::vector<std::int64_t> committed_chunks_;  // by a commit, not yet told
};

// An explicit write transaction: "BEGIN IMMEDIATE" now (the write lock taken at once, waiting up
// to the busy time-out for another writer), rolled back when it goes out of scope unless
// commit() was called. Taking the lock first means a transaction that reads before it writes
// never has to upgrade a read snapshot that another writer made stale, which SQLite refuses at
// once ("database is locked") without waiting. Fails with SQLite's error when a transaction is
// already open.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace bracken::store
