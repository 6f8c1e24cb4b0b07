#include "handlers/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/store.hpp"
#include "db/errors.hpp"
#include "db/url.hpp"
#include "embeddings/index.hpp"
#include "handlers/respond.hpp"
#include "handlers/pages.hpp"
#include "handlers/trusted_links.hpp"
#include "templates/templates.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace bracken::handlers {

using templates::esc;
using util::linkable;

namespace {

// Ids ranked at most: the BM25 limit, and the limit handed to semantic fusion.
constexpr int RANK_LIMIT = 100;
constexpr int REMOTE_LIMIT = 50;

// Dropped from full-text queries, compared with the word lower-cased.
constexpr std::array<std::string_view, 56> _STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",    "be",    "by",   "do",   "he",   "if",    "in",   "is",
    "it",   "me",   "my",   "no",   "of",    "on",    "or",   "so",   "to",   "we",    "and",  "are",
    "but",  "can",  "did",  "for",  "had",   "has",   "how",  "its",  "not",  "she",   "the",  "was",
    "who",  "you",  "been", "does", "from",  "have",  "into", "that", "they", "this",  "were", "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};
// FTS5 operators, compared with the word upper-cased; dropped too.
constexpr std::array<std::string_view, 4> OPERATORS = {"AND", "OR", "NOT", "NEAR"};
// Removed from every word before anything else: FTS5 syntax a user never means to type, and
// NUL, which ends an FTS5 expression early and would leave a quoted word unterminated.
constexpr std::string_view REMOVED_CHARS = std::string_view("\"'()*+-^~:\0", 11);

constexpr std::string_view EMPTY_PHRASE = "\"\"";

// Stopwords and operators are ASCII, so ASCII case rules compare them exactly.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  for (const auto w : list) {
    if (w == word) return true;
  }
  return false;
}

// ---- Ranking ---------------------------------------------------------------------------------

// The local full-text ranking. A sanitised query is never a syntax error, so a failure here
// is the database's own (a locked or damaged file) and travels up like any other.
std::vector<long long> bm25_ranking(db::Connection& conn, const std::string& match) {
  return conn.query<long long>(
      "SELECT p.id, p.url, p.title, p.body, p.note FROM pages_fts f JOIN pages p ON f.rowid = p.id "
      "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100",
      match);
}

// Semantic fusion: hybrid_search with the raw query, the BM25 ids (at most RANK_LIMIT), limit
// RANK_LIMIT, this connection and the reranker flag. Any failure (the model, the index, the
// database) leaves the BM25 ranking standing: nullopt.
std::optional<std::vector<long long>> semantic_ranking(std::string_view raw_query,
                                                       const std::vector<long long>& bm25_ids,
                                                       db::Connection& conn, bool use_reranker) {
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  try {
    const std::vector<std::int64_t> ids(bm25_ids.begin(), bm25_ids.end());
    const auto fused = embeddings::hybrid_search(raw_query, ids, RANK_LIMIT, &conn, use_reranker);
    std::vector<long long> ranked;
    ranked.reserve(fused.size());
    for (const auto& hit : fused) ranked.push_back(hit.page_id);
    return ranked;
  } catch (const std::exception&) {
    return std::nullopt;
  }
#else
  (void)raw_query, (void)bm25_ids, (void)conn, (void)use_reranker;
  return std::nullopt;  // built without the model runtime: no semantic search
#endif
}

std::vector<long long> ranking(db::Connection& conn, const std::string& raw_query, std::vector<long long> bm25_ids) {
  if (db::get_setting("semantic_search", "0") != "1") return bm25_ids;
  // This page reads the reranker flag with a default of its own.
  const bool use_reranker = db::get_setting("use_reranker", "1") == "1";
  if (auto fused = semantic_ranking(raw_query, bm25_ids, conn, use_reranker)) return std::move(*fused);
  return bm25_ids;
}

struct ResultRow {
  long long id;
  std::string url, title, note, summary;
};

// The rows of `ids` in that order; ids without a page are skipped.
std::vector<ResultRow> load_results(db::Connection& conn, const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  std::map<long long, ResultRow> by_id;
  auto st = conn.prepare("SELECT id, url, title, body, note, summary FROM pages WHERE id IN (" +
                         db::placeholders(ids.size()) + ")");
  st.bind_all(ids);
  while (st.step()) {
    const long long id = st.integer(0);
    by_id[id] = ResultRow{id, st.text(1), st.text(2), st.text(4), st.text(5)};
  }
  std::vector<ResultRow> rows;
  for (const long long id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) rows.push_back(std::move(it->second));
  }
  return rows;
}

struct RemoteRow {
  std::string url, title, note;
};
struct RemoteGroup {
  std::string source;
  std::vector<RemoteRow> rows;
};

// Remote pages matching the query, grouped by the subscription's name ("unknown" when it has
// none): groups in the order of their best row, rows in ranking order. As with the local
// query, a failure is the database's own and travels up.
std::vector<RemoteGroup> remote_groups(db::Connection& conn, const std::string& match) {
  auto rows = conn.query<std::string, std::string, std::string, std::string>(
      "SELECT rp.url, rp.title, rp.note, s.name AS source_name FROM remote_pages_fts rpf "
      "JOIN remote_pages rp ON rpf.rowid = rp.id JOIN subscriptions s ON rp.subscription_id = s.id "
      "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT 50",
      match);
  std::vector<RemoteGroup> groups;
  for (auto& [url, title, note, name] : rows) {
    const std::string source = name.empty() ? "unknown" : name;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const RemoteGroup& g) { return g.source == source; });
    if (it == groups.end()) it = groups.insert(groups.end(), RemoteGroup{source, {}});
    it->rows.push_back({std::move(url), std::move(title), std::move(note)});
  }
  return groups;
}

// ---- Page markup -----------------------------------------------------------------------------

constexpr std::string_view WELCOME =
    R"(<section style="margin-top:1.5rem;max-width:40em"><p>Your index is empty.</p>)"
    R"(<p>bracken is a personal search engine for pages you save. The index stays on your machine; so does every search.</p>)"
    R"(<p>From here: <a href="/add">add a page</a>, <a href="/style">get the bookmarklet</a>, or <a href="/subscriptions">subscribe to another instance</a>.</p></section>)";

// A query value inside a link, with the characters that would end or change it
// percent-encoded so the link leads back to exactly this text: "#" (the end of the query),
// controls (browsers drop some), "%" (decoded), the field separator "&" and "+" (a blank).
// Everything else goes as it is; the caller escapes.
std::string link_safe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool encode = c == '%' || c == '#' || c == '&' || c == '+' || u < 0x20 || u == 0x7F;
    if (encode) out += fmt::format("%{:02X}", u);
    else out += c;
  }
  return out;
}

std::string tags_part(const std::vector<std::string>& tags) {
  if (tags.empty()) return "";
  std::string links;
  for (const auto& tag : tags) {
    if (!links.empty()) links += ' ';
    links += fmt::format(R"(<a href="{}" class="tag">[{}]</a>)", esc(util::tag_path(tag)), esc(tag));
  }
  return fmt::format(R"(<div class="tags">{}</div>)", links);
}

std::string result_entry(const ResultRow& row, const std::vector<std::string>& tags) {
  std::string html = R"(<div class="result">)";
  if (linkable(row.url)) {
    html += fmt::format(R"(<a href="{}" rel="noreferrer noopener">{}</a>)", esc(row.url), esc(row.title));
  } else {
    html += esc(row.title);
  }
  html += fmt::format("<br><small>{}</small>", esc(row.url));
  if (!row.summary.empty()) html += "<br>" + esc(row.summary);
  if (!row.note.empty()) html += fmt::format(R"(<div class="note"><em>{}</em></div>)", esc(row.note));
  html += tags_part(tags);
  return html + "</div>";
}

// A URL as the page shows it: cleaned without any name lookup (a "www." stays as stored), and
// a link only for http and https. A URL that cannot be cleaned at all (another instance may
// send one with a malformed port) is shown as it is, as text, instead of failing the whole page.
struct ShownUrl {
  std::string url;
  bool link = false;
};

ShownUrl shown_url(const std::string& url) {
  try {
    std::string cleaned = db::clean_shown_url(url);
    const bool link = linkable(cleaned);
    return {std::move(cleaned), link};
  } catch (const db::TargetCheckError&) {
    return {url, false};
  }
}

std::string link_or_text(const ShownUrl& shown, const std::string& text) {
  if (!shown.link) return esc(text);
  return fmt::format(R"(<a href="{}" rel="noreferrer noopener">{}</a>)", esc(shown.url), esc(text));
}

std::string trusted_section(const std::vector<TrustedLink>& links) {
  if (links.empty()) return "";
  std::string items;
  for (const auto& link : links) {
    items += fmt::format("<li>{} <small>— from {}</small></li>", link_or_text(shown_url(link.url), link.label),
                         esc(link.source_title));
  }
  return fmt::format(R"(<details class="trusted"><summary>from your trusted sites ({})</summary><ul>{}</ul></details>)",
                     links.size(), items);
}

std::string remote_section(const RemoteGroup& group) {
  std::string items;
  for (const auto& row : group.rows) {
    const ShownUrl shown = shown_url(row.url);
    const std::string note = row.note.empty() ? "" : fmt::format(" — <em>{}</em>", esc(row.note));
    items += fmt::format("<li>{}{} <small>({})</small></li>", link_or_text(shown, row.title), note, esc(shown.url));
  }
  return fmt::format(R"(<details class="remote" open><summary>from {} ({})</summary><ul>{}</ul></details>)",
                     esc(group.source), group.rows.size(), items);
}

// ---- Reading the store -----------------------------------------------------------------------

// Everything the page shows, read on one pooled connection.
struct Found {
  long long count = 0;  // saved pages
  long long total = 0;  // ranked results, over all pages of results
  std::vector<ResultRow> results;  // this page of results, in ranking order
  std::vector<std::vector<std::string>> result_tags;  // beside `results`
  std::vector<TrustedLink> trusted;
  std::vector<RemoteGroup> remote;
};

// Throws db::Error when the database fails.
Found find(const std::string& q, long long page) {
  Found found;
  auto conn = db::get_db();
  found.count = conn->query_one<std::int64_t>("SELECT count(*) FROM pages").value_or(0);
  if (q.empty()) return found;

  const std::string match = _sanitize_fts_query(q);
  const auto ids = ranking(*conn, q, bm25_ranking(*conn, match));
  found.total = static_cast<long long>(ids.size());

  // Pages of PER_PAGE; a page number past the last shows nothing (and never overflows).
  std::vector<long long> page_ids;
  const long long pages = (found.total + PER_PAGE - 1) / PER_PAGE;
  if (page - 1 < pages) {
    const auto first = ids.begin() + (page - 1) * PER_PAGE;
    page_ids.assign(first, first + std::min<long long>(PER_PAGE, ids.end() - first));
  }
  found.results = load_results(*conn, page_ids);

  std::set<std::string> shown_urls;
  for (const auto& row : found.results) {
    found.result_tags.push_back(_get_page_tags(row.id, &*conn));
    shown_urls.insert(row.url);
  }
  found.trusted = _find_trusted_links(*conn, q, shown_urls);
  found.remote = remote_groups(*conn, match);
  return found;
}

}  // namespace

std::string _sanitize_fts_query(std::string_view query) {
  const auto words = util::unicode_split(query);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word;
    for (const char c : words[i]) {
      if (REMOVED_CHARS.find(c) == std::string_view::npos) word += c;
    }
    word = util::unicode_strip(word);
    if (word.empty() || listed(_STOPWORDS, util::ascii_lower(word)) || listed(OPERATORS, ascii_upper(word))) continue;
    if (!out.empty()) out += ' ';
    // Every word is a quoted phrase, which FTS5 reads whatever characters it holds ("node.js",
    // "3.11", "a/b"); only the last word typed is also a prefix: the one the user may not have
    // finished.
    out += '"' + word + '"';
    if (i + 1 == words.size()) out += '*';
  }
  return out.empty() ? std::string(EMPTY_PHRASE) : out;
}

Response handle_search(const FormFields& query) {
  const std::string q = util::unicode_strip(query.first("q"));
  const long long page = _paginate(query);

  std::string html = fmt::format(
      R"(<form method="get" action="/"><input name="q" value="{}" placeholder="search your index" size="40"> <button type="submit">search</button></form>)",
      esc(q));
  Found found;
  try {
    found = find(q, page);
  } catch (const db::Error& e) {
    // The store could not answer (a locked or damaged file): say so where the results would
    // be, rather than let it pass for an empty index.
    return _respond(html + fmt::format("<p>Error: {}</p>", esc(e.what())));
  }

  html += fmt::format(R"(<p class="meta">{} pages indexed · <a href="/add">+ add url</a></p>)", found.count);
  if (q.empty()) {
    if (found.count == 0) html += WELCOME;
    return _respond(html);
  }

  if (found.results.empty()) html += "<p>No results in your index.</p>";
  for (std::size_t i = 0; i < found.results.size(); ++i) html += result_entry(found.results[i], found.result_tags[i]);
  html += _page_nav(page, found.total, esc("/?q=" + link_safe(q)));
  html += trusted_section(found.trusted);
  for (const auto& group : found.remote) html += remote_section(group);
  return _respond(html);
}

}  // namespace bracken::handlers
