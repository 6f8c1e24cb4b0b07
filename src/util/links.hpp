// Links the pages build from stored text: which URLs may become links at all, and the address
// of one tag's page.
#pragma once

#include <string>
#include <string_view>

namespace bracken::util {

// The one test of "this is an http(s) URL": the scheme http or https (in any letter case),
// then "//" and a non-empty host (after user information, port and IPv6 brackets are taken
// off). Only such a URL is fetched, accepted from a form, a bookmarklet, an import file or
// another instance, or shown as a link: a URL from a manual entry, another instance or a saved
// page's links may carry any scheme, a script one included, and is shown as text.
bool is_http_url(std::string_view url);

// "/tags/" followed by `name` as one path segment that a browser sends back unchanged and the
// front end and the /tags/ route read as exactly `name`. Not HTML-escaped. Percent-encoded:
// "%", "?" and "#" (they end or change the path), "\" (browsers read it as "/"), "/" (it would
// split the name into segments a browser resolves: "a/../b"), ";" (the front end cuts the last
// segment there), control characters (browsers drop some) and a final blank (browsers strip
// it). Everything else goes as it is, so ordinary names keep their plain form. A name that is
// "." or ".." would be resolved away by the browser even when percent-encoded ("%2E"), so it
// gets a ";" appended: an empty parameter that the front end cuts off again.
std::string tag_path(std::string_view name);

}  // namespace bracken::util
