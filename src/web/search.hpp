// The home page: one search box over the saved pages (weighted BM25), the links found on saved
// pages ("trusted sites") and the pages synced from subscriptions; a welcome text when empty.
#pragma once

#include <string>
#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

// A MATCH expression for an FTS5 table: stopwords and operators dropped, the listed
// characters removed, every kept word a quoted phrase and the last typed word also a prefix
// ("node.js"*); the empty phrase "" when nothing is kept. Never an FTS5 syntax error.
std::string _sanitize_fts_query(std::string_view query);

// The search page. When the database fails (a locked or damaged file) the page says
// "Error: {message}" under the search form instead of showing results.
Response handle_search(const FormFields& query);

}  // namespace bracken::web
