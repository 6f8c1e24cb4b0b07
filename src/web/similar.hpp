// Similar pages as HTML: the fragment that a page's reading view lists under its text.
#pragma once

#include <cstdint>
#include <string>

#include "library/similar.hpp"

namespace bracken::web {

// A section with heading 3 "similar pages" and a list of up to ten pages, each its title (the
// URL when it has none) linked to its own reading view, then its original address in small
// text (a link only for http and https); the empty text when no page is similar. Every value
// escaped. Reads the store (throws store::Error).
std::string similar_pages_fragment(std::int64_t page_id, library::Audience audience = library::Audience::owner);

}  // namespace bracken::web
