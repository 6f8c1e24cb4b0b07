#include "store/sqlite.hpp"
#include "store/commit_counts.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace bracken::store {
namespace {

using util::iequals;

// Skips blanks, "-- ..." line comments and "/* ... */" block comments from `pos`.
std::size_t skip_blanks_and_comments(std::string_view sql, std::size_t pos) {
  while (pos < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[pos]);
    if (std::isspace(c)) {
      ++pos;
    } else if (sql.compare(pos, 2, "--") == 0) {
      const auto eol = sql.find('\n', pos);
      pos = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.compare(pos, 2, "/*") == 0) {
      const auto close = sql.find("*/", pos + 2);
      pos = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      break;
    }
  }
  return pos;
}

// What SQLite reports for the last failure of `db`, read at once (a later call replaces it).
struct Failure {
  std::string message;
  int code;
  int system_errno;
};

Failure failure_of(sqlite3* db) {
  return {sqlite3_errmsg(db), sqlite3_extended_errcode(db), sqlite3_system_errno(db)};
}

// A full disk reaches us as SQLITE_FULL from writes to the database and its write-ahead log, but
// as an I/O error from the growth of the shared-memory index beside them; the system error
// tells those apart from a failing disk.
[[noreturn]] void raise(const Failure& f) {
  const int primary = f.code & 0xff;
  if (primary == SQLITE_FULL ||
      (primary == SQLITE_IOERR && (f.system_errno == ENOSPC || f.system_errno == EDQUOT)))
    throw DiskFullError(f.message, f.code);
  throw Error(f.message, f.code);
}

}  // namespace

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
  return out;
}

bool is_data_changing(std::string_view sql) {
  const auto start = skip_blanks_and_comments(sql, 0);
  auto end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const auto word = sql.substr(start, end - start);
  for (std::string_view keyword : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (iequals(word, keyword)) return true;
  }
  return false;
}

// ---- Statement ----

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql, bool data_changing)
    : conn_(conn), stmt_(stmt), sql_(std::move(sql)), data_changing_(data_changing) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      data_changing_(other.data_changing_),
      started_(other.started_) {}

Statement::~Statement() {
  if (stmt_) conn_->give_back(std::move(sql_), stmt_, data_changing_);
}

void Statement::fail() const { conn_->fail(); }

void Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
}

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail();
}

void Statement::bind(int index, std::string_view value) {
  // A non-null pointer even for empty text, so it binds as '' rather than NULL.
  const char* data = value.data() ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail();
}

void Statement::bind(int index, Blob value) {
  static const std::byte empty{};
  const void* data = value.bytes.data() ? value.bytes.data() : &empty;
  if (sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    fail();
}

bool Statement::step() {
  if (!started_) {
    conn_->begin_if_needed(data_changing_);
    started_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  started_ = false;
  if (rc == SQLITE_DONE) return false;
  const Failure failure = failure_of(conn_->handle());
  sqlite3_reset(stmt_);
  raise(failure);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return conn_->changes();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  started_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

int Statement::column_index(std::string_view name) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i) {
    const char* n = sqlite3_column_name(stmt_, i);
    if (n && iequals(n, name)) return i;
  }
  throw Error("no such column: " + std::string(name), SQLITE_ERROR);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::vector<std::byte> Statement::blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::vector<std::byte>(data, data + size) : std::vector<std::byte>();
}

// ---- Connection ----

#ifdef BRACKEN_TEST_SEAMS
namespace {

// Test builds only: BRACKEN_TEST_CLOCK_OFFSET (whole seconds, may be negative) moves SQLite's
// "now" for this process, so that end-to-end tests can run two instances whose clocks
// disagree. It wraps the default VFS, changing nothing but its clock; builds without the tests
// never read the variable.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs shifted_vfs;
sqlite3_int64 clock_offset_ms = 0;

int shifted_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  const int rc = real_vfs->xCurrentTimeInt64(real_vfs, out);
  *out += clock_offset_ms;
  return rc;
}

int shifted_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  const int rc = shifted_time_int64(vfs, &ms);
  *out = static_cast<double>(ms) / 86'400'000.0;
  return rc;
}

void install_test_clock() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv("BRACKEN_TEST_CLOCK_OFFSET");
    if (!text) return;
    const auto seconds = util::parse_integer(text);
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!seconds || !real_vfs || real_vfs->iVersion < 2 || !real_vfs->xCurrentTimeInt64) return;
    clock_offset_ms = *seconds * 1000;
    shifted_vfs = *real_vfs;  // the same files and locks: only the clock differs
    shifted_vfs.zName = "bracken-test-clock";
    shifted_vfs.xCurrentTime = shifted_time;
    shifted_vfs.xCurrentTimeInt64 = shifted_time_int64;
    sqlite3_vfs_register(&shifted_vfs, 1);
  });
}

}  // namespace
#endif

namespace {
std::atomic<DeletedChunksListener> deleted_chunks_listener{nullptr};

thread_local Writer this_threads_writer = Writer::other;
#ifdef BRACKEN_TEST_SEAMS
// Rows the calling thread's open transaction wrote to pages, remote_pages and chunks. Per thread
// rather than per connection: a thread writes through one connection at a time.
thread_local std::int64_t written_rows[3] = {};
#endif

#ifdef BRACKEN_TEST_SEAMS
// Commit counts for benchmarks (BRACKEN_TEST_COMMIT_COUNTS). Relaxed atomics: the file is a
// sample, read while the writers run.
constexpr const char* WRITER_NAMES[WRITER_COUNT] = {"other", "reindex", "sync", "import"};
struct CommitCounts {
  std::atomic<std::int64_t> commits[WRITER_COUNT] = {};
  std::atomic<std::int64_t> rows[WRITER_COUNT][3] = {};
};
CommitCounts* commit_counts = nullptr;  // set once, before any hook can read it

void write_commit_counts(const std::string& file) {
  const std::string aside = file + ".writing";
  if (FILE* out = std::fopen(aside.c_str(), "w")) {
    for (int w = 0; w < WRITER_COUNT; ++w)
      std::fprintf(out, "%s %lld %lld %lld %lld\n", WRITER_NAMES[w],
                   static_cast<long long>(commit_counts->commits[w].load(std::memory_order_relaxed)),
                   static_cast<long long>(commit_counts->rows[w][0].load(std::memory_order_relaxed)),
                   static_cast<long long>(commit_counts->rows[w][1].load(std::memory_order_relaxed)),
                   static_cast<long long>(commit_counts->rows[w][2].load(std::memory_order_relaxed)));
    if (std::fclose(out) == 0) std::rename(aside.c_str(), file.c_str());
  }
}

void start_commit_counts() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* file = std::getenv("BRACKEN_TEST_COMMIT_COUNTS");
    if (!file || !*file) return;
    commit_counts = new CommitCounts;  // never destroyed: the writing thread outlives main
    std::thread([path = std::string(file)] {
      for (;;) {
        write_commit_counts(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }).detach();
  });
}

// Which counted table a row change is in: 0 pages, 1 remote_pages, 2 chunks, -1 none.
int counted_table(const char* table) {
  if (std::strcmp(table, "pages") == 0) return 0;
  if (std::strcmp(table, "remote_pages") == 0) return 1;
  if (std::strcmp(table, "chunks") == 0) return 2;
  return -1;
}
#endif
}  // namespace

void count_commits_as(Writer writer) noexcept { this_threads_writer = writer; }

CountCommitsAs::CountCommitsAs(Writer writer) noexcept : previous_(this_threads_writer) {
  this_threads_writer = writer;
}
CountCommitsAs::~CountCommitsAs() { this_threads_writer = previous_; }

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout,
                       const char* vfs)
    : path_(path), owner_(std::this_thread::get_id()) {
#ifdef BRACKEN_TEST_SEAMS
  install_test_clock();
  start_commit_counts();
#endif
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 vfs);
  if (rc != SQLITE_OK) {
    const Failure failure = db_ ? failure_of(db_) : Failure{sqlite3_errstr(rc), rc, 0};
    sqlite3_close_v2(db_);
    raise(failure);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  sqlite3_update_hook(db_, &Connection::on_row_change, this);
  sqlite3_commit_hook(db_, &Connection::on_commit, this);
  sqlite3_rollback_hook(db_, &Connection::on_rollback, this);
}


void set_deleted_chunks_listener(DeletedChunksListener listener) {
  deleted_chunks_listener.store(listener, std::memory_order_release);
}

// Called for every row a statement changes, cascades included (SQLite runs a foreign key's
// ON DELETE CASCADE as its own deletes). Nothing to collect without a listener.
void Connection::on_row_change(void* self, int op, const char* db, const char* table, sqlite3_int64 rowid) {
#ifdef BRACKEN_TEST_SEAMS
  if (commit_counts && op != SQLITE_DELETE && std::strcmp(db, "main") == 0)
    if (const int t = counted_table(table); t >= 0) ++written_rows[t];
#endif
  if (op != SQLITE_DELETE || !deleted_chunks_listener.load(std::memory_order_relaxed)) return;
  if (std::strcmp(table, "chunks") != 0 || std::strcmp(db, "main") != 0) return;
  try {
    static_cast<Connection*>(self)->deleted_chunks_.push_back(rowid);
  } catch (...) {
    // Out of memory: the vector stays in the index, where searches skip its missing row.
  }
}

// The commit may still fail after this (a busy database keeps the transaction open, to be
// committed or rolled back later), so the ids wait in committed_chunks_ until commit()
// returns; a rollback forgets them.
int Connection::on_commit(void* self) {
  auto* c = static_cast<Connection*>(self);
#ifdef BRACKEN_TEST_SEAMS
  if (commit_counts) {
    const auto w = static_cast<int>(this_threads_writer);
    commit_counts->commits[w].fetch_add(1, std::memory_order_relaxed);
    for (int t = 0; t < 3; ++t) commit_counts->rows[w][t].fetch_add(written_rows[t], std::memory_order_relaxed);
  }
  for (auto& n : written_rows) n = 0;
#endif
  if (c->committed_chunks_.empty()) c->committed_chunks_.swap(c->deleted_chunks_);
  else {
    try {
      c->committed_chunks_.insert(c->committed_chunks_.end(), c->deleted_chunks_.begin(), c->deleted_chunks_.end());
    } catch (...) {
    }
    c->deleted_chunks_.clear();
  }
  return 0;
}

void Connection::on_rollback(void* self) {
  auto* c = static_cast<Connection*>(self);
#ifdef BRACKEN_TEST_SEAMS
  for (auto& n : written_rows) n = 0;
#endif
  c->deleted_chunks_.clear();
  c->committed_chunks_.clear();
}

void Connection::tell_deleted_chunks() noexcept {
  if (committed_chunks_.empty() || !sqlite3_get_autocommit(db_)) return;
  std::vector<std::int64_t> ids;
  ids.swap(committed_chunks_);
  if (const auto listener = deleted_chunks_listener.load(std::memory_order_acquire)) listener(ids);
}

Connection::~Connection() {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

void Connection::fail() const { raise(failure_of(db_)); }

void Connection::begin_if_needed(bool data_changing) {
  if (data_changing && sqlite3_get_autocommit(db_)) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
}

void Connection::exec(std::string_view sql) {
  const char* pos = sql.data();
  const char* const end = sql.data() + sql.size();
  while (pos < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, pos, static_cast<int>(end - pos), &stmt, &tail) != SQLITE_OK)
      fail();
    const std::string_view text(pos, static_cast<std::size_t>(tail - pos));
    if (tail == pos && !stmt) break;
    pos = tail;
    if (!stmt) continue;  // only blanks or comments
    int rc = SQLITE_OK;
    try {
      begin_if_needed(is_data_changing(text));
    } catch (...) {
      sqlite3_finalize(stmt);
      throw;
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      const Failure failure = failure_of(db_);
      sqlite3_finalize(stmt);
      raise(failure);
    }
    sqlite3_finalize(stmt);
  }
  tell_deleted_chunks();  // a "COMMIT" among the statements
}

Statement Connection::prepare(std::string_view sql) {
  for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
    if (it->sql == sql) {
      Cached c = std::move(*it);
      cache_.erase(std::next(it).base());
      return Statement(this, c.stmt, std::move(c.sql), c.data_changing);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK)
    fail();
  if (!stmt) throw Error("not an SQL statement: " + std::string(sql), SQLITE_MISUSE);
  // Only one statement: anything after it would otherwise be ignored without a word.
  auto rest = skip_blanks_and_comments(sql, static_cast<std::size_t>(tail - sql.data()));
  while (rest < sql.size() && sql[rest] == ';') rest = skip_blanks_and_comments(sql, rest + 1);
  if (rest != sql.size()) {
    sqlite3_finalize(stmt);
    throw Error("more than one SQL statement (use exec): " + std::string(sql), SQLITE_MISUSE);
  }
  return Statement(this, stmt, std::string(sql), is_data_changing(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt, bool data_changing) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    cache_.push_back(Cached{std::move(sql), stmt, data_changing});
  } catch (...) {
    sqlite3_finalize(stmt);
    return;
  }
  if (cache_.size() > kCacheSize) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
}

void Connection::commit() {
  if (!sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail();
  tell_deleted_chunks();
}

void Connection::rollback() {
  if (!sqlite3_get_autocommit(db_) &&
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail();
}

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    conn_.rollback();
  } catch (...) {
    // Nothing more can be done here; closing the connection also rolls back.
  }
}

void Transaction::commit() {
  conn_.commit();
  done_ = true;
}

}  // namespace bracken::store
