// The search page on a large index: 100,000 pages of real text (Debian's English manual pages,
// read roughly from their troff) with 20 links each, 2 million links labelled with words of the
// page they sit on. Printed next to the bare work they wrap, measured in the same run:
//   whole page (HTTP round trip to the real program)  vs. the bare FTS5 query of the page (same
//                                                        SQL, same connection settings, same file)
//   the trusted-site link scan alone, with the label index and reading every link
// The corpus is built once and kept under the directory given on the command line.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/store.hpp"
#include "handlers/search.hpp"
#include "handlers/trusted_links.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 100'000;
constexpr int LINKS_PER_PAGE = 20;
constexpr std::size_t CHUNK = 1100;     // characters of text per page at most
constexpr std::size_t MIN_TEXT = 200;   // shorter sections make no page
constexpr std::string_view CORPUS_VERSION = "search-corpus 1";
constexpr int RUNS = 20;

// One-, two- and three-word queries, and one that matches nothing anywhere.
const std::vector<std::string> QUERIES = {
    "socket", "compression", "locale", "permissions", "timezone",
    "shared memory", "file descriptor", "regular expression", "network interface", "signal handler",
    "print the version", "copy files recursively", "change file ownership", "set environment variable",
    "zeppelin quagmire"};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// ---- Reading manual pages ------------------------------------------------------------------

std::string read_gz(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// Skips the argument of an escape whose letter is at line[i]: "x", "(xx" or "[...]".
void skip_name(std::string_view line, std::size_t& i) {
  if (i + 1 >= line.size()) return;
  if (line[i + 1] == '(') i += 3;
  else if (line[i + 1] == '[') i = std::min(line.find(']', i), line.size());
  else i += 1;
}

// The text of one troff line, escapes removed or replaced by what they print, roughly.
std::string detroff(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) break;
    switch (const char e = line[i]) {
      case 'f': case 'F': case '*': case 'n': case 'g': case 'k': case 'm': case 'M': case 'Y':
        skip_name(line, i);
        break;
      case '(':
        i += 2;
        out += ' ';
        break;
      case '[':
        i = std::min(line.find(']', i), line.size());
        out += ' ';
        break;
      case 's':
        while (i + 1 < line.size() &&
               (line[i + 1] == '+' || line[i + 1] == '-' || std::isdigit(static_cast<unsigned char>(line[i + 1]))))
          ++i;
        break;
      case 'h': case 'v': case 'w': case 'o': case 'X': case 'Z': case 'b': case 'D': case 'l': case 'L':
      case 'x': case 'N': case 'R': case 'S': case 'A': case 'B': case 'C': case 'V': {
        if (i + 1 < line.size()) {
          const char delim = line[i + 1];
          i = std::min(line.find(delim, i + 2), line.size());
        }
        break;
      }
      case '"':
        i = line.size();
        break;
      case 'e': out += '\\'; break;
      case ' ': case '~': case '0': case 't': out += ' '; break;
      case '&': case '%': case '|': case '^': case 'c': case ':': case '/': case ',': case 'd': case 'u': case 'p':
        break;
      default:
        out += e;
    }
  }
  return out;
}

// Macros whose arguments are printed text.
bool text_macro(std::string_view name) {
  static const std::set<std::string_view> names = {
      "SS", "Ss", "B", "I", "BR", "IR", "RB", "RI", "BI", "IB", "SM", "SB", "IP", "Nm", "Nd", "Ar", "Fl", "Pa",
      "Xr", "It", "Em", "Sy", "Dq", "Ql", "Op", "Cm", "Va", "Fn", "Fa", "Ft", "Dv", "Er", "Ev", "Li", "Dl", "D1",
      "Tn", "Qq", "Sq", "Pq", "Aq", "Bq", "Ic", "Ad", "Lk", "Mt", "UR", "MT"};
  return names.contains(name);
}

struct Section {
  std::string heading, text;
};

std::vector<Section> sections_of(const std::string& troff) {
  std::vector<Section> out(1);
  std::size_t start = 0;
  while (start < troff.size()) {
    std::size_t end = troff.find('\n', start);
    if (end == std::string::npos) end = troff.size();
    std::string_view line(troff.data() + start, end - start);
    start = end + 1;
    if (line.starts_with(".\\\"") || line.starts_with("'\\\"") || line.starts_with("\\\"")) continue;
    std::string text;
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      line.remove_prefix(1);
      while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
      const std::size_t blank = std::min(line.find_first_of(" \t"), line.size());
      const std::string_view name = line.substr(0, blank);
      std::string args = detroff(line.substr(blank));
      std::erase(args, '"');
      if (name == "SH" || name == "Sh") {
        out.push_back({args, ""});
        continue;
      }
      if (!text_macro(name)) continue;
      text = args;
    } else {
      text = detroff(line);
    }
    std::string& into = out.back().text;
    for (const char ch : text) {
      const bool space = ch == ' ' || ch == '\t' || ch == '\r';
      if (space) {
        if (!into.empty() && into.back() != ' ') into += ' ';
      } else {
        into += ch;
      }
    }
    if (!into.empty() && into.back() != ' ') into += ' ';
  }
  return out;
}

std::string slug(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) out += static_cast<char>(std::tolower(u));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "x" : out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string_view w = text.substr(i, j - i);
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
    if (!w.empty()) words.emplace_back(w);
    i = j;
  }
  return words;
}

// ---- Building the corpus -------------------------------------------------------------------

void build_corpus(const fs::path& home) {
  const auto started = Clock::now();
  std::vector<fs::path> files;
  for (int s = 1; s <= 9; ++s) {
    const fs::path dir = fs::path("/usr/share/man") / ("man" + std::to_string(s));
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".gz") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());

  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  bracken::db::init_db();
  bracken::db::Connection db(bracken::db::DATABASE());
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=OFF");
  db.exec("PRAGMA cache_size=-262144");

  std::mt19937 rng(20240501);
  auto page_st = db.prepare("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)");
  auto link_st = db.prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  db.exec("BEGIN");
  long long pages = 0;
  long long file_no = 0;
  for (const auto& file : files) {
    ++file_no;
    const std::string troff = read_gz(file);
    if (troff.empty() || troff.starts_with(".so ")) continue;  // a pointer to another page
    std::string stem = file.filename().string();
    stem.resize(stem.size() - 3);                              // ".gz"
    const auto dot = stem.rfind('.');
    const std::string name = stem.substr(0, dot), sec = dot == std::string::npos ? "" : stem.substr(dot + 1);
    const auto sections = sections_of(troff);
    for (std::size_t s = 0; s < sections.size() && pages < PAGES; ++s) {
      const std::string& text = sections[s].text;
      if (text.size() < MIN_TEXT) continue;
      for (std::size_t part = 0, at = 0; at < text.size() && pages < PAGES; ++part) {
        std::size_t end = std::min(at + CHUNK, text.size());
        if (end < text.size()) {
          const auto blank = text.rfind(' ', end);
          if (blank != std::string::npos && blank > at) end = blank;
        }
        const std::string body = text.substr(at, end - at);
        at = end + 1;
        if (body.size() < MIN_TEXT / 2) continue;
        std::string title = name + "(" + sec + ") " + sections[s].heading;
        if (part) title += " (" + std::to_string(part + 1) + ")";
        const std::string url = "https://man.example/" + std::to_string(file_no) + "/" + slug(name) + "." +
                                slug(sec) + "/" + std::to_string(s) + "-" + slug(sections[s].heading) + "/" +
                                std::to_string(part + 1);
        page_st.reset();
        page_st.bind_all(url, title, body);
        page_st.run();
        const long long id = db.last_insert_rowid();
        ++pages;

        const auto words = words_of(body);
        for (int l = 0; l < LINKS_PER_PAGE && !words.empty(); ++l) {
          const std::size_t n = 2 + rng() % 3;
          const std::size_t first = rng() % words.size();
          std::string label;
          for (std::size_t k = first; k < std::min(first + n, words.size()); ++k) {
            if (!label.empty()) label += ' ';
            label += words[k];
          }
          const std::string link = "https://site" + std::to_string(rng() % 3000) + ".example/" + slug(label) + "/" +
                                   std::to_string(id) + "-" + std::to_string(l);
          link_st.reset();
          link_st.bind_all(id, link, label);
          link_st.run();
        }
        if (pages % 10'000 == 0) {
          db.exec("COMMIT");
          db.exec("BEGIN");
          std::printf("  %lld pages (%.0f s)\n", pages, ms_since(started) / 1000);
          std::fflush(stdout);
        }
      }
    }
    if (pages >= PAGES) break;
  }
  db.exec("COMMIT");
  if (pages < PAGES) throw std::runtime_error("the manual pages gave only " + std::to_string(pages) + " pages");
  db.exec("INSERT INTO pages_fts(pages_fts) VALUES ('optimize')");
  db.exec("INSERT INTO links_fts(links_fts) VALUES ('optimize')");
  db.exec("PRAGMA journal_mode=WAL");
  std::printf("  built in %.0f s\n", ms_since(started) / 1000);
}

// ---- Measuring -----------------------------------------------------------------------------

struct Stats {
  std::vector<double> all;
  double p50() const { return percentile(all, 0.5); }
  double p95() const { return percentile(all, 0.95); }
};

// The page's local full-text query as the handler runs it.
void bare_query(bracken::db::Connection& db, const std::string& match) {
  auto st = db.prepare(
      "SELECT p.id, p.url, p.title, p.body, p.note FROM pages_fts f JOIN pages p ON f.rowid = p.id "
      "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100");
  st.bind(1, match);
  while (st.step()) (void)st.integer(0);
}

std::size_t scan(bracken::db::Connection& db, const std::string& query) {
  return bracken::handlers::_find_trusted_links(db, query, {}).size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);  // the program runs in its HOME: no relative paths
  const fs::path home = dir / "home";
  const fs::path marker = dir / "version";
  std::string version;
  if (std::ifstream in(marker); in) std::getline(in, version);
  if (version != CORPUS_VERSION || !fs::exists(home / ".bracken" / "index.db")) {
    std::printf("building the corpus in %s\n", home.c_str());
    fs::remove(marker);
    build_corpus(dir / "building");
    fs::remove_all(home);
    fs::rename(dir / "building", home);
    std::ofstream(marker) << CORPUS_VERSION << "\n";
  }

  bracken::db::Connection db(home / ".bracken" / "index.db");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA foreign_keys = ON");
  const auto pages = db.query_one<long long>("SELECT count(*) FROM pages").value_or(0);
  const auto links = db.query_one<long long>("SELECT count(*) FROM links").value_or(0);

  // Bare query and the scan alone, in this process.
  Stats bare, scan_indexed, scan_plain;
  for (const auto& q : QUERIES) {
    const std::string match = bracken::handlers::_sanitize_fts_query(q);
    bare_query(db, match);
    scan(db, q);
    for (int i = 0; i < RUNS; ++i) {
      auto t = Clock::now();
      bare_query(db, match);
      bare.all.push_back(ms_since(t));
      t = Clock::now();
      scan(db, q);
      scan_indexed.all.push_back(ms_since(t));
    }
  }
  {
    // Every link read in stored order: the same scan with the label index out of sight.
    bracken::db::Transaction hidden(db);
    db.exec("ALTER TABLE links_fts RENAME TO links_fts_hidden");
    for (const auto& q : QUERIES) {
      scan(db, q);
      for (int i = 0; i < 3; ++i) {
        const auto t = Clock::now();
        scan(db, q);
        scan_plain.all.push_back(ms_since(t));
      }
    }
  }  // rolled back

  // The whole page through the real program.
  Stats page;
  std::vector<Stats> page_by_words(3), bare_by_words(3);
  {
    auto server = bracken::testing::Program::start_server({}, home);
    const std::string indexed = std::to_string(pages) + " pages indexed";
    for (std::size_t qi = 0; qi < QUERIES.size(); ++qi) {
      const std::string target = "/?q=" + bracken::testing::url_encode(QUERIES[qi]);
      bracken::testing::http_get(server->port(), target);
      const std::size_t words = std::count(QUERIES[qi].begin(), QUERIES[qi].end(), ' ');
      for (int i = 0; i < RUNS; ++i) {
        const auto t = Clock::now();
        const auto reply = bracken::testing::http_get(server->port(), target);
        const double ms = ms_since(t);
        if (reply.status != 200) throw std::runtime_error("search answered " + reply.status_line);
        if (reply.body.find(indexed) == std::string::npos) throw std::runtime_error("the program sees another index");
        page.all.push_back(ms);
        page_by_words[std::min<std::size_t>(words, 2)].all.push_back(ms);
        bare_by_words[std::min<std::size_t>(words, 2)].all.push_back(bare.all[qi * RUNS + static_cast<std::size_t>(i)]);
      }
    }
  }

  std::printf("search over %lld pages and %lld links, %zu queries x %d runs\n", pages, links, QUERIES.size(), RUNS);
  std::printf("  bare FTS5 query:     p50 %7.2f ms  p95 %7.2f ms\n", bare.p50(), bare.p95());
  std::printf("  whole page (HTTP):   p50 %7.2f ms  p95 %7.2f ms  ratio to bare: p50 %.2f, p95 %.2f\n", page.p50(),
              page.p95(), page.p50() / bare.p50(), page.p95() / bare.p95());
  for (std::size_t w = 0; w < 3; ++w) {
    std::printf("    %zu-word queries:   p50 %7.2f ms (bare %.2f ms, ratio %.2f)\n", w + 1, page_by_words[w].p50(),
                bare_by_words[w].p50(), page_by_words[w].p50() / bare_by_words[w].p50());
  }
  const double limit = 1.5 * bare.p50() + 2.0;
  std::printf("  goal: page p50 within 1.5 x bare + 2 ms = %.2f ms: %s\n", limit,
              page.p50() <= limit ? "met" : "MISSED");
  std::printf("  link scan, label index: p50 %7.2f ms  p95 %7.2f ms  (goal p95 under 10 ms: %s)\n", scan_indexed.p50(),
              scan_indexed.p95(), scan_indexed.p95() < 10.0 ? "met" : "MISSED");
  std::printf("  link scan, every link:  p50 %7.2f ms  p95 %7.2f ms  (ratio of p95 to the indexed scan %.1f)\n",
              scan_plain.p50(), scan_plain.p95(), scan_plain.p95() / scan_indexed.p95());
  return 0;
}
