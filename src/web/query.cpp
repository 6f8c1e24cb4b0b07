#include "web/query.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace bracken::web {

namespace {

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD" naming a day that exists (years 0001 to 9999).
bool valid_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(d[i])) return false;
  }
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A host name as site: takes it: any URL around it, a port, a trailing dot and a leading
// "www." dropped (saved URLs keep "www." only where it is needed, so site:www.x.org means
// x.org). Letters, digits, "-", "_", "." and non-ASCII only; empty when it is none.
std::string site_host(std::string_view value) {
  std::string host = util::unicode_lower(value);
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (const auto end = host.find_first_of("/?#"); end != std::string::npos) host.resize(end);
  if (const auto port = host.rfind(':'); port != std::string::npos) {
    bool digits = true;
    for (std::size_t i = port + 1; i < host.size(); ++i) digits = digits && is_digit(host[i]);
    if (!digits) return "";
    host.resize(port);
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty() || host.front() == '.' || host.find("..") != std::string::npos) return "";
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.';
    if (!ok) return "";
  }
  return host;
}

// A tag name as the tag functions store it: trimmed and lower-cased; empty when it cannot be
// one (nothing left, or a comma, which separates tags).
std::string tag_name(std::string_view value) {
  std::string name = util::unicode_lower(util::unicode_strip(value));
  if (name.find(',') != std::string::npos) return "";
  return name;
}

// What one piece of the query is.
enum class Kind { Plain, Phrase, Or, Tag, Site, Before, After, Is };

// The values is: takes, lower-cased; anything else leaves the word a plain one.
std::string health_word(std::string_view value) {
  std::string word = util::ascii_lower(value);
  return word == "dead" || word == "moved" || word == "changed" ? word : "";
}

struct Piece {
  Kind kind = Kind::Plain;
  bool negated = false;
  std::string text;  // the raw word (Plain), the phrase's inside, or the filter's value
};

// Splits the query into pieces at white space, keeping a quoted phrase (or a quoted tag name)
// whole. Anything that does not make a well-formed piece of syntax becomes a Plain piece
// holding the raw word, which the plain search then cleans.
class Splitter {
 public:
  explicit Splitter(std::string_view query) : chars_(util::decode_utf8(query)) {}

  std::vector<Piece> pieces() {
    std::vector<Piece> out;
    while (true) {
      while (at_ < chars_.size() && white(at_)) ++at_;
      if (at_ >= chars_.size()) break;
      out.push_back(next());
    }
    return out;
  }

 private:
  bool white(std::size_t i) const { return chars_[i].cp >= 0 && util::is_unicode_white(static_cast<char32_t>(chars_[i].cp)); }
  bool is(std::size_t i, char c) const { return i < chars_.size() && chars_[i].cp == c; }

  std::string text(std::size_t from, std::size_t to) const {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += chars_[i].raw;
    return out;
  }
  // The end of the word that starts at `from`: the next white space or the end.
  std::size_t word_end(std::size_t from) const {
    while (from < chars_.size() && !white(from)) ++from;
    return from;
  }
  // The closing quote of a phrase whose opening quote is at `open`, or none.
  std::optional<std::size_t> closing_quote(std::size_t open) const {
    for (std::size_t i = open + 1; i < chars_.size(); ++i) {
      if (is(i, '"')) return i;
    }
    return std::nullopt;
  }

  Piece plain_word(std::size_t from) {
    at_ = word_end(from);
    return {Kind::Plain, false, text(from, at_)};
  }

  // "-word": the word after the "-", to be left out; "--word" is an ordinary word.
  Piece excluded_word(std::size_t start, std::size_t from) {
    if (is(from, '-')) return plain_word(start);
    at_ = word_end(from);
    return {Kind::Plain, true, text(from, at_)};
  }

  Piece next() {
    const std::size_t start = at_;
    std::size_t i = start;
    const bool negated = is(i, '-') && i + 1 < chars_.size() && !white(i + 1);
    if (negated) ++i;
    if (is(i, '"')) {
      const auto close = closing_quote(i);
      if (!close) return plain_word(start);  // unbalanced: the quote is an ordinary character
      at_ = *close + 1;
      return {Kind::Phrase, negated, text(i + 1, *close)};
    }
    const std::size_t end = word_end(i);
    const std::string word = text(i, end);
    if (!negated && word == "OR") {
      at_ = end;
      return {Kind::Or, false, ""};
    }
    const auto colon = word.find(':');
    if (colon == std::string::npos) return negated ? excluded_word(start, i) : plain_word(start);
    const std::string key = util::ascii_lower(word.substr(0, colon));
    Kind kind;
    if (key == "tag") kind = Kind::Tag;
    else if (key == "site") kind = Kind::Site;
    else if (key == "before" && !negated) kind = Kind::Before;
    else if (key == "after" && !negated) kind = Kind::After;
    else if (key == "is") kind = Kind::Is;
    else return negated ? excluded_word(start, i) : plain_word(start);

    // The value: the rest of the word, or a quoted tag name that may hold blanks.
    const std::size_t value_at = i + util::decode_utf8(word.substr(0, colon + 1)).size();
    std::string value;
    if (kind == Kind::Tag && is(value_at, '"')) {
      const auto close = closing_quote(value_at);
      if (!close) return plain_word(start);
      value = text(value_at + 1, *close);
      at_ = *close + 1;
    } else {
      value = text(value_at, end);
      at_ = end;
    }
    switch (kind) {
      case Kind::Tag: value = tag_name(value); break;
      case Kind::Site: value = site_host(value); break;
      case Kind::Is: value = health_word(value); break;
      default: if (!valid_date(value)) value.clear();
    }
    if (value.empty()) return plain_word(start);
    return {kind, negated, std::move(value)};
  }

  std::vector<util::Utf8Char> chars_;
  std::size_t at_ = 0;
};

std::string quoted(const QueryTerm& term) {
  std::string out = "\"";
  for (const char c : term.text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (term.prefix) out += '*';
  return out;
}

// A phrase worth searching: it holds something besides blanks and the characters the plain
// search removes (an empty phrase would match nothing and so empty every result).
bool worth_searching(std::string_view phrase) {
  for (const auto& c : util::decode_utf8(phrase)) {
    if (c.cp < 0 || c.cp >= 0x80) return true;
    const char a = static_cast<char>(c.cp);
    if (!util::is_blank(a) && REMOVED_CHARS.find(a) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> _clean_word(std::string_view raw) {
  std::string word;
  for (const char c : raw) {
    if (REMOVED_CHARS.find(c) == std::string_view::npos) word += c;
  }
  word = util::unicode_strip(word);
  if (word.empty() || listed(_STOPWORDS, util::ascii_lower(word)) || listed(OPERATORS, ascii_upper(word)))
    return std::nullopt;
  return word;
}

SearchQuery parse_query(std::string_view raw) {
  std::string text(raw);
  std::erase(text, '\0');
  const std::vector<Piece> pieces = Splitter(text).pieces();

  SearchQuery q;
  // The terms to look for, in order, each with whether an OR joins it to the one before.
  struct Positive {
    QueryTerm term;
    bool or_before;
  };
  std::vector<Positive> positives;
  // OR joins two terms looked for that stand right beside it; words that are dropped (stopwords)
  // do not count, so "a OR the b" is "a OR b". Anything else between them breaks the chain.
  bool after_positive = false, pending_or = false;
  const auto look_for = [&](QueryTerm term) {
    positives.push_back({std::move(term), pending_or});
    pending_or = false;
    after_positive = true;
  };
  const auto other = [&] { pending_or = after_positive = false; };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    switch (p.kind) {
      case Kind::Or:
        pending_or = after_positive;  // an OR with no term before it is dropped
        after_positive = false;
        break;
      case Kind::Plain: {
        auto word = _clean_word(p.text);
        if (!word) break;
        if (p.negated) {
          q.excluded.push_back({std::move(*word), false});
          other();
        } else {
          look_for({std::move(*word), i + 1 == pieces.size()});
        }
        break;
      }
      case Kind::Phrase:
        if (!worth_searching(p.text)) break;
        if (p.negated) {
          q.excluded.push_back({p.text, false});
          other();
        } else {
          look_for({p.text, false});
          q.uses_syntax = true;
        }
        break;
      case Kind::Tag: (p.negated ? q.excluded_tags : q.tags).push_back(p.text); other(); break;
      case Kind::Site: (p.negated ? q.excluded_sites : q.sites).push_back(p.text); other(); break;
      case Kind::Before: q.before = p.text; other(); break;
      case Kind::After: q.after = p.text; other(); break;
      case Kind::Is: {
        auto& list = p.negated ? q.excluded_health : q.health;
        if (std::find(list.begin(), list.end(), p.text) == list.end()) list.push_back(p.text);
        other();
        break;
      }
    }
  }
  for (auto& p : positives) {
    if (p.or_before) {
      q.uses_syntax = true;
      q.groups.back().push_back(std::move(p.term));
    } else {
      q.groups.push_back({std::move(p.term)});
    }
  }
  if (!q.excluded.empty() || q.has_filters()) q.uses_syntax = true;
  // Syntax that leaves nothing to look for and nothing to filter by is no syntax.
  if (q.groups.empty() && q.excluded.empty() && !q.has_filters()) q.uses_syntax = false;
  return q;
}

std::string fts_match(const SearchQuery& query) {
  std::string out;
  for (const auto& group : query.groups) {
    if (!out.empty()) out += " AND ";  // FTS5 joins a bracketed group to the next only so
    if (group.size() == 1) {
      out += quoted(group.front());
      continue;
    }
    out += '(';
    for (std::size_t i = 0; i < group.size(); ++i) out += (i ? " OR " : "") + quoted(group[i]);
    out += ')';
  }
  if (out.empty()) return out;
  if (const std::string excluded = fts_excluded(query); !excluded.empty()) out += " NOT " + excluded;
  return out;
}

std::string fts_excluded(const SearchQuery& query) {
  if (query.excluded.empty()) return "";
  std::string out = "(";
  for (std::size_t i = 0; i < query.excluded.size(); ++i) out += (i ? " OR " : "") + quoted(query.excluded[i]);
  return out + ")";
}

std::string positive_text(const SearchQuery& query) {
  std::string out;
  for (const auto& group : query.groups) {
    for (const auto& term : group) {
      if (!out.empty()) out += ' ';
      out += term.text;
    }
  }
  return out;
}

bool host_within_site(std::string_view host, std::string_view site) {
  if (site.empty()) return false;
  if (host == site) return true;
  return host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.';
}

}  // namespace bracken::web
