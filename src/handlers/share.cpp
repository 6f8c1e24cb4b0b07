/*
 * Fixed answers for page sharing: no page counts as shared, the site and URL lists come back
 * empty, the count is zero, and both request handlers answer 404.
 */
#include "handlers/share.hpp"

#include <nlohmann/json.hpp>

#include "handlers/dispatch.hpp"

namespace bracken::handlers {

// Not built yet.
bool _page_is_shared(const std::vector<std::string>&, std::string_view) { return false; }
nlohmann::ordered_json _shared_sites(db::Connection&, std::string_view) { return nlohmann::ordered_json::array(); }
std::vector<std::string> _shared_all_urls(db::Connection&) { return {}; }
long long _count_shared_pages() { return 0; }
Response handle_api_sites(const FormFields&) { return _error(404); }
Response handle_share_preview() { return _error(404); }

}  // namespace bracken::handlers
