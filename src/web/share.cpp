#include "web/share.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "store/store.hpp"
#include "web/respond.hpp"
#include "web/pages.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"
#include "util/unicode.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;

namespace {

std::string sharing_mode() { return store::get_setting("sharing_mode", "exclude_private"); }

bool has_tag(const std::vector<std::string>& tags, std::string_view name) {
  return std::find(tags.begin(), tags.end(), name) != tags.end();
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
  if (has_tag(tags, "private")) return false;
  if (mode == "require_public" && !has_tag(tags, "public")) return false;
  return true;
}

// The limit is applied in SQL, before the sharing rule: a list never reaches past the newest
// MAX_API_SITES pages (or changed pages), even when some of those are not shared.
nlohmann::ordered_json _shared_sites(store::Connection& conn, std::string_view since) {
  const std::string mode = sharing_mode();
  auto st = since.empty()
                ? conn.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id DESC LIMIT ?")
                : conn.prepare(
                      "SELECT id, url, title, note, last_modified FROM pages WHERE last_modified > ? "
                      "ORDER BY id DESC LIMIT ?");
  if (since.empty()) st.bind_all(MAX_API_SITES);
  else st.bind_all(since, MAX_API_SITES);

  auto sites = nlohmann::ordered_json::array();
  while (st.step()) {
    auto tags = store::_get_page_tags(st.integer(0), &conn);
    if (!_page_is_shared(tags, mode)) continue;
    nlohmann::ordered_json site;
    site["url"] = st.text(1);
    site["title"] = st.text(2);
    site["note"] = st.text(3);
    site["tags"] = std::move(tags);
    site["last_modified"] = st.text(4);  // NULL reads as empty text
    sites.push_back(std::move(site));
  }
  return sites;
}

std::vector<std::string> _shared_all_urls(store::Connection& conn) {
  const std::string mode = sharing_mode();
  std::vector<std::string> urls;
  const auto rows =
      conn.query<std::int64_t, std::string>("SELECT id, url FROM pages ORDER BY id DESC LIMIT ?", MAX_API_SITES);
  for (const auto& [id, url] : rows) {
    if (_page_is_shared(store::_get_page_tags(id, &conn), mode)) urls.push_back(url);
  }
  return urls;
}

long long _count_shared_pages() {
  auto conn = store::get_db();
  return static_cast<long long>(_shared_all_urls(*conn).size());
}

Response handle_api_sites(const FormFields& query, Via via) {
  Headers headers;
  if (via == Via::mesh) headers.set("Access-Control-Allow-Origin", "*");
  if (store::get_setting("sharing_enabled", "0") != "1") {
    nlohmann::ordered_json refusal;
    refusal["error"] = "sharing disabled";
    return _json_response(refusal, 403, std::move(headers));
  }

  const std::string since = util::unicode_strip(query.first("since"));
  nlohmann::ordered_json sites;
  std::optional<std::vector<std::string>> all_urls;
  {
    auto conn = store::get_db();
    sites = _shared_sites(*conn, since);
    if (since.empty()) all_urls = _shared_all_urls(*conn);
  }

  nlohmann::ordered_json doc;
  doc["name"] = store::get_site_name();
  doc["sites"] = std::move(sites);
  if (all_urls) doc["all_urls"] = std::move(*all_urls);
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
