// A full re-embedding: every saved page and every remote page is cut and embedded again, and
// the vector index is rebuilt from the result. It gives vectors to pages saved while semantic
// search was off, applies a changed compression setting to all stored vectors and drops the
// stale vectors that pages stored again leave in the live index.
//
// Nothing is deleted ahead of time: each page's new chunks replace its old ones in one
// transaction, so a run that stops (the model out of reach, a full disk, the program ending)
// leaves every page with vectors, old or new. Pages are taken in id order, and the last one
// done is kept in the setting REINDEX_POSITION_KEY in that page's own transaction: the next
// run goes on from there instead of from the first page. A complete run empties it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace bracken::library {

// Where an unfinished run stopped: "pages {id}" (saved pages up to that id are done) or
// "remote {id}" (all saved pages, and remote pages up to that id); empty or absent: from zero.
inline constexpr std::string_view REINDEX_POSITION_KEY = "reindex_position";

// A run that stopped before its end. what() is "stopped at {at} of {total}: {reason}", the
// numbers grouped in thousands ("stopped at 412 of 10,000: ..."); during the remote pages
// "stopped at remote page {at} of {total}: {reason}"; in the final rebuild "stopped at the
// rebuild of the vector index: {reason}". `at` counts the page being worked on (pages done
// before it, plus one), `reason` is what() of the failure, kept in cause().
class ReindexError : public std::runtime_error {
 public:
  enum class Phase { pages, remote_pages, index_build };
  ReindexError(Phase phase, std::size_t at, std::size_t total, const std::string& reason, std::exception_ptr cause);
  Phase phase() const { return phase_; }
  std::size_t at() const { return at_; }
  std::size_t total() const { return total_; }
  const std::string& reason() const { return reason_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  Phase phase_;
  std::size_t at_, total_;
  std::string reason_;
  std::exception_ptr cause_;
};

// 10000 -> "10,000".
std::string group_thousands(std::size_t n);

// Told (saved pages done, saved pages in all) after each saved page, on the run's connection
// inside the transaction that holds that page's new chunks: what it writes on `db` commits with
// them, so a stored progress never runs ahead of (or behind) the chunks committed. It must not
// commit or roll back. A resumed run counts the pages done by the runs before it. The total is
// counted again every 100 pages, so pages saved or deleted during a run move it.
using ReindexProgress = std::function<void(std::size_t done, std::size_t total, store::Connection& db)>;

// Runs the re-embedding on `db` (the caller's connection) or on a pooled connection given back
// before the rebuild, from the stored position on. It owns its transactions (one per page, see
// semantic::store_embeddings), so `db` must have no transaction open (store::Error otherwise,
// before anything is written). The model is had first (waiting for the background loader).
// A page deleted while the run goes on is skipped. Any other failure ends the run with a
// ReindexError; pages done until then keep their new chunks, the others their old ones, and
// the index is not rebuilt. Remote pages are embedded after the saved pages and report no
// progress.
void reindex_all(store::Connection* db = nullptr, const ReindexProgress& progress_callback = {});

}  // namespace bracken::library
