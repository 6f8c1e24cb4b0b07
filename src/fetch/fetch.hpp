// Fetching one web page: target checks, redirects followed by hand, the block-page test, and
// reading it. Writes nothing; saving it is library/save.hpp's job.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One redirect that a fetch followed: the status that sent it (301, 302, 303, 307 or 308) and
// the URL it led to, resolved and without a fragment.
struct Redirect {
  long status = 0;
  std::string to;
  bool operator==(const Redirect&) const = default;
};
// As fetch_page, and appends every redirect it followed, in order, to `redirects` (the link
// checker tells a page that moved for good from one that sends visitors elsewhere for now).
FetchResult fetch_page(std::string_view url, std::vector<Redirect>& redirects);

}  // namespace bracken::fetch
