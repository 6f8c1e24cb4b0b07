#include "db/fetch.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "db/errors.hpp"
#include "db/http_client.hpp"
#include "db/pages.hpp"
#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "db/url.hpp"
#include "embeddings/embed.hpp"
#include "util/http_status.hpp"
#include "util/text.hpp"

namespace bracken::db {

namespace {

bool is_redirect(const HttpResponse& r) {
  bool status = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
                r.status == 308;
  return status && r.location.has_value();
}

// "404 Client Error: Not Found for url: https://example.com/x"
std::string status_failure(const HttpResponse& r, const std::string& url) {
  std::string message = std::to_string(r.status) + (r.status < 500 ? " Client Error" : " Server Error");
  std::string_view reason = r.reason.empty() ? util::reason_phrase(static_cast<int>(r.status)) : std::string_view(r.reason);
  if (!reason.empty()) message.append(": ").append(reason);
  return message + " for url: " + url;
}

// Semantic indexing of a page that was just saved: chunk and embed its text, replace its rows
// in `chunks` and commit on `conn`; the vectors join the live index. Built without the model
// runtime there is nothing to do.
void _store_page_embeddings([[maybe_unused]] std::int64_t page_id, [[maybe_unused]] const std::string& title,
                            [[maybe_unused]] const std::string& body, [[maybe_unused]] Connection& conn) {
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  embeddings::store_embeddings(page_id, title, body, conn);
#endif
}

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403) return true;
  std::string lower(html);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (auto phrase : BLOCK_PAGE_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

FetchResult fetch_page(std::string_view first_url) {
  std::string url(first_url);
  HttpResponse response = http_get(url, _validate_url_target(url));

  // Only the first response is tested for a block page.
  std::string text = decode_body(response.body, response.content_type);
  if (_is_blocked_response(text, response.status))
    throw FetchError("Site blocks automated access: " + std::to_string(response.status));

  // Redirects by hand, so that every target passes the check before anything is sent to it.
  bool redirected = false;
  for (int followed = 0; followed < MAX_REDIRECTS && is_redirect(response); ++followed) {
    if (response.location->empty()) break;
    // Each hop is resolved against the URL that answered with it. A fragment is never part
    // of a request, so it is not part of the URL fetched either.
    std::string next = resolve_reference(url, *response.location);
    if (std::size_t hash = next.find('#'); hash != std::string::npos) next.resize(hash);
    CheckedTarget target = _validate_url_target(next);
    response = http_get(next, target);
    url = std::move(next);
    redirected = true;
  }

  if (response.status >= 400 && response.status <= 599)
    throw FetchError(status_failure(response, url));
  if (redirected) text = decode_body(response.body, response.content_type);
  return extract_page(text, url);
}

std::int64_t save_fetched_page(Connection& conn, std::string_view clean, const FetchResult& page,
                               std::string_view note, std::string_view reticulum_dest) {
  const std::string summary = util::char_count(page.description) > 20 ? page.description : "";
  const std::string now = util::local_timestamp();
  const std::int64_t page_id = upsert_page(conn, {clean, page.title, page.body, note, now, summary, reticulum_dest});
  conn.run("DELETE FROM links WHERE page_id = ?", page_id);
  for (const Link& link : page.links)
    conn.run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page_id, link.url, link.label);
  return page_id;
}

void embed_saved_page(std::int64_t page_id, const FetchResult& page, Connection& conn) {
  // The page stays saved whatever happens here: a failure only means no new vectors.
  try {
    if (get_setting("semantic_search", "0") == "1") _store_page_embeddings(page_id, page.title, page.body, conn);
  } catch (const std::exception&) {
  }
}

std::string index_url(std::string_view url, std::string_view note,
                      std::string_view reticulum_dest) {
  const std::string clean = clean_url(url);
  FetchResult page = fetch_page(clean);  // no connection is held while fetching

  std::optional<PooledDb> db;
  std::int64_t page_id = 0;
  try {
    db.emplace(get_db());
    Connection& conn = **db;
    Transaction tx(conn);
    page_id = save_fetched_page(conn, clean, page, note, reticulum_dest);
    tx.commit();
  } catch (const DiskFullError&) {
    throw;  // not the site's fault: callers tell the user to free space, not to save by hand
  } catch (const Error& e) {
    throw FetchError(e.what());
  }
  embed_saved_page(page_id, page, **db);
  return page.title;
}

}  // namespace bracken::db
