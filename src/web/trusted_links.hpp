// "From your trusted sites": the links found on saved pages whose label holds one of the query's
// words. A plain substring test on the lower-cased label, answered from the trigram index over
// link labels (`links_fts`) when the database has one and it can answer exactly, else by
// reading the links in stored order; both give the same links.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace bracken::web {

inline constexpr std::size_t TRUSTED_LINK_LIMIT = 20;

struct TrustedLink {
  std::string url;           // as stored, not cleaned
  std::string label;
  std::string source_title;  // the title of the saved page the link was found on
};

// The first TRUSTED_LINK_LIMIT links, in the order they were stored, whose label lower-cased
// contains at least one word of `query` lower-cased (split at white space; no word dropped).
// A link whose URL is in `shown_urls`, or equals the URL of a link taken before it, is skipped.
// Links of pages that no longer exist are never taken.
std::vector<TrustedLink> _find_trusted_links(store::Connection& conn, std::string_view query,
                                             const std::set<std::string>& shown_urls);

}  // namespace bracken::web
