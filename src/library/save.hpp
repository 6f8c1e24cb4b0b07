// Saving one web page: index_url cleans the URL, fetches the page, and stores it and its links
// in one transaction; then its vectors when semantic search is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/fetch.hpp"
#include "store/sqlite.hpp"

namespace bracken::library {

// Writes a fetched page (stored under `clean`, its links replaced) on `conn` without committing,
// as index_url does; returns the page's id. For callers that save more in the same transaction.
std::int64_t save_fetched_page(store::Connection& conn, std::string_view clean, const fetch::FetchResult& page,
                               std::string_view note, std::string_view reticulum_dest);
// After a fetched page was saved and committed: its vectors, when semantic search is on, in a
// transaction of its own on `conn` (semantic::store_embeddings), which must have none open.
// Failures are ignored (the page stays saved without new vectors).
void embed_saved_page(std::int64_t page_id, const fetch::FetchResult& page, store::Connection& conn);

// Saves the page at clean_url(url) with `note` and `reticulum_dest` (both replace earlier
// values, also when empty) and returns its title. The page row keeps its id and tags when it
// existed; its links are replaced. Nothing is written when it fails: TargetCheckError or
// FetchError as fetch_page, FetchError with the database's wording when writing fails, and
// DiskFullError when writing finds the disk full.
std::string index_url(std::string_view url, std::string_view note = "",
                      std::string_view reticulum_dest = "");

}  // namespace bracken::library
