// Similar pages: up to ten of the user's own saved pages most like one saved page.
//
// Two ways to tell likeness, the first that has an answer wins and the other fills the list up:
//  - by meaning, when semantic search is on and the page has stored vectors: the mean of the
//    page's chunk vectors is searched in the live vector index (semantic/index.hpp), nearest
//    chunks grouped by page;
//  - by words: the page's own most distinctive terms (often in the page, rare in the library),
//    OR-ed into one full-text query ranked by BM25 with the search page's column weights.
// The page itself is never in the list; remote pages never are either. With the shared
// audience, only pages that the sharing rule lets out are listed (and none at all for a page
// that is not shared itself), so the list can go wherever the page goes.
//
// Thread-safe: reads only, on the caller's connection or on a pooled one given back before the
// call returns. Database failures are thrown (store::Error); a failure of the vector index is
// not: the list then comes from the words alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace bracken::library {

inline constexpr std::size_t MAX_SIMILAR = 10;

// Who will see the list: the owner sees every saved page; the shared audience only what the
// sharing rule (store/tags.hpp, setting sharing_mode) shares.
enum class Audience { owner, shared };

struct SimilarPage {
  std::int64_t id = 0;
  std::string title, url;
};

// The pages most like `page_id`, most alike first, at most `limit`. An unknown page gives the
// empty list.
std::vector<SimilarPage> similar_pages(std::int64_t page_id, Audience audience = Audience::owner,
                                       std::size_t limit = MAX_SIMILAR, store::Connection* db = nullptr);

// ---- the parts, for tests and benchmarks -------------------------------------------------------

// Terms of a text as the full-text index would roughly cut them (runs of letters and digits,
// lower-cased), with how often each occurs; words of fewer than three characters, numbers
// and the most common English words left out. Title words count TITLE_WEIGHT times.
inline constexpr int TITLE_WEIGHT = 3;
struct TermCount {
  std::string term;
  int count = 0;
};
std::vector<TermCount> _page_terms(std::string_view title, std::string_view body, std::string_view note);

// The full-text query of the page's most distinctive terms ("a" OR "b" ...), or empty text
// when none of its terms tells pages apart (each is in this page alone, or in too many pages).
std::string _distinctive_query(std::int64_t page_id, store::Connection& db);

// Page ids by words and by vectors, most alike first, the page itself left out, at most `limit`.
std::vector<std::int64_t> _similar_by_terms(std::int64_t page_id, std::size_t limit, store::Connection& db);
std::vector<std::int64_t> _similar_by_vectors(std::int64_t page_id, std::size_t limit, store::Connection& db);

}  // namespace bracken::library
