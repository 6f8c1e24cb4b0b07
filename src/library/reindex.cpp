#include "library/reindex.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"

namespace bracken::library {

void reindex_all(store::Connection* db, const ReindexProgress& progress_callback) {
  // The model first (this runs on a thread of its own, so it may wait for the loader): a model
  // that cannot be had leaves every stored vector as it was.
  semantic::_get_session();
  {
    std::optional<store::PooledDb> pooled;
    if (!db) pooled.emplace(store::get_db());
    store::Connection& conn = db ? *db : pooled->get();

    {
      store::Transaction tx(conn);
      conn.run("DELETE FROM chunks");
      tx.commit();
    }

    // Read whole before the first page is embedded, so no statement is left stepping through
    // the table while the stores write and commit on this same connection.
    const auto pages = conn.query<std::int64_t, std::string, std::string>("SELECT id, title, body FROM pages");
    const std::size_t total = pages.size();
    std::size_t done = 0;
    for (const auto& [id, title, body] : pages) {
      ++done;
      if (progress_callback) {
        semantic::store_embeddings(id, title, body, conn, [&] { progress_callback(done, total, conn); });
      } else {
        semantic::store_embeddings(id, title, body, conn);
      }
    }

    const auto remote =
        conn.query<std::int64_t, std::string, std::string>("SELECT id, title, note FROM remote_pages");
    for (const auto& [id, title, note] : remote) semantic::store_remote_embeddings(id, title, note, conn);
  }
  // The connection taken here is back in the pool; a build without one takes its own.
  semantic::build_index(db);
}

}  // namespace bracken::library
