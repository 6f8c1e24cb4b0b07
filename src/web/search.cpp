#include "web/search.hpp"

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

#include "store/store.hpp"
#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "semantic/index.hpp"
#include "web/respond.hpp"
#include "web/pages.hpp"
#include "web/query.hpp"
#include "web/read.hpp"
#include "web/trusted_links.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;
using util::is_http_url;

namespace {

// Ids ranked at most: the BM25 limit, and the limit handed to semantic fusion.
constexpr int RANK_LIMIT = 100;
constexpr int REMOTE_LIMIT = 50;

constexpr std::string_view EMPTY_PHRASE = "\"\"";

// ---- Ranking ---------------------------------------------------------------------------------

// The local full-text ranking. A sanitised query is never a syntax error, so a failure here
// is the database's own (a locked or damaged file) and travels up like any other.
// Only the ids are selected: the sorter that keeps the best 100 copies every selected column
// of every match into its records, and a body is a kilobyte or more, while the shown rows are
// read afterwards anyway (load_results). The join stays, so a full-text row whose page is
// gone is still left out; ties keep the order of the full-text scan as before.
std::vector<long long> bm25_ranking(store::Connection& conn, const std::string& match) {
  return conn.query<long long>(
      "SELECT p.id FROM pages_fts f JOIN pages p ON f.rowid = p.id "
      "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100",
      match);
}

// Semantic fusion: hybrid_search with the raw query, the BM25 ids (at most RANK_LIMIT), limit
// RANK_LIMIT, this connection and the reranker flag. Any failure (the model, the index, the
// database) leaves the BM25 ranking standing: nullopt.
std::optional<std::vector<long long>> semantic_ranking(std::string_view raw_query,
                                                       const std::vector<long long>& bm25_ids,
                                                       store::Connection& conn, bool use_reranker) {
  try {
    const std::vector<std::int64_t> ids(bm25_ids.begin(), bm25_ids.end());
    const auto fused = semantic::hybrid_search(raw_query, ids, RANK_LIMIT, &conn, use_reranker);
    std::vector<long long> ranked;
    ranked.reserve(fused.size());
    for (const auto& hit : fused) ranked.push_back(hit.page_id);
    return ranked;
  } catch (const std::exception&) {
    return std::nullopt;  // the model is not ready, or this build has none: BM25 order
  }
}

std::vector<long long> ranking(store::Connection& conn, const std::string& raw_query, std::vector<long long> bm25_ids) {
  if (store::get_setting("semantic_search", "0") != "1") return bm25_ids;
  const bool use_reranker = store::get_setting("use_reranker", store::DEFAULT_USE_RERANKER) == "1";
  if (auto fused = semantic_ranking(raw_query, bm25_ids, conn, use_reranker)) return std::move(*fused);
  return bm25_ids;
}

// ---- Query syntax --------------------------------------------------------------------------

// SQL conditions for the filters of a query, each beginning with " AND ", over the row alias
// `alias` (p for saved pages, rp for remote pages), and their parameters in order.
struct SqlFilter {
  std::string sql;
  std::vector<std::string> params;
};

// Host `site` or any of its subdomains: url_host gives NULL for a URL without a host, which
// matches no site (and so is never excluded by -site:).
void add_site(SqlFilter& f, std::string_view alias, const std::string& site) {
  const std::string host = fmt::format("coalesce(url_host({}.url), '')", alias);
  f.sql += fmt::format("({} = ? OR substr({}, -length(?) - 1) = '.' || ?)", host, host);
  f.params.insert(f.params.end(), {site, site, site});
}

void add_sites(SqlFilter& f, std::string_view alias, const SearchQuery& q) {
  if (!q.sites.empty()) {
    f.sql += " AND (";
    for (std::size_t i = 0; i < q.sites.size(); ++i) {
      if (i) f.sql += " OR ";
      add_site(f, alias, q.sites[i]);
    }
    f.sql += ")";
  }
  for (const auto& site : q.excluded_sites) {
    f.sql += " AND NOT ";
    add_site(f, alias, site);
  }
}

// tag: and -tag:, each tag tested by `tagged` (one parameter: the tag name).
void add_tags(SqlFilter& f, std::string_view tagged, const SearchQuery& q) {
  for (const auto& tag : q.tags) {
    f.sql += fmt::format(" AND {}", tagged);
    f.params.push_back(tag);
  }
  for (const auto& tag : q.excluded_tags) {
    f.sql += fmt::format(" AND NOT {}", tagged);
    f.params.push_back(tag);
  }
}

// is: and -is:, through what the link checker recorded (library/link_check): dead is gone or
// unreachable. A page never checked has no row and so is none of them.
void add_health(SqlFilter& f, const SearchQuery& q) {
  const auto add = [&](const std::string& word, bool negated) {
    const std::vector<std::string> states =
        word == "dead" ? std::vector<std::string>{"gone", "unreachable"} : std::vector<std::string>{word};
    f.sql += fmt::format(" AND {}EXISTS (SELECT 1 FROM link_health h WHERE h.page_id = p.id AND h.state IN ({}))",
                         negated ? "NOT " : "", store::placeholders(states.size()));
    f.params.insert(f.params.end(), states.begin(), states.end());
  };
  for (const auto& word : q.health) add(word, false);
  for (const auto& word : q.excluded_health) add(word, true);
}

// Saved pages: tags through the tag tables, the saved time compared as text (the stored layout
// %Y-%m-%dT%H:%M:%S sorts by time, and a bare date sorts before every time of its day).
SqlFilter page_filter(const SearchQuery& q) {
  SqlFilter f;
  add_tags(f, "EXISTS (SELECT 1 FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE pt.page_id = p.id AND t.name = ?)",
           q);
  add_sites(f, "p", q);
  if (q.after) {
    f.sql += " AND p.last_modified >= ?";
    f.params.push_back(*q.after);
  }
  if (q.before) {
    f.sql += " AND p.last_modified < ?";
    f.params.push_back(*q.before);
  }
  add_health(f, q);
  return f;
}

// Remote pages: tags as the other instance sent them (joined by commas), no saved time.
SqlFilter remote_filter(const SearchQuery& q) {
  SqlFilter f;
  add_tags(f, "instr(',' || lower(coalesce(rp.tags, '')) || ',', ',' || ? || ',') > 0", q);
  add_sites(f, "rp", q);
  return f;
}

// Prepares `sql` and binds `first` (when not empty), then the filter's parameters, then `last`
// (when not empty).
store::Statement prepared(store::Connection& conn, const std::string& sql, const std::string& first, const SqlFilter& f,
                       const std::string& last = "") {
  auto st = conn.prepare(sql);
  int index = 1;
  if (!first.empty()) st.bind(index++, first);
  for (const auto& p : f.params) st.bind(index++, p);
  if (!last.empty()) st.bind(index++, last);
  return st;
}

// The local ranking of a query that uses syntax: BM25 over what must match, within the
// filters; a query with nothing to look for lists the pages that pass its filters (and hold
// none of its excluded words), the most recently saved first.
std::vector<long long> syntax_ranking(store::Connection& conn, const SearchQuery& q) {
  const SqlFilter f = page_filter(q);
  const std::string match = fts_match(q);
  std::vector<long long> ids;
  if (!match.empty()) {
    auto st = prepared(conn,
                       "SELECT p.id FROM pages_fts f JOIN pages p ON f.rowid = p.id WHERE pages_fts MATCH ?" + f.sql +
                           " ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100",
                       match, f);
    while (st.step()) ids.push_back(st.integer(0));
    return ids;
  }
  const std::string excluded = fts_excluded(q);
  auto st = prepared(conn,
                     "SELECT p.id FROM pages p WHERE 1" + f.sql +
                         (excluded.empty() ? "" : " AND p.id NOT IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?)") +
                         " ORDER BY p.last_modified DESC, p.id DESC LIMIT 100",
                     "", f, excluded);
  while (st.step()) ids.push_back(st.integer(0));
  return ids;
}

// The ids of `ids` that `st` (selecting ids among them, then the filter's conditions, then the
// excluded words when there are any) keeps, in the order of `ids`.
std::vector<long long> passing(store::Statement st, const std::vector<long long>& ids, const SqlFilter& f,
                               const std::string& excluded) {
  int index = 1;
  for (const long long id : ids) st.bind(index++, id);
  for (const auto& p : f.params) st.bind(index++, p);
  if (!excluded.empty()) st.bind(index++, excluded);
  std::set<long long> kept;
  while (st.step()) kept.insert(st.integer(0));
  std::vector<long long> out;
  for (const long long id : ids) {
    if (kept.contains(id)) out.push_back(id);
  }
  return out;
}

// The semantic ranking may bring pages the full-text query did not find: the filters and the
// excluded words apply to them too. Keeps the order of `ids`.
std::vector<long long> filtered(store::Connection& conn, const SearchQuery& q, const std::vector<long long>& ids) {
  if (ids.empty()) return ids;
  const SqlFilter f = page_filter(q);
  const std::string excluded = fts_excluded(q);
  auto st = conn.prepare("SELECT p.id FROM pages p WHERE p.id IN (" + store::placeholders(ids.size()) + ")" + f.sql +
                         (excluded.empty() ? "" : " AND p.id NOT IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?)"));
  return passing(std::move(st), ids, f, excluded);
}

struct ResultRow {
  long long id;
  std::string url, title, note, summary;
  std::string health;   // link_health.state, empty when never checked
  std::string body;     // read only to choose the snippet marks
  std::string snippet;  // HTML: the matching passage of the body, escaped, hits in <mark>
};

// Marks FTS5 puts around each hit in a snippet: a pair of private-use characters that no shown
// body holds, so the snippet can be escaped first and the marks turned into <mark> after
// (escaping never touches them, and no text of a body can pass for one).
struct SnippetMarks {
  std::string open, close;
};

std::optional<SnippetMarks> snippet_marks(const std::vector<ResultRow>& rows) {
  for (char k = 0; k < 32; k += 2) {  // U+E000 and U+E001, else U+E002 and U+E003, ...
    SnippetMarks marks{std::string("\xEE\x80") + static_cast<char>('\x80' + k),
                       std::string("\xEE\x80") + static_cast<char>('\x81' + k)};
    const bool free = std::none_of(rows.begin(), rows.end(), [&](const ResultRow& row) {
      return row.body.find(marks.open) != std::string::npos || row.body.find(marks.close) != std::string::npos;
    });
    if (free) return marks;
  }
  return std::nullopt;  // bodies full of them get no snippets
}

// A snippet as HTML: the text escaped, then each pair of marks made a <mark> element.
std::string highlighted(std::string_view snippet, const SnippetMarks& marks) {
  std::string text = esc(snippet);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, marks.open.size(), marks.open) == 0) {
      out += "<mark>";
      i += marks.open.size();
    } else if (text.compare(i, marks.close.size(), marks.close) == 0) {
      out += "</mark>";
      i += marks.close.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

constexpr int SNIPPET_TOKENS = 24;

// The passage of each shown page's body that matches `match`, for those whose body holds a
// match (FTS5 gives a passage for every row: one without a mark is the start of a body that
// did not match). One pass over the matches between the lowest and the highest shown id, with
// a passage made only for the shown rows: looking the rows up one by one would evaluate the
// whole expression (every prefix expanded) once per row.
void load_snippets(store::Connection& conn, const std::string& match, std::vector<ResultRow>& rows) {
  if (match.empty() || match == EMPTY_PHRASE || rows.empty()) return;
  const auto marks = snippet_marks(rows);
  if (!marks) return;
  std::vector<long long> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
  auto st = conn.prepare("SELECT rowid, CASE WHEN rowid IN (" + store::placeholders(ids.size()) +
                         ") THEN snippet(pages_fts, 1, ?, ?, '\xE2\x80\xA6', ?) END FROM pages_fts "
                         "WHERE pages_fts MATCH ? AND rowid BETWEEN ? AND ?");
  st.bind_all(ids, marks->open, marks->close, SNIPPET_TOKENS, match, *low, *high);
  std::map<long long, std::string> passages;
  while (st.step()) {
    if (st.is_null(1)) continue;
    std::string text = st.text(1);
    if (text.find(marks->open) != std::string::npos) passages[st.integer(0)] = highlighted(text, *marks);
  }
  for (auto& row : rows) {
    if (auto it = passages.find(row.id); it != passages.end()) row.snippet = std::move(it->second);
  }
}

// The rows of `ids` in that order; ids without a page are skipped.
std::vector<ResultRow> load_results(store::Connection& conn, const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  std::map<long long, ResultRow> by_id;
  auto st = conn.prepare(
      "SELECT p.id, p.url, p.title, p.body, p.note, p.summary, ifnull(h.state, '') FROM pages p "
      "LEFT JOIN link_health h ON h.page_id = p.id WHERE p.id IN (" +
      store::placeholders(ids.size()) + ")");
  st.bind_all(ids);
  while (st.step()) {
    const long long id = st.integer(0);
    by_id[id] = ResultRow{id, st.text(1), st.text(2), st.text(4), st.text(5), st.text(6), st.text(3), {}};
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

// Remote pages in ranking order, grouped by the subscription's name ("unknown" when it has
// none): groups in the order of their best row, rows in ranking order. Ids without a remote
// page (removed meanwhile) are skipped. As with the local query, a failure is the database's
// own and travels up.
std::vector<RemoteGroup> remote_groups(store::Connection& conn, const std::vector<long long>& ids) {
  if (ids.empty()) return {};
  auto st = conn.prepare(
      "SELECT rp.id, rp.url, rp.title, rp.note, s.name AS source_name FROM remote_pages rp "
      "JOIN subscriptions s ON rp.subscription_id = s.id WHERE rp.id IN (" +
      store::placeholders(ids.size()) + ")");
  st.bind_all(ids);
  std::map<long long, std::pair<std::string, RemoteRow>> by_id;  // source and row
  while (st.step()) {
    const std::string name = st.text(4);
    by_id[st.integer(0)] = {name.empty() ? "unknown" : name, RemoteRow{st.text(1), st.text(2), st.text(3)}};
  }
  std::vector<RemoteGroup> groups;
  for (const long long id : ids) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    const std::string& source = found->second.first;
    const RemoteRow& row = found->second.second;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const RemoteGroup& g) { return g.source == source; });
    if (it == groups.end()) it = groups.insert(groups.end(), RemoteGroup{source, {}});
    it->rows.push_back(row);
  }
  return groups;
}

std::vector<long long> ids_of(store::Statement st) {
  std::vector<long long> ids;
  while (st.step()) ids.push_back(st.integer(0));
  return ids;
}

// The full-text ranking of remote pages: at most REMOTE_LIMIT, best first by the remote table's
// default rank.
std::vector<long long> remote_bm25_ranking(store::Connection& conn, const std::string& match) {
  auto st = conn.prepare(
      "SELECT rp.id FROM remote_pages_fts rpf JOIN remote_pages rp ON rpf.rowid = rp.id "
      "JOIN subscriptions s ON rp.subscription_id = s.id WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT 50");
  st.bind_all(match);
  return ids_of(std::move(st));
}

// The remote ranking for a query that uses syntax. Remote pages carry no saved time, so a
// query with before: or after: finds none; tags and sites apply as for saved pages. With
// nothing to look for, the pages that pass the filters, the most recently synced first.
std::vector<long long> syntax_remote_ranking(store::Connection& conn, const SearchQuery& q) {
  // Nor are they checked: is: finds none of them.
  if (q.after || q.before || !q.health.empty()) return {};
  const SqlFilter f = remote_filter(q);
  const std::string match = fts_match(q);
  if (!match.empty()) {
    return ids_of(prepared(conn,
                           "SELECT rp.id FROM remote_pages_fts rpf JOIN remote_pages rp ON rpf.rowid = rp.id "
                           "JOIN subscriptions s ON rp.subscription_id = s.id WHERE remote_pages_fts MATCH ?" +
                               f.sql + " ORDER BY rank LIMIT 50",
                           match, f));
  }
  const std::string excluded = fts_excluded(q);
  return ids_of(prepared(
      conn,
      "SELECT rp.id FROM remote_pages rp JOIN subscriptions s ON rp.subscription_id = s.id WHERE 1" + f.sql +
          (excluded.empty() ? ""
                            : " AND rp.id NOT IN (SELECT rowid FROM remote_pages_fts WHERE remote_pages_fts MATCH ?)") +
          " ORDER BY rp.id DESC LIMIT 50",
      "", f, excluded));
}

// The remote pages of `ids` that pass the query's filters and hold none of its excluded words,
// in the order of `ids`.
std::vector<long long> remote_filtered(store::Connection& conn, const SearchQuery& q, const std::vector<long long>& ids) {
  // Friends' pages carry no saved time and are never checked: before:, after: and is: find none.
  if (ids.empty() || q.after || q.before || !q.health.empty()) return {};
  const SqlFilter f = remote_filter(q);
  const std::string excluded = fts_excluded(q);
  auto st = conn.prepare("SELECT rp.id FROM remote_pages rp WHERE rp.id IN (" + store::placeholders(ids.size()) + ")" +
                         f.sql +
                         (excluded.empty() ? ""
                                           : " AND rp.id NOT IN (SELECT rowid FROM remote_pages_fts WHERE "
                                             "remote_pages_fts MATCH ?)"));
  return passing(std::move(st), ids, f, excluded);
}

// Friends' pages found by meaning beside those found by their words: reciprocal rank fusion of
// the remote full-text ranking with the remote pages nearest the query, from the remote
// candidate pool (which never competes with the user's own pages), at most REMOTE_LIMIT. With
// semantic search off, or when it fails (no model yet), the full-text ranking stands. `syntax`:
// the parsed query whose filters the pages found by meaning must pass too.
std::vector<long long> remote_ranking(store::Connection& conn, const std::string& looked_for,
                                      std::vector<long long> bm25_ids, const SearchQuery* syntax) {
  if (looked_for.empty() || store::get_setting("semantic_search", "0") != "1") return bm25_ids;
  std::vector<long long> semantic_ids;
  try {
    for (const auto& hit : semantic::remote_semantic_search(looked_for, REMOTE_LIMIT, &conn))
      semantic_ids.push_back(hit.remote_page_id);
  } catch (const std::exception&) {
    return bm25_ids;  // the model is not ready, or this build has none
  }
  if (syntax) semantic_ids = remote_filtered(conn, *syntax, semantic_ids);
  if (semantic_ids.empty()) return bm25_ids;
  // Pages in the order first met (full-text first), by fused score.
  std::vector<std::pair<long long, double>> scored;
  std::map<long long, std::size_t> position;
  const auto add = [&](const std::vector<long long>& ranked) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const auto [where, fresh] = position.try_emplace(ranked[i], scored.size());
      const double term = 1.0 / (semantic::RRF_K + static_cast<double>(i + 1));
      if (fresh) scored.emplace_back(ranked[i], term);
      else scored[where->second].second += term;
    }
  };
  add(bm25_ids);
  add(semantic_ids);
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<long long> ids;
  for (std::size_t i = 0; i < std::min<std::size_t>(scored.size(), REMOTE_LIMIT); ++i) ids.push_back(scored[i].first);
  return ids;
}

// Links from saved pages for a query that uses syntax: the label holds a word or phrase looked
// for and none excluded, the link's host passes site: and -site:. Links carry neither tags
// nor a saved time, so a query with tag:, before: or after: shows none, and so does one with
// nothing to look for.
std::vector<TrustedLink> syntax_trusted_links(store::Connection& conn, const SearchQuery& q,
                                              const std::set<std::string>& shown_urls) {
  const std::string words = positive_text(q);
  if (words.empty() || !q.tags.empty() || !q.excluded_tags.empty() || q.after || q.before || !q.health.empty())
    return {};
  auto links = _find_trusted_links(conn, words, shown_urls);
  std::vector<std::string> excluded;
  for (const auto& term : q.excluded) excluded.push_back(util::unicode_lower(term.text));
  std::erase_if(links, [&](const TrustedLink& link) {
    const std::string label = util::unicode_lower(link.label);
    for (const auto& word : excluded) {
      if (label.find(word) != std::string::npos) return true;
    }
    std::string host;
    try {
      host = fetch::_parse_url(link.url).host;
    } catch (const fetch::TargetCheckError&) {
    }
    const auto within = [&](const std::string& site) { return host_within_site(host, site); };
    if (!q.sites.empty() && std::none_of(q.sites.begin(), q.sites.end(), within)) return true;
    return std::any_of(q.excluded_sites.begin(), q.excluded_sites.end(), within);
  });
  return links;
}

// ---- Page markup -----------------------------------------------------------------------------

constexpr std::string_view WELCOME =
    R"(<section style="margin-top:1.5rem;max-width:40em"><p>Your index is empty.</p>)"
    R"(<p>bracken is a personal search engine for pages you save. The index stays on your machine; so does every search.</p>)"
    R"(<p>From here: <a href="/add">add a page</a>, <a href="/style">get the bookmarklet</a>, or <a href="/subscriptions">subscribe to another instance</a>.</p></section>)";

// Keys on the search page while no text field has focus: "/" goes to the search box, j and k
// move between the results (the title links, outlined while focused) and Enter follows the
// focused one, as a focused link does. Inline: the page's policy allows inline script.
constexpr std::string_view KEYBOARD =
    "<style>.result:focus-within{outline:2px solid #36c;outline-offset:3px}</style>"
    "<script>(function(){"
    "function typing(t){return t&&(t.isContentEditable||/^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));}"
    "document.addEventListener('keydown',function(e){"
    "if(e.defaultPrevented||e.ctrlKey||e.metaKey||e.altKey||typing(e.target))return;"
    "if(e.key==='/'){var box=document.querySelector('input[name=q]');"
    "if(box){e.preventDefault();box.focus();box.select();}return;}"
    "if(e.key!=='j'&&e.key!=='k')return;"
    "var links=[].slice.call(document.querySelectorAll('div.result > a[href]'));"
    "if(!links.length)return;"
    "var at=links.indexOf(document.activeElement);"
    "at=e.key==='j'?Math.min(at+1,links.length-1):Math.max(at-1,0);"
    "e.preventDefault();links[at].focus();links[at].scrollIntoView({block:'nearest'});"
    "});})();</script>";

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
  if (is_http_url(row.url)) {
    html += fmt::format(R"(<a href="{}" rel="noreferrer noopener">{}</a>)", esc(row.url), esc(row.title));
  } else {
    html += esc(row.title);
  }
  html += fmt::format("<br><small>{}</small>", esc(row.url));
  if (!row.summary.empty()) html += "<br>" + esc(row.summary);
  if (!row.note.empty()) html += fmt::format(R"(<div class="note"><em>{}</em></div>)", esc(row.note));
  html += tags_part(tags);
  html += "</div>";
  // The matching passage of the body follows the entry, which stays as it always was.
  if (!row.snippet.empty()) html += fmt::format(R"(<div class="snippet">{}</div>)", row.snippet);
  // The text kept here, readable whatever became of the site, and what the last check found.
  html += fmt::format(R"(<div class="kept"><a href="/read/{}">kept copy</a>{}</div>)", row.id, health_badge(row.health));
  return html;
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
    std::string cleaned = fetch::clean_shown_url(url);
    const bool link = is_http_url(cleaned);
    return {std::move(cleaned), link};
  } catch (const fetch::TargetCheckError&) {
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

// Throws store::Error when the database fails.
Found find(const std::string& q, long long page) {
  Found found;
  auto conn = store::get_db();
  // One read transaction for every statement of the page: one snapshot (the count, the ranking
  // and the rows agree), and one look at the write-ahead log per request rather than one per
  // statement, each of which drops the connection's page cache when a background job has
  // committed since. Giving the connection back ends it.
  conn->exec("BEGIN");
  found.count = conn->query_one<std::int64_t>("SELECT count(*) FROM pages").value_or(0);
  if (q.empty()) return found;

  // A query without syntax is searched exactly as the plain search always did.
  const SearchQuery parsed = parse_query(q);
  const bool syntax = parsed.uses_syntax;
  const std::string match = syntax ? fts_match(parsed) : _sanitize_fts_query(q);
  std::vector<long long> ids;
  if (!syntax) {
    ids = ranking(*conn, q, bm25_ranking(*conn, match));
  } else {
    auto bm25_ids = syntax_ranking(*conn, parsed);
    const std::string looked_for = positive_text(parsed);
    ids = looked_for.empty() ? bm25_ids : ranking(*conn, looked_for, bm25_ids);
    if (ids != bm25_ids) ids = filtered(*conn, parsed, ids);
  }
  found.total = static_cast<long long>(ids.size());

  // Pages of PER_PAGE; a page number past the last shows nothing (and never overflows).
  std::vector<long long> page_ids;
  const long long pages = (found.total + PER_PAGE - 1) / PER_PAGE;
  if (page - 1 < pages) {
    const auto first = ids.begin() + (page - 1) * PER_PAGE;
    page_ids.assign(first, first + std::min<long long>(PER_PAGE, ids.end() - first));
  }
  found.results = load_results(*conn, page_ids);
  load_snippets(*conn, match, found.results);

  std::set<std::string> shown_urls;
  for (const auto& row : found.results) {
    found.result_tags.push_back(store::_get_page_tags(row.id, &*conn));
    shown_urls.insert(row.url);
  }
  found.trusted = syntax ? syntax_trusted_links(*conn, parsed, shown_urls) : _find_trusted_links(*conn, q, shown_urls);
  const auto remote_ids = syntax ? remote_ranking(*conn, positive_text(parsed), syntax_remote_ranking(*conn, parsed), &parsed)
                                 : remote_ranking(*conn, q, remote_bm25_ranking(*conn, match), nullptr);
  found.remote = remote_groups(*conn, remote_ids);
  return found;
}

}  // namespace

std::string _sanitize_fts_query(std::string_view query) {
  const auto words = util::unicode_split(query);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto word = _clean_word(words[i]);
    if (!word) continue;
    if (!out.empty()) out += ' ';
    // Every word is a quoted phrase, which FTS5 reads whatever characters it holds ("node.js",
    // "3.11", "a/b"); only the last word typed is also a prefix: the one the user may not have
    // finished.
    out += '"' + *word + '"';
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
  } catch (const store::Error& e) {
    // The store could not answer (a locked or damaged file): say so where the results would
    // be, rather than let it pass for an empty index.
    return _respond(html + fmt::format("<p>Error: {}</p>", esc(e.what())));
  }

  html += fmt::format(R"(<p class="meta">{} pages indexed · <a href="/add">+ add url</a></p>)", found.count);
  if (q.empty()) {
    if (found.count == 0) html += WELCOME;
    return _respond(html + std::string(KEYBOARD));
  }

  if (found.results.empty()) html += "<p>No results in your index.</p>";
  for (std::size_t i = 0; i < found.results.size(); ++i) html += result_entry(found.results[i], found.result_tags[i]);
  html += _page_nav(page, found.total, esc("/?q=" + link_safe(q)));
  html += trusted_section(found.trusted);
  for (const auto& group : found.remote) html += remote_section(group);
  return _respond(html + std::string(KEYBOARD));
}

}  // namespace bracken::web
