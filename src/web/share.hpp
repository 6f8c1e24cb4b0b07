// The shared site list: which saved pages the user's sharing rule lets out, served at
// /api/sites (to the browser and, through the request gate, to other instances), the share
// preview page and the count the settings page shows.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "web/records.hpp"

namespace bracken::web {

inline constexpr int MAX_API_SITES = 5000;  // newest pages one list looks at

bool _page_is_shared(const std::vector<std::string>& tags, std::string_view mode);
// Site records (url, title, note, tags, last_modified), highest id first.
nlohmann::ordered_json _shared_sites(store::Connection& conn, std::string_view since = "");
std::vector<std::string> _shared_all_urls(store::Connection& conn);
long long _count_shared_pages();
// The document /api/sites answers with, read in one read transaction on `conn`:
//   name      this instance's name
//   snapshot  the time of the read as this instance's clock gives it (UTC, timestamp form): a
//             subscriber's next `since`
//   total     the shared http and https URLs of the list: what a subscriber holds afterwards
//   sites     the shared pages (newest MAX_API_SITES pages), or with `since` those changed then
//             or later
//   removed   with `since`: the URLs that left the shared list then or later
//   all_urls  without `since`, or with one the removal history cannot answer for: every shared URL
nlohmann::ordered_json _shared_list(store::Connection& conn, std::string_view since);

// One page of the full list, for a subscriber whose first sync goes over a slow link and keeps
// each page as it arrives (so an interrupted sync resumes where it stopped): at most `limit`
// rows of the newest MAX_API_SITES, those with ids below `before` (all when absent), highest
// id first, the shared ones among them as `sites`; `next` the cursor of the following page,
// absent on the last one. No all_urls: name and snapshot as in _shared_list, and on the first
// page (no `before`) the total. Asked for
// with the query fields `limit` and `before` and no `since`; older instances ignore them and
// send the full list, which the subscriber then applies whole.
struct ListPage {
  long long limit = 0;
  std::optional<long long> before;
};
nlohmann::ordered_json _shared_list_page(store::Connection& conn, const ListPage& page);

// How a request reached the list: through the HTTP front end, or from another instance over
// the mesh (through the request gate).
enum class Via { http, mesh };

// GET /api/sites. Over the mesh the answer carries "Access-Control-Allow-Origin: *" as it
// always has; over HTTP it does not, so that the scripts of other web pages cannot read the
// list from this machine (nor learn that it runs here).
Response handle_api_sites(const FormFields& query, Via via);
// GET /api/name: {"name": site_name}, under the same rule and headers as /api/sites (403 with
// the refusal document while sharing is off). What subscribing asks for.
Response handle_api_name(Via via);
Response handle_share_preview();

}  // namespace bracken::web
