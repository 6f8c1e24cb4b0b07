// A full re-embedding: every stored chunk is deleted, every saved page and every remote page is
// cut and embedded again, and the vector index is rebuilt from the result. It gives vectors to
// pages saved while semantic search was off, applies a changed compression setting to all
// stored vectors and drops the stale vectors that pages stored again leave in the live index.
#pragma once

#include <cstddef>
#include <functional>

#include "store/sqlite.hpp"

namespace bracken::library {

// Told (saved pages done, saved pages in all) after each saved page, on the run's connection
// inside the transaction that holds that page's new chunks: what it writes on `db` commits with
// them, so a stored progress never runs ahead of (or behind) the chunks committed. It must not
// commit or roll back.
using ReindexProgress = std::function<void(std::size_t done, std::size_t total, store::Connection& db)>;

// Runs the whole re-embedding on `db` (the caller's connection) or on a pooled connection given
// back before the rebuild. It owns its transactions: one to empty `chunks`, then one per page
// (see semantic::store_embeddings), each opened and committed here, so `db` must have no
// transaction open (store::Error otherwise, before anything is deleted). Throws whatever fails
// first (the model, the database); pages done until then keep their new chunks and the index
// is not rebuilt. Remote pages are embedded after the saved pages and report no progress.
void reindex_all(store::Connection* db = nullptr, const ReindexProgress& progress_callback = {});

}  // namespace bracken::library
