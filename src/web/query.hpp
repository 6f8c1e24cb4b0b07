// The search box's query syntax: "exact phrase", -word, OR between words, tag:name,
// site:host, before:/after: dates, is:dead/is:moved/is:changed (what the link checker found). parse_query turns what was typed into a structured query;
// fts_match renders its text part as an FTS5 MATCH expression made only of quoted phrases, and
// the filters reach SQL as bound parameters (see search.cpp). Nothing here ever fails: a piece
// that does not parse (an unbalanced quote, a lone "-", "OR" at either end, "tag:" without a
// name, a date that does not exist) is read as plain words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::web {

// One piece of text to look for: a plain word (cleaned as the plain search cleans it) or the
// inside of a quoted phrase (kept as typed, NUL removed). Only the last word typed is a prefix.
struct QueryTerm {
  std::string text;
  bool prefix = false;
  bool operator==(const QueryTerm&) const = default;
};

struct SearchQuery {
  // Every group must match; a group of several terms matches when any one of them does (OR).
  std::vector<std::vector<QueryTerm>> groups;
  std::vector<QueryTerm> excluded;         // -word, -"phrase"
  std::vector<std::string> tags;           // tag:name, lower-cased; all must be on the page
  std::vector<std::string> excluded_tags;  // -tag:name
  std::vector<std::string> sites;          // site:host, lower-cased, without "www."; any one
  std::vector<std::string> excluded_sites;  // -site:host
  // Saved time bounds as "YYYY-MM-DD": after: is the first day included, before: the first
  // day excluded, so after:2024-01-01 before:2024-02-01 is January 2024. The last one typed wins.
  std::optional<std::string> after, before;
  // is:dead (gone or unreachable), is:moved, is:changed, as written; all must hold. -is:...
  // leaves them out.
  std::vector<std::string> health;
  std::vector<std::string> excluded_health;
  // False when nothing typed was read as syntax: then the query is searched exactly as a plain
  // query (_sanitize_fts_query over the whole text).
  bool uses_syntax = false;

  bool has_filters() const {
    return !tags.empty() || !excluded_tags.empty() || !sites.empty() || !excluded_sites.empty() || after || before ||
           !health.empty() || !excluded_health.empty();
  }
  bool operator==(const SearchQuery&) const = default;
};

SearchQuery parse_query(std::string_view query);

// One word of a plain query as it is searched: the characters FTS5 would read as syntax (and
// NUL) removed, then stripped; none when nothing is left or it is a stopword or an operator.
std::optional<std::string> _clean_word(std::string_view raw);

// The MATCH expression for the terms a page must hold, with the excluded ones after NOT:
//   "solar" AND ("wind" OR "water") NOT ("coal")
// Empty when the query has no group (only exclusions and filters, or nothing). Every term is
// a quoted phrase with its quotes doubled, so the expression is never an FTS5 syntax error.
std::string fts_match(const SearchQuery& query);

// The excluded terms alone as one expression ("a" OR "b"), empty when there are none.
std::string fts_excluded(const SearchQuery& query);

// The words and phrases looked for, joined by blanks: what the link-label scan and the
// semantic ranking read in place of the raw query when syntax is used.
std::string positive_text(const SearchQuery& query);

// True when `host` is `site` or one of its subdomains (both lower-case).
bool host_within_site(std::string_view host, std::string_view site);

}  // namespace bracken::web
