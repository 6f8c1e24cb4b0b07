// Writing one saved page's row: the insert-or-update that every way of saving a page goes
// through (index_url for fetched pages, the manual-entry form for typed ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/sqlite.hpp"

namespace bracken::store {

struct PageRow {
  std::string_view url;  // cleaned: the row's key
  std::string_view title;
  std::string_view body;
  std::string_view note;
  // Empty: the statement stamps the row with its own "now" (UTC), taken once it holds the write
  // lock, so a reader that waited for that lock (web/share.cpp) never misses a change stamped
  // earlier than its own time.
  std::string_view last_modified;
  std::string_view summary;
  // Replaces the stored destination hash when given; when not, an existing row keeps its hash
  // and a new one gets the column default.
  std::optional<std::string_view> reticulum_dest;
};

// Inserts the page, or updates the row that has its URL (keeping its id, tags and, unless
// replaced, links), on `conn` without committing. Returns the page's id.
std::int64_t upsert_page(Connection& conn, const PageRow& page);

}  // namespace bracken::store
