#include "web/share.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "store/store.hpp"
#include "web/respond.hpp"
#include "web/pages.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;

namespace {

std::string sharing_mode() { return store::get_setting("sharing_mode", "exclude_private"); }

// One record of an answer's "sites", from a row (id, url, title, note, last_modified) and the
// page's tags. A NULL reads as empty text.
nlohmann::ordered_json site_record(store::Statement& st, std::vector<std::string> tags) {
  nlohmann::ordered_json site;
  site["url"] = st.text(1);
  site["title"] = st.text(2);
  site["note"] = st.text(3);
  site["tags"] = std::move(tags);
  site["last_modified"] = st.text(4);
  return site;
}

// One preview item: the link (title, or the URL when there is none), the note, the tags,
// and the URL in small text below.
std::string preview_item(const nlohmann::ordered_json& site) {
  const auto url = site["url"].get<std::string>();
  const auto title = site["title"].get<std::string>();
  const auto note = site["note"].get<std::string>();
  const std::string text = esc(title.empty() ? url : title);
  // Only http and https become links.
  std::string item = util::is_http_url(url)
                         ? fmt::format(R"(<li><a href="{}" rel="noreferrer noopener">{}</a>)", esc(url), text)
                         : "<li>" + text;
  if (!note.empty()) item += fmt::format(" — <em>{}</em>", esc(note));
  const auto& tags = site["tags"];
  if (!tags.empty()) {
    item += ' ';
    bool first = true;
    for (const auto& tag : tags) {
      if (!first) item += ' ';
      first = false;
      item += fmt::format("[{}]", esc(tag.get<std::string>()));
    }
  }
  item += fmt::format(" <br><small>{}</small></li>", esc(url));
  return item;
}

}  // namespace

// A page tagged "private" never leaves; "require_public" also needs "public". Whole names only.
bool _page_is_shared(const std::vector<std::string>& tags, std::string_view mode) {
  return store::page_is_shared(tags, mode);
}

namespace {

// The changed pages are those modified at `since` or later: the subscriber's `since` is the
// time of the snapshot it last received, and a change committed after that snapshot was
// taken, even within the same second, carries that time or a later one.
nlohmann::ordered_json shared_sites(store::Connection& conn, std::string_view since, std::string_view mode) {
  auto st = since.empty()
                ? conn.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id DESC LIMIT ?")
                : conn.prepare(
                      "SELECT id, url, title, note, last_modified FROM pages WHERE last_modified >= ? "
                      "ORDER BY id DESC LIMIT ?");
  if (since.empty()) st.bind_all(MAX_API_SITES);
  else st.bind_all(since, MAX_API_SITES);

  auto sites = nlohmann::ordered_json::array();
  while (st.step()) {
    auto tags = store::_get_page_tags(st.integer(0), &conn);
    if (_page_is_shared(tags, mode)) sites.push_back(site_record(st, std::move(tags)));
  }
  return sites;
}

std::vector<std::string> shared_all_urls(store::Connection& conn, std::string_view mode) {
  std::vector<std::string> urls;
  const auto rows =
      conn.query<std::int64_t, std::string>("SELECT id, url FROM pages ORDER BY id DESC LIMIT ?", MAX_API_SITES);
  for (const auto& [id, url] : rows) {
    if (_page_is_shared(store::_get_page_tags(id, &conn), mode)) urls.push_back(url);
  }
  return urls;
}

// The URLs that left the shared list at `since` or later and are not back in it now. A URL
// saved again and shared is among the sites instead; one never shared is never recorded.
std::vector<std::string> removed_since(store::Connection& conn, std::string_view since, std::string_view mode) {
  std::vector<std::string> removed;
  for (auto& url : conn.query<std::string>("SELECT url FROM shared_removals WHERE removed_at >= ? ORDER BY url", since)) {
    const auto page = conn.query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", url);
    if (page && _page_is_shared(store::_get_page_tags(*page, &conn), mode)) continue;
    removed.push_back(std::move(url));
  }
  return removed;
}

// Whether the removals since `since` are all known: `since` in the timestamp form, no older
// than the history kept (SHARE_HISTORY_DAYS, and no change of sharing mode since).
bool history_reaches(store::Connection& conn, std::string_view since) {
  if (!util::is_timestamp(since)) return false;
  const auto from = conn.query_one<std::string>(
      "SELECT max(ifnull((SELECT value FROM settings WHERE key = 'share_history_from'), ''), "
      "strftime('%Y-%m-%dT%H:%M:%S', 'now', ?))",
      fmt::format("-{} days", store::SHARE_HISTORY_DAYS));
  // Strictly earlier: a restart in the very second of `since` may have come after the snapshot
  // that `since` names.
  return from && std::string_view(*from) < since;
}

std::string read_mode(store::Connection& conn) {
  return conn.query_one<std::string>("SELECT value FROM settings WHERE key = 'sharing_mode'")
      .value_or("exclude_private");
}

}  // namespace

// The limit is applied in SQL, before the sharing rule: a list never reaches past the newest
// MAX_API_SITES pages (or changed pages), even when some of those are not shared.
nlohmann::ordered_json _shared_sites(store::Connection& conn, std::string_view since) {
  return shared_sites(conn, since, read_mode(conn));
}

std::vector<std::string> _shared_all_urls(store::Connection& conn) { return shared_all_urls(conn, read_mode(conn)); }

long long _count_shared_pages() {
  auto conn = store::get_db();
  return static_cast<long long>(_shared_all_urls(*conn).size());
}

namespace {

// The time an answer's snapshot stands for, read holding the write lock so that no write is
// half done: every stamp (last_modified, removed_at) is taken by a statement that holds that
// lock, so a change the read that follows misses was stamped after this time, or in its second,
// and the next `since` (this time, compared with >=) offers it. The lock is held for that one
// read only. A write that keeps the lock past the busy time-out (a long restore) leaves the
// answer without a snapshot: the subscriber then goes by the newest last_modified it receives,
// as with an older instance.
std::optional<std::string> snapshot_time(store::Connection& conn) {
  try {
    conn.exec("BEGIN IMMEDIATE");
    auto snapshot = conn.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%S','now')").value();
    conn.rollback();
    return snapshot;
  } catch (const store::Error& e) {
    if (e.primary_code() != SQLITE_BUSY) throw;
    conn.rollback();
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json _shared_list(store::Connection& conn, std::string_view since) {
  nlohmann::ordered_json doc;
  doc["name"] = store::get_site_name();
  const std::optional<std::string> snapshot = snapshot_time(conn);
  // One read transaction: the pages, the removals and all_urls are one state of the file,
  // whatever saves commit meanwhile.
  conn.exec("BEGIN");
  const std::string mode = read_mode(conn);
  const bool partial = !since.empty() && history_reaches(conn, since);
  auto all_urls = shared_all_urls(conn, mode);
  if (snapshot) doc["snapshot"] = *snapshot;
  // What a subscriber should hold after applying this answer: the shared http and https URLs
  // (the only ones a subscriber keeps).
  doc["total"] = std::count_if(all_urls.begin(), all_urls.end(), [](const std::string& url) { return util::is_http_url(url); });
  doc["sites"] = shared_sites(conn, partial ? since : "", mode);
  if (partial) doc["removed"] = removed_since(conn, since, mode);
  else doc["all_urls"] = std::move(all_urls);
  conn.rollback();
  return doc;
}

nlohmann::ordered_json _shared_list_page(store::Connection& conn, const ListPage& page) {
  nlohmann::ordered_json doc;
  doc["name"] = store::get_site_name();
  const std::optional<std::string> snapshot = snapshot_time(conn);
  conn.exec("BEGIN");
  const std::string mode = read_mode(conn);
  if (snapshot) doc["snapshot"] = *snapshot;
  // The total costs a pass over the whole list: the first page carries it, the others need not.
  if (!page.before) {
    const auto all_urls = shared_all_urls(conn, mode);
    doc["total"] =
        std::count_if(all_urls.begin(), all_urls.end(), [](const std::string& url) { return util::is_http_url(url); });
  }
  // The oldest id the list reaches (the MAX_API_SITES-th newest), so pages end where the list does.
  const long long floor_id =
      conn.query_one<long long>("SELECT id FROM pages ORDER BY id DESC LIMIT 1 OFFSET ?", MAX_API_SITES - 1).value_or(0);
  const long long before = page.before.value_or(std::numeric_limits<long long>::max());
  auto st = conn.prepare(
      "SELECT id, url, title, note, last_modified FROM pages WHERE id < ? AND id >= ? ORDER BY id DESC LIMIT ?");
  st.bind_all(before, floor_id, page.limit);
  auto sites = nlohmann::ordered_json::array();
  long long last_id = 0;
  long long rows = 0;
  while (st.step()) {
    ++rows;
    last_id = st.integer(0);
    auto tags = store::_get_page_tags(last_id, &conn);
    if (_page_is_shared(tags, mode)) sites.push_back(site_record(st, std::move(tags)));
  }
  doc["sites"] = std::move(sites);
  if (rows == page.limit && conn.query_one<int>("SELECT 1 FROM pages WHERE id < ? AND id >= ? LIMIT 1", last_id, floor_id))
    doc["next"] = std::to_string(last_id);
  conn.rollback();
  return doc;
}

Response handle_api_sites(const FormFields& query, Via via) {
  Headers headers;
  if (via == Via::mesh) headers.set("Access-Control-Allow-Origin", "*");
  if (store::get_setting("sharing_enabled", "0") != "1") {
    nlohmann::ordered_json refusal;
    refusal["error"] = "sharing disabled";
    return _json_response(refusal, 403, std::move(headers));
  }

  // A since the history cannot answer for (too old, or not a time this instance wrote) gets
  // the full list, which every subscriber, old or new, applies whole.
  const std::string since = util::unicode_strip(query.first("since"));
  // A page of the full list when asked for one (see _shared_list_page); anything unreadable in
  // the paging fields gets the whole list.
  std::optional<ListPage> page;
  if (since.empty()) {
    const auto number = [](std::string_view text) -> std::optional<long long> {
      long long v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
      return v;
    };
    if (const auto limit = number(util::unicode_strip(query.first("limit")))) {
      page = ListPage{std::min<long long>(*limit, MAX_API_SITES), std::nullopt};
      const std::string before = util::unicode_strip(query.first("before"));
      if (!before.empty()) {
        page->before = number(before);
        if (!page->before) page.reset();
      }
    }
  }
  nlohmann::ordered_json doc;
  {
    auto conn = store::get_db();
    doc = page ? _shared_list_page(*conn, *page) : _shared_list(*conn, since);
  }
  return _json_response(doc, 200, std::move(headers));
}

Response handle_api_name(Via via) {
  Headers headers;
  if (via == Via::mesh) headers.set("Access-Control-Allow-Origin", "*");
  nlohmann::ordered_json doc;
  if (store::get_setting("sharing_enabled", "0") != "1") {
    doc["error"] = "sharing disabled";
    return _json_response(doc, 403, std::move(headers));
  }
  doc["name"] = store::get_site_name();
  return _json_response(doc, 200, std::move(headers));
}

// What subscribers would receive under the current rule, whether or not sharing is on.
Response handle_share_preview() {
  const std::string mode = sharing_mode();
  const bool enabled = store::get_setting("sharing_enabled", "0") == "1";
  nlohmann::ordered_json sites;
  {
    auto conn = store::get_db();
    sites = _shared_sites(*conn);
  }

  std::string html = "<h1>sharing preview</h1>";
  html += mode == "require_public" ? "<p>Rule: only pages tagged <code>public</code>.</p>"
                                   : "<p>Rule: all pages except those tagged <code>private</code>.</p>";
  html += enabled ? "<p>Sharing is <b>enabled</b>. Subscribers see the pages listed below.</p>"
                  : "<p>Sharing is <b>disabled</b>. Nothing is actually being shared right now; this is the "
                    "list that would be exposed if you enabled it.</p>";
  if (sites.empty()) {
    html += "<p><em>No pages match the current rule.</em></p>";
  } else {
    html += fmt::format("<p><b>{}</b> page(s) visible to subscribers.</p><ul>", esc(static_cast<long long>(sites.size())));
    for (const auto& site : sites) html += preview_item(site);
    html += "</ul>";
  }
  html += R"(<p><a href="/style">back to settings</a></p>)";
  return _respond(html);
}

}  // namespace bracken::web
