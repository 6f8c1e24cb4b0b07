// Saving one web page: fetch_page fetches it (target checks, redirects followed by hand,
// block-page test) and reads it; index_url cleans the URL, fetches, and stores the page and
// its links in one transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/html.hpp"
#include "db/sqlite.hpp"

namespace bracken::db {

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

// Writes a fetched page (stored under `clean`, its links replaced) on `conn` without committing,
// as index_url does; returns the page's id. For callers that save more in the same transaction.
std::int64_t save_fetched_page(Connection& conn, std::string_view clean, const FetchResult& page,
                               std::string_view note, std::string_view reticulum_dest);
// After a fetched page was saved and committed: its vectors, when semantic search is on.
// Failures are ignored (the page stays saved without new vectors).
void embed_saved_page(std::int64_t page_id, const FetchResult& page, Connection& conn);

// Saves the page at clean_url(url) with `note` and `reticulum_dest` (both replace earlier
// values, also when empty) and returns its title. The page row keeps its id and tags when it
// existed; its links are replaced. Nothing is written when it fails: TargetCheckError or
// FetchError as fetch_page, FetchError with the database's wording when writing fails, and
// DiskFullError when writing finds the disk full.
std::string index_url(std::string_view url, std::string_view note = "",
                      std::string_view reticulum_dest = "");

}  // namespace bracken::db
