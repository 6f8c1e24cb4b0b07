/*
 * Saves a page with one upsert keyed on its URL, then looks up the row's id on the same
 * connection, so the still uncommitted row is visible.
 */
#include "store/pages.hpp"

namespace bracken::store {

std::int64_t upsert_page(Connection& conn, const PageRow& page) {
  // An empty but present hash counts as given and overwrites the stored one.
  if (page.reticulum_dest) {
    conn.run(
        "INSERT INTO pages (url, title, body, note, last_modified, summary, reticulum_dest) "
        "VALUES (?, ?, ?, ?, ifnull(nullif(?, ''), strftime('%Y-%m-%dT%H:%M:%S','now')), ?, ?) ON CONFLICT(url) DO UPDATE SET title=excluded.title, "
        "body=excluded.body, note=excluded.note, last_modified=excluded.last_modified, "
        "summary=excluded.summary, reticulum_dest=excluded.reticulum_dest",
        page.url, page.title, page.body, page.note, page.last_modified, page.summary, *page.reticulum_dest);
  } else {
    // An empty last_modified becomes NULL, then the current time; excluded carries that computed
    // stamp into the update too.
    conn.run(
        "INSERT INTO pages (url, title, body, note, last_modified, summary) "
        "VALUES (?, ?, ?, ?, ifnull(nullif(?, ''), strftime('%Y-%m-%dT%H:%M:%S','now')), ?) "
        "ON CONFLICT(url) DO UPDATE SET title=excluded.title, body=excluded.body, note=excluded.note, "
        "last_modified=excluded.last_modified, summary=excluded.summary",
        page.url, page.title, page.body, page.note, page.last_modified, page.summary);
  }
  // last_insert_rowid() would be stale after the update path, so the id is read by URL.
  return conn.query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", page.url).value();
}

}  // namespace bracken::store
