#include "web/trusted_links.hpp"

#include <sqlite3.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "util/unicode.hpp"

namespace bracken::web {
namespace {

// The trigram index over link labels that the store keeps in step with `links`
// (store::_create_link_index). Without it every query reads the links in stored order.
constexpr std::string_view INDEX_TABLE = "links_fts";

// Beyond these the index is not asked: the plain reading handles any number of words.
constexpr std::size_t MAX_INDEXED_WORDS = 32;
// Any subset of a word's trigrams still finds every label holding the word (the label is
// checked afterwards), so long words ask for this many, spread over the word.
constexpr std::size_t MAX_TRIGRAMS_PER_WORD = 8;

// ---- Words and labels ----------------------------------------------------------------------

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The label lower-cased into `out`, the way the query words were: ASCII by hand, the rest with
// full Unicode lower-casing.
void lower_into(std::string_view label, std::string& out) {
  if (!is_ascii(label)) {
    out = util::unicode_lower(label);
    return;
  }
  out.assign(label);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The query's lower-cased words, each once. A word that contains another is dropped when the
// list is short enough to compare: every label holding it holds the shorter word too.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  for (auto& w : util::unicode_split(util::unicode_lower(query))) {
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
  }
  if (words.size() > 64) return words;
  std::vector<std::string> kept;
  for (const auto& w : words) {
    const bool covered = std::any_of(words.begin(), words.end(), [&](const std::string& other) {
      return other.size() < w.size() && w.find(other) != std::string::npos;
    });
    if (!covered) kept.push_back(w);
  }
  return kept;
}

bool label_matches(std::string_view label_lower, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return label_lower.find(w) != std::string_view::npos; });
}

// ---- The trigram index ---------------------------------------------------------------------

// The code points of valid UTF-8 text with their byte offsets; nullopt when it is not valid.
struct CodePoint {
  std::int32_t cp;
  std::size_t begin, end;
};
std::optional<std::vector<CodePoint>> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) return std::nullopt;
    out.push_back({cp, i, i + static_cast<std::size_t>(n)});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Characters a word may hold for the index to answer for it. The index folds case with its own
// tables; for these blocks, every character whose lower-case form lands in them is folded by
// the index to what that form folds to, so a label lower-cased here holds the word exactly when
// the index finds the word's trigrams in it (checked over all of Unicode by the tests). Control
// characters are left out, and so is the combining dot above: dotted capital I lower-cases to
// "i" followed by it, which the index cannot see (see index_query for a final "i").
bool index_folds_alike(std::int32_t cp) {
  if (cp < 0x80) return cp > 0x20 && cp != 0x7F;
  // Greek and Cyrillic without the letters whose capitals came later than the index's tables.
  if (cp == 0x3F3) return false;
  return (cp >= 0xA1 && cp <= 0x24F) || (cp >= 0x370 && cp <= 0x3FF) || (cp >= 0x400 && cp <= 0x527);
}

std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// "t1" AND "t2" ... over an evenly spread choice of the word's trigrams.
std::string trigram_group(std::string_view word, const std::vector<CodePoint>& cps) {
  const std::size_t count = cps.size() - 2;
  const std::size_t take = std::min(count, MAX_TRIGRAMS_PER_WORD);
  std::string out = "(";
  for (std::size_t k = 0; k < take; ++k) {
    const std::size_t i = take == 1 ? 0 : k * (count - 1) / (take - 1);
    if (k) out += " AND ";
    out += fts_string(word.substr(cps[i].begin, cps[i + 2].end - cps[i].begin));
  }
  return out + ")";
}

// The MATCH expression that finds every label holding at least one of the words (and maybe
// more, which the caller checks), or nullopt when the index cannot answer for every word:
// words under three characters have no trigram, and other characters fold differently.
std::optional<std::string> index_query(const std::vector<std::string>& words) {
  if (words.empty() || words.size() > MAX_INDEXED_WORDS) return std::nullopt;
  std::string expr;
  for (const auto& word : words) {
    const auto cps = code_points(word);
    if (!cps || cps->size() < 3) return std::nullopt;
    if (!std::all_of(cps->begin(), cps->end(), [](const CodePoint& c) { return index_folds_alike(c.cp); }))
      return std::nullopt;
    if (!expr.empty()) expr += " OR ";
    expr += trigram_group(word, *cps);
    // A final "i" may be the first half of a lower-cased dotted capital I, which the index
    // keeps as it is: ask for that spelling too.
    if (word.back() == 'i') {
      std::string dotted = word.substr(0, word.size() - 1) + "\xC4\xB0";
      expr += " OR " + trigram_group(dotted, *code_points(dotted));
    }
  }
  return expr;
}

bool has_index(store::Connection& conn) {
  return conn.query_one<int>("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", INDEX_TABLE)
      .has_value();
}

// ---- The walk ------------------------------------------------------------------------------

// Walks candidate links in stored order and keeps the first TRUSTED_LINK_LIMIT that qualify.
class Collector {
 public:
  Collector(store::Connection& conn, std::vector<std::string> words, const std::set<std::string>& shown_urls)
      : conn_(conn), words_(std::move(words)), shown_(shown_urls) {}

  // Considers the current row of `st`: columns url, label, page_id. False once enough are taken.
  bool consider(const store::Statement& st) {
    sqlite3_stmt* h = st.handle();
    const auto* label = reinterpret_cast<const char*>(sqlite3_column_text(h, 1));
    const std::string_view label_text(label ? label : "", static_cast<std::size_t>(sqlite3_column_bytes(h, 1)));
    lower_into(label_text, lowered_);
    if (!label_matches(lowered_, words_)) return true;

    const auto* url = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
    std::string url_text(url ? url : "", static_cast<std::size_t>(sqlite3_column_bytes(h, 0)));
    if (shown_.contains(url_text) || taken_urls_.contains(url_text)) return true;

    // Links of a page that is gone are not links of a saved page.
    const auto title = conn_.query_one<std::string>("SELECT title FROM pages WHERE id = ?", st.integer(2));
    if (!title) return true;

    taken_urls_.insert(url_text);
    links_.push_back({std::move(url_text), std::string(label_text), *title});
    return links_.size() < TRUSTED_LINK_LIMIT;
  }

  std::vector<TrustedLink> take() { return std::move(links_); }

 private:
  store::Connection& conn_;
  std::vector<std::string> words_;
  const std::set<std::string>& shown_;
  std::set<std::string> taken_urls_;
  std::vector<TrustedLink> links_;
  std::string lowered_;
};

void walk(store::Statement st, Collector& collector) {
  while (st.step()) {
    if (!collector.consider(st)) break;
  }
}

}  // namespace

std::vector<TrustedLink> _find_trusted_links(store::Connection& conn, std::string_view query,
                                             const std::set<std::string>& shown_urls) {
  auto words = query_words(query);
  if (words.empty()) return {};
  const auto match = has_index(conn) ? index_query(words) : std::nullopt;
  Collector collector(conn, std::move(words), shown_urls);
  if (match) {
    auto st = conn.prepare(
        "SELECT l.url, l.label, l.page_id FROM links_fts f JOIN links l ON l.id = f.rowid "
        "WHERE links_fts MATCH ? ORDER BY f.rowid");
    st.bind(1, *match);
    walk(std::move(st), collector);
  } else {
    walk(conn.prepare("SELECT url, label, page_id FROM links ORDER BY id"), collector);
  }
  return collector.take();
}

}  // namespace bracken::web
