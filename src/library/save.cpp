#include "library/save.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "library/link_check.hpp"
#include "semantic/embed.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace bracken::library {

std::int64_t save_fetched_page(store::Connection& conn, std::string_view clean, const fetch::FetchResult& page,
                               std::string_view note, std::string_view reticulum_dest) {
  const std::string summary = util::char_count(page.description) > 20 ? page.description : "";
  const std::int64_t page_id = store::upsert_page(conn, {clean, page.title, page.body, note, "", summary, reticulum_dest});
  conn.run("DELETE FROM links WHERE page_id = ?", page_id);
  // Fetched just now, and this is the text kept from here on: what an earlier check found
  // (gone, changed...) no longer holds. The link checker visits it again in about 30 days.
  conn.run("INSERT OR REPLACE INTO link_health (page_id, due_at) VALUES (?, strftime('%Y-%m-%dT%H:%M:%S', 'now', ?))",
           page_id, fmt::format("+{} days", RECHECK_DAYS));
  for (const fetch::Link& link : page.links)
    conn.run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page_id, link.url, link.label);
  return page_id;
}

void embed_saved_page(std::int64_t page_id, const fetch::FetchResult& page, store::Connection& conn) {
  // The page stays saved whatever happens here: a failure only means no new vectors.
  try {
    if (store::get_setting("semantic_search", "0") == "1") semantic::store_embeddings(page_id, page.title, page.body, conn);
  } catch (const std::exception&) {
  }
}

std::string index_url(std::string_view url, std::string_view note,
                      std::string_view reticulum_dest) {
  const std::string clean = fetch::clean_url(url);
  fetch::FetchResult page = fetch::fetch_page(clean);  // no connection is held while fetching

  std::optional<store::PooledDb> db;
  std::int64_t page_id = 0;
  try {
    db.emplace(store::get_db());
    store::Connection& conn = **db;
    store::Transaction tx(conn);
    page_id = save_fetched_page(conn, clean, page, note, reticulum_dest);
    tx.commit();
  } catch (const store::DiskFullError&) {
    throw;  // not the site's fault: callers tell the user to free space, not to save by hand
  } catch (const store::Error& e) {
    throw fetch::FetchError(fetch::FetchError::Kind::store, e.what());
  }
  embed_saved_page(page_id, page, **db);
  return page.title;
}

}  // namespace bracken::library
