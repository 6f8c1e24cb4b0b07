// Similar pages as HTML: the fragment that a page's reading view lists under the page, and the
// page GET /similar/{id} that shows it alone.
#pragma once

#include <cstdint>
#include <string>

#include "library/similar.hpp"
#include "web/records.hpp"

namespace bracken::web {

// A section with heading 3 "similar pages" and a list of up to ten pages, each its title (the
// URL when it has none) linked to its URL, then the URL in small text; the empty text when no
// page is similar. Every value escaped. Reads the store (throws store::Error).
std::string similar_pages_fragment(std::int64_t page_id, library::Audience audience = library::Audience::owner);

// GET /similar/{id}: the page's title and URL, then the fragment (or "No similar pages found.");
// the 404 page when no page has that id.
Response handle_similar(long long page_id);

}  // namespace bracken::web
