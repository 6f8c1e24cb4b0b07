// Fetching one web page: target checks, redirects followed by hand, the block-page test, and
// reading it. Writes nothing; saving it is library/save.hpp's job.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/html.hpp"

namespace bracken::fetch {

// Redirects followed at most for one page.
inline constexpr int MAX_REDIRECTS = 5;

// Phrases of pages that refuse automated visitors, tested in the lower-cased text.
inline constexpr std::array<std::string_view, 5> BLOCK_PAGE_PHRASES = {
    "just a moment", "cloudflare", "enable javascript and cookies", "request rejected",
    "access denied"};

using FetchResult = ExtractedPage;

// True when a response is a block page: status 403, or a block-page phrase in the text.
bool _is_blocked_response(std::string_view html, long status_code);

// Fetches `url` (expected cleaned; not cleaned here) and reads the page. Writes nothing.
// Throws TargetCheckError when the URL or a redirect target is refused or unusable, and
// FetchError for everything else: "Site blocks automated access: {status}" for a block page
// as the first response, a message beginning with the status for a final status of 400 to
// 599, the client's wording for network and TLS failures.
FetchResult fetch_page(std::string_view url);

}  // namespace bracken::fetch
