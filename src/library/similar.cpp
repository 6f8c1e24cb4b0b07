#include "library/similar.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "store/store.hpp"
#include "store/tags.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace bracken::library {

namespace {

// The page's most frequent terms that are looked up in the index; looking each up is cheap, but
// not free, so the page's long tail of words once used is never asked about.
constexpr std::size_t CANDIDATE_TERMS = 20;
// Terms OR-ed into the query: enough to find pages that share a topic, few enough that one
// shared word alone does not decide.
constexpr std::size_t QUERY_TERMS = 12;
// A term in more pages than this tells nothing apart, and would make the ranked query read its
// whole long list of pages. Counting stops there, so a common word costs no more than a rare one.
constexpr long long MIN_COMMON = 50;
constexpr long long MAX_COMMON = 500;
// Text read from one page: terms past this are not needed to know what it is about.
constexpr std::size_t MAX_TEXT = 64 * 1024;
// The search page's column weights (title, body, url, note).
constexpr const char* RANKED_QUERY =
    "SELECT rowid FROM pages_fts WHERE pages_fts MATCH ? AND rowid != ? "
    "ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT ?";

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "the", "and", "for", "are", "but", "not", "you", "all", "any", "can", "had", "her", "was", "one", "our",
      "out", "has", "him", "his", "how", "its", "may", "new", "now", "old", "see", "two", "who", "did", "get",
      "let", "put", "say", "she", "too", "use", "this", "that", "with", "from", "they", "have", "been", "were",
      "will", "what", "when", "your", "there", "their", "which", "would", "about", "into", "than", "then",
      "them", "these", "those", "some", "such", "more", "most", "also", "only", "other", "over", "very", "just",
      "each", "where", "while", "here", "after", "before", "because", "could", "should", "being", "does",
      "like", "many", "much", "must", "both", "same", "well", "even", "back", "make", "made", "used", "using",
      "http", "https", "www", "com", "org", "net", "html"};
  return words;
}

bool term_byte(unsigned char c) { return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

void count_terms(std::string_view text, int weight, std::unordered_map<std::string, int>& counts) {
  text = text.substr(0, std::min(text.size(), MAX_TEXT));
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !term_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && term_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) continue;
    // A run cut at MAX_TEXT may end inside a character: dropped rather than half kept.
    if (i == text.size() && static_cast<unsigned char>(text[i - 1]) >= 0x80) continue;
    const std::string_view run = text.substr(start, i - start);
    const bool ascii = std::all_of(run.begin(), run.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string term = ascii ? util::ascii_lower(run) : util::unicode_lower(run);
    if (util::char_count(term) < 3 || term.size() > 64) continue;
    if (term.find_first_not_of("0123456789") == std::string::npos) continue;
    if (stop_words().contains(term)) continue;
    counts[term] += weight;
  }
}

// A term as one full-text phrase: terms hold no quote (only letters, digits and non-ASCII bytes).
std::string phrase(const std::string& term) { return "\"" + term + "\""; }

// Pages holding the term, counted up to `cap` (cap means "cap or more").
long long pages_with(const std::string& term, long long cap, store::Connection& db) {
  return db.query_one<long long>("SELECT count(*) FROM (SELECT 1 FROM pages_fts WHERE pages_fts MATCH ? LIMIT ?)",
                                 phrase(term), cap)
      .value_or(0);
}

void append_new(std::vector<std::int64_t>& into, const std::vector<std::int64_t>& more, std::size_t limit) {
  for (const auto id : more) {
    if (into.size() >= limit) return;
    if (std::find(into.begin(), into.end(), id) == into.end()) into.push_back(id);
  }
}

std::vector<SimilarPage> similar_on(std::int64_t page_id, Audience audience, std::size_t limit, store::Connection& db) {
  if (limit == 0 || !db.query_one<int>("SELECT 1 FROM pages WHERE id = ?", page_id)) return {};
  const std::string mode = store::get_setting("sharing_mode", "exclude_private");
  const auto shared = [&](std::int64_t id) { return store::page_is_shared(store::_get_page_tags(id, &db), mode); };
  if (audience == Audience::shared && !shared(page_id)) return {};

  // Asked for more than shown when some may be left out by the sharing rule.
  const std::size_t wanted = audience == Audience::shared ? limit * 3 : limit;
  std::vector<std::int64_t> ids;
  if (store::get_setting("semantic_search", "0") == "1") ids = _similar_by_vectors(page_id, wanted, db);
  if (ids.size() < wanted) append_new(ids, _similar_by_terms(page_id, wanted, db), wanted);

  std::vector<SimilarPage> out;
  for (const auto id : ids) {
    if (out.size() >= limit) break;
    if (audience == Audience::shared && !shared(id)) continue;
    auto row = db.query_one<std::string, std::string>("SELECT COALESCE(title, ''), url FROM pages WHERE id = ?", id);
    if (row) out.push_back({id, std::move(std::get<0>(*row)), std::move(std::get<1>(*row))});
  }
  return out;
}

}  // namespace

std::vector<TermCount> _page_terms(std::string_view title, std::string_view body, std::string_view note) {
  std::unordered_map<std::string, int> counts;
  count_terms(title, TITLE_WEIGHT, counts);
  count_terms(body, 1, counts);
  count_terms(note, 1, counts);
  std::vector<TermCount> terms;
  terms.reserve(counts.size());
  for (auto& [term, count] : counts) terms.push_back({term, count});
  // Most frequent first; among equals the longer (usually the rarer) word, then by spelling, so
  // that the same page always asks the same query.
  std::sort(terms.begin(), terms.end(), [](const TermCount& a, const TermCount& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.term.size() != b.term.size()) return a.term.size() > b.term.size();
    return a.term < b.term;
  });
  return terms;
}

std::string _distinctive_query(std::int64_t page_id, store::Connection& db) {
  const auto page = db.query_one<std::string, std::string, std::string>(
      "SELECT COALESCE(title, ''), COALESCE(body, ''), COALESCE(note, '') FROM pages WHERE id = ?", page_id);
  if (!page) return "";
  auto terms = _page_terms(std::get<0>(*page), std::get<1>(*page), std::get<2>(*page));
  if (terms.size() > CANDIDATE_TERMS) terms.resize(CANDIDATE_TERMS);

  // The highest id stands in for the number of pages: an exact count reads the whole table,
  // and the weights below only need to be in the right proportion to each other.
  const double pages = static_cast<double>(db.query_one<long long>("SELECT max(id) FROM pages").value_or(1));
  const long long common = std::clamp(static_cast<long long>(pages) / 200, MIN_COMMON, MAX_COMMON);
  std::vector<std::pair<double, std::string>> weighted;
  for (auto& t : terms) {
    const long long df = pages_with(t.term, common, db);
    // In this page alone (or cut otherwise by the index): nothing to share. Too common: tells
    // nothing apart.
    if (df <= 1 || df >= common) continue;
    weighted.emplace_back(t.count * std::log(pages / static_cast<double>(df)), std::move(t.term));
  }
  std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (weighted.size() > QUERY_TERMS) weighted.resize(QUERY_TERMS);

  std::string query;
  for (const auto& [weight, term] : weighted) {
    if (!query.empty()) query += " OR ";
    query += phrase(term);
  }
  return query;
}

std::vector<std::int64_t> _similar_by_terms(std::int64_t page_id, std::size_t limit, store::Connection& db) {
  const std::string query = _distinctive_query(page_id, db);
  if (query.empty() || limit == 0) return {};
  return db.query<std::int64_t>(RANKED_QUERY, query, page_id, static_cast<std::int64_t>(limit));
}

std::vector<std::int64_t> _similar_by_vectors(std::int64_t page_id, std::size_t limit, store::Connection& db) {
  if (limit == 0) return {};
  std::vector<float> mean(semantic::DIMS, 0.0f);
  std::size_t chunks = 0;
  {
    auto st = db.prepare("SELECT embedding FROM chunks WHERE page_id = ?");
    st.bind_all(page_id);
    while (st.step()) {
      std::vector<float> vec;
      try {
        vec = semantic::_blob_to_vec(st.blob(0));
      } catch (const semantic::BlobSizeError&) {
        continue;  // a blob of another width is left out, as the index build refuses it
      }
      for (std::size_t i = 0; i < semantic::DIMS; ++i) mean[i] += vec[i];
      ++chunks;
    }
  }
  if (chunks == 0) return {};
  double norm = 0;
  for (const float v : mean) norm += static_cast<double>(v) * v;
  norm = std::max(std::sqrt(norm), 1e-12);
  for (float& v : mean) v = static_cast<float>(v / norm);
  std::vector<std::int64_t> ids;
  try {
    // One more than wanted: the page itself is usually its own nearest.
    for (const auto& hit : semantic::_semantic_search_vector(mean, limit + 1, &db)) {
      if (hit.page_id != page_id && ids.size() < limit) ids.push_back(hit.page_id);
    }
  } catch (const std::exception&) {
    // The index failed (as the search page does, the words carry on alone).
    return {};
  }
  return ids;
}

std::vector<SimilarPage> similar_pages(std::int64_t page_id, Audience audience, std::size_t limit,
                                       store::Connection* db) {
  if (db) return similar_on(page_id, audience, limit, *db);
  auto conn = store::get_db();
  return similar_on(page_id, audience, limit, *conn);
}

}  // namespace bracken::library
