#include "library/reindex.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "util/unicode.hpp"

namespace bracken::library {

std::string group_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

namespace {

std::string stop_message(ReindexError::Phase phase, std::size_t at, std::size_t total, const std::string& reason) {
  if (phase == ReindexError::Phase::index_build) return "stopped at the rebuild of the vector index: " + reason;
  return std::string("stopped at ") + (phase == ReindexError::Phase::remote_pages ? "remote page " : "") +
         group_thousands(at) + " of " + group_thousands(total) + ": " + reason;
}

}  // namespace

ReindexError::ReindexError(Phase phase, std::size_t at, std::size_t total, const std::string& reason,
                           std::exception_ptr cause)
    : std::runtime_error(stop_message(phase, at, total, reason)),
      phase_(phase),
      at_(at),
      total_(total),
      reason_(reason),
      cause_(std::move(cause)) {}

namespace {

using Phase = ReindexError::Phase;

// Pages are read in slices by id, each slice whole before its pages are stored on the same
// connection (no statement may be left stepping while the stores commit), and each page's text
// as it is when its slice is read: a run of hours embeds what a page holds by then.
constexpr std::int64_t SLICE = 100;

struct Position {
  Phase phase = Phase::pages;
  std::int64_t after = 0;  // the last id done in that phase
};

Position read_position(store::Connection& db) {
  const std::string stored =
      db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", REINDEX_POSITION_KEY).value_or("");
  Position p;
  std::string_view rest;
  if (stored.starts_with("pages ")) {
    rest = std::string_view(stored).substr(6);
  } else if (stored.starts_with("remote ")) {
    p.phase = Phase::remote_pages;
    rest = std::string_view(stored).substr(7);
  } else {
    return {};  // none, or not one this code wrote: from the first page
  }
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p.after);
  if (ec != std::errc() || end != rest.data() + rest.size() || p.after < 0) return {};
  return p;
}

void write_position(store::Connection& db, Phase phase, std::int64_t after) {
  store::set_setting(db, REINDEX_POSITION_KEY,
                     (phase == Phase::pages ? "pages " : "remote ") + std::to_string(after));
}

std::size_t count(store::Connection& db, std::string_view sql, std::int64_t after) {
  return static_cast<std::size_t>(db.query_one<std::int64_t>(sql, after).value_or(0));
}

bool exists(store::Connection& db, std::string_view table, std::int64_t id) {
  const std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE id = ?";
  return db.query_one<std::int64_t>(sql, id).has_value();
}

// Runs `store` for one page. A failure is the run's end unless the page is gone: deleted while
// it was embedded (its new chunk rows then fail the foreign key, and nothing was written).
// Returns whether the page was stored.
template <class Store>
bool store_or_skip(store::Connection& db, std::string_view table, std::int64_t id, Store&& store) {
  try {
    store();
    return true;
  } catch (const store::Error&) {
    if (db.in_transaction()) db.rollback();
    if (!exists(db, table, id)) return false;
    throw;
  }
}

// What one phase needs to name where it stopped.
struct Stop {
  Phase phase;
  std::size_t at, total;
};

[[noreturn]] void stopped(const Stop& s) {
  std::string reason = "unknown error";
  try {
    throw;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  throw ReindexError(s.phase, s.at, s.total, reason, std::current_exception());
}

void saved_pages(store::Connection& db, std::int64_t after, const ReindexProgress& progress) {
  constexpr std::string_view LATER = "SELECT count(*) FROM pages WHERE id > ?";
  std::size_t done = count(db, "SELECT count(*) FROM pages WHERE id <= ?", after);
  std::size_t total = done + count(db, LATER, after);
  // The model first (this runs on a thread of its own, so it may wait for the loader): a model
  // that cannot be had stops the run before its first page.
  try {
    if (done < total) semantic::_get_session();
  } catch (...) {
    stopped({Phase::pages, std::min(done + 1, total), total});
  }
  for (;;) {
    const auto rows = db.query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(body, '') FROM pages WHERE id > ? ORDER BY id LIMIT ?", after, SLICE);
    if (rows.empty()) break;
    total = done + count(db, LATER, after);
    for (const auto& row : rows) {
      // Named copies rather than structured bindings: the lambdas below capture them.
      const std::int64_t id = std::get<0>(row);
      const std::string& title = std::get<1>(row);
      const std::string& body = std::get<2>(row);
      const std::size_t at = done + 1;
      // Written in the page's own transaction: a stop after its commit resumes past it.
      const auto mark = [&] {
        write_position(db, Phase::pages, id);
        if (progress) progress(at, total, db);
      };
      try {
        const bool stored = store_or_skip(db, "pages", id, [&] {
          if (semantic::_nothing_to_chunk(title, body)) {
            // No text to embed: vectors of an older text of the page would only mislead.
            store::Transaction tx(db);
            db.run("DELETE FROM chunks WHERE page_id = ?", id);
            mark();
            tx.commit();
          } else {
            semantic::store_embeddings(id, title, body, db, mark);
          }
        });
        if (!stored) {  // gone meanwhile: only the position and the count move on
          store::Transaction tx(db);
          mark();
          tx.commit();
        }
      } catch (...) {
        stopped({Phase::pages, at, total});
      }
      done = at;
      after = id;
    }
  }
}

void remote_pages(store::Connection& db, std::int64_t after) {
  constexpr std::string_view LATER = "SELECT count(*) FROM remote_pages WHERE id > ?";
  std::size_t done = count(db, "SELECT count(*) FROM remote_pages WHERE id <= ?", after);
  std::size_t total = done + count(db, LATER, after);
  try {
    if (done < total) semantic::_get_session();  // at once when the saved pages had it; a resumed run waits here
  } catch (...) {
    stopped({Phase::remote_pages, std::min(done + 1, total), total});
  }
  for (;;) {
    const auto rows = db.query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(note, '') FROM remote_pages WHERE id > ? ORDER BY id LIMIT ?", after,
        SLICE);
    if (rows.empty()) break;
    total = done + count(db, LATER, after);
    for (const auto& row : rows) {
      const std::int64_t id = std::get<0>(row);
      const std::string& title = std::get<1>(row);
      const std::string& note = std::get<2>(row);
      const std::size_t at = done + 1;
      try {
        store_or_skip(db, "remote_pages", id, [&] {
          if (note.empty() && util::unicode_strip(title).empty()) {
            store::Transaction tx(db);
            db.run("DELETE FROM chunks WHERE remote_page_id = ?", id);
            tx.commit();
          } else {
            semantic::store_remote_embeddings(id, title, note, db);
          }
        });
        // After the page's own commit: a stop in between only does this one page again.
        store::Transaction tx(db);
        write_position(db, Phase::remote_pages, id);
        tx.commit();
      } catch (...) {
        stopped({Phase::remote_pages, at, total});
      }
      done = at;
      after = id;
    }
  }
}

}  // namespace

void reindex_all(store::Connection* db, const ReindexProgress& progress_callback) {
  {
    std::optional<store::PooledDb> pooled;
    if (!db) pooled.emplace(store::get_db());
    store::Connection& conn = db ? *db : pooled->get();
    // The run commits page by page: it must not commit what the caller has pending.
    if (conn.in_transaction()) throw store::Error("a re-embedding needs a connection without an open transaction", 1);

    const Position from = read_position(conn);
    if (from.phase == Phase::pages) saved_pages(conn, from.after, progress_callback);
    remote_pages(conn, from.phase == Phase::remote_pages ? from.after : 0);
  }
  // The connection taken here is back in the pool; a build without one takes its own.
  try {
    semantic::build_index(db);
  } catch (...) {
    stopped({Phase::index_build, 0, 0});  // the position stays: the next run only rebuilds
  }
  // Only a complete run starts the next one from the first page again.
  if (db) {
    store::set_setting(*db, REINDEX_POSITION_KEY, "");
    db->commit();
  } else {
    store::set_setting(REINDEX_POSITION_KEY, "");
  }
}

}  // namespace bracken::library
