// The search page on a large index: 100,000 pages of real text (Debian's English manual pages,
// read roughly from their troff) with 20 links each, 2 million links labelled with words of the
// page they sit on (half of them on "www." hosts), and 10,000 pages synced from a subscription
// (on "www." hosts too). Printed next to the bare work they wrap, measured in the same run:
//   whole page (HTTP round trip to the real program)  vs. the bare FTS5 query of the page (same
//                                                        SQL, same connection settings, same file)
//   the program's CPU time per page (all threads)     vs. the CPU time of that bare query
//   the page with 50 idle connections held open       vs. the page with none
//   the page (in this process) with a resolver that
//   takes 200 ms per lookup                            vs. one that answers at once
//   the parts of the page, each timed alone            vs. the bare FTS5 query
//   the trusted-site link scan alone, with the label index and reading every link
//   each form of the query syntax (phrase, OR, -word, tag:, site:, dates, all of them, filters
//   alone), the whole handler in this process  vs. the same words as a plain query
//   similar pages of one page (library::similar_pages, by distinctive words)
//                                                      vs. the bare ranked FTS5 query of those words
// Pages carry a tag and a host per manual section and a saved time spread over six years, so
// that the filters of the syntax have something to choose from.
// The corpus is built once and kept under the directory given on the command line.
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch/resolver.hpp"
#include "library/similar.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "web/pages.hpp"
#include "web/search.hpp"
#include "web/trusted_links.hpp"
#include "read_gz.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "store/tags.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PAGES = 100'000;
constexpr int LINKS_PER_PAGE = 20;
constexpr std::size_t CHUNK = 1100;     // characters of text per page at most
constexpr std::size_t MIN_TEXT = 200;   // shorter sections make no page
constexpr int REMOTE_EVERY = 10;        // one synced remote page per this many pages
constexpr std::string_view CORPUS_VERSION = "search-corpus 3";
constexpr int RUNS = 20;
constexpr int IDLE_CONNECTIONS = 50;
// A page that takes longer than this with idle connections held is not waited for: the
// listener is serving the idle connections first.
constexpr auto IDLE_PATIENCE = std::chrono::seconds(3);
constexpr auto SLOW_LOOKUP = std::chrono::milliseconds(200);

// One-, two- and three-word queries, and one that matches nothing anywhere.
const std::vector<std::string> QUERIES = {
    "socket", "compression", "locale", "permissions", "timezone",
    "shared memory", "file descriptor", "regular expression", "network interface", "signal handler",
    "print the version", "copy files recursively", "change file ownership", "set environment variable",
    "zeppelin quagmire"};

// The query syntax: each form built from a two-word query, measured against those two words
// as a plain query. Section 3 (library functions) is a large share of the pages.
struct SyntaxForm {
  const char* name;
  std::string (*build)(const std::string& first, const std::string& second);
};
const SyntaxForm SYNTAX_FORMS[] = {
    {"\"exact phrase\"", [](const std::string& a, const std::string& b) { return "\"" + a + " " + b + "\""; }},
    {"a OR b", [](const std::string& a, const std::string& b) { return a + " OR " + b; }},
    {"a b -word", [](const std::string& a, const std::string& b) { return a + " " + b + " -option"; }},
    {"a b tag:", [](const std::string& a, const std::string& b) { return a + " " + b + " tag:sec3"; }},
    {"a b site:", [](const std::string& a, const std::string& b) { return a + " " + b + " site:s3.man.example"; }},
    {"a b after: before:",
     [](const std::string& a, const std::string& b) { return a + " " + b + " after:2022-01-01 before:2024-01-01"; }},
    {"all together",
     [](const std::string& a, const std::string& b) {
       return "\"" + a + " " + b + "\" OR " + b + " -option tag:sec3 site:man.example after:2021-01-01";
     }},
    {"filters alone", [](const std::string&, const std::string&) { return std::string("tag:sec3 after:2025-06-01"); }},
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the calling thread, in ms.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of process `pid`, all its threads, user and system, in ms (from /proc; ticks of
// 1/_SC_CLK_TCK s, so read it only around many requests).
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// ---- Reading manual pages ------------------------------------------------------------------

using bracken::bench::read_gz;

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
  bracken::store::init_db();
  bracken::store::Connection db(bracken::store::DATABASE());
  db.exec("PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=OFF");
  db.exec("PRAGMA cache_size=-262144");

  std::mt19937 rng(20240501);
  db.exec("INSERT INTO subscriptions (dest_hash, name) VALUES ('0123456789abcdef0123456789abcdef', 'Friend')");
  db.commit();
  const long long subscription = db.last_insert_rowid();
  auto page_st = db.prepare("INSERT INTO pages (url, title, body, last_modified) VALUES (?, ?, ?, ?)");
  auto tag_st = db.prepare("INSERT OR IGNORE INTO tags (name) VALUES (?)");
  auto page_tag_st = db.prepare("INSERT INTO page_tags (page_id, tag_id) SELECT ?, id FROM tags WHERE name = ?");
  auto link_st = db.prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  auto remote_st = db.prepare("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, ?)");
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
        // One host and one tag per section; a saved time somewhere in 2020 to 2025.
        const std::string url = "https://s" + slug(sec) + ".man.example/" + std::to_string(file_no) + "/" + slug(name) + "." +
                                slug(sec) + "/" + std::to_string(s) + "-" + slug(sections[s].heading) + "/" +
                                std::to_string(part + 1);
        char saved[32];
        std::snprintf(saved, sizeof saved, "%04d-%02d-%02dT%02d:%02d:%02d", 2020 + static_cast<int>(rng() % 6),
                      1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28),
                      static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
        page_st.reset();
        page_st.bind_all(url, title, body, std::string(saved));
        page_st.run();
        const long long id = db.last_insert_rowid();
        ++pages;
        const std::string tag = "sec" + slug(sec);
        tag_st.reset();
        tag_st.bind_all(tag);
        tag_st.run();
        page_tag_st.reset();
        page_tag_st.bind_all(id, tag);
        page_tag_st.run();

        const auto words = words_of(body);
        for (int l = 0; l < LINKS_PER_PAGE && !words.empty(); ++l) {
          const std::size_t n = 2 + rng() % 3;
          const std::size_t first = rng() % words.size();
          std::string label;
          for (std::size_t k = first; k < std::min(first + n, words.size()); ++k) {
            if (!label.empty()) label += ' ';
            label += words[k];
          }
          const std::string host = (rng() % 2 ? "www.site" : "site") + std::to_string(rng() % 3000) + ".example";
          const std::string link =
              "https://" + host + "/" + slug(label) + "/" + std::to_string(id) + "-" + std::to_string(l);
          link_st.reset();
          link_st.bind_all(id, link, label);
          link_st.run();
        }
        if (pages % REMOTE_EVERY == 0) {
          // A friend's copy of the page: its title, and a note from the first words of its text.
          std::string note;
          for (std::size_t k = 0; k < std::min<std::size_t>(12, words.size()); ++k) note += (k ? " " : "") + words[k];
          remote_st.reset();
          remote_st.bind_all(subscription,
                             "https://www.friend" + std::to_string(rng() % 500) + ".example/" + slug(title) + "/" +
                                 std::to_string(id),
                             title, note);
          remote_st.run();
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
  db.exec("INSERT INTO remote_pages_fts(remote_pages_fts) VALUES ('optimize')");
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
void bare_query(bracken::store::Connection& db, const std::string& match) {
  auto st = db.prepare(
      "SELECT p.id, p.url, p.title, p.body, p.note FROM pages_fts f JOIN pages p ON f.rowid = p.id "
      "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100");
  st.bind(1, match);
  while (st.step()) (void)st.integer(0);
}

std::size_t scan(bracken::store::Connection& db, const std::string& query) {
  return bracken::web::_find_trusted_links(db, query, {}).size();
}

// The parts of the page beside the full-text query, each as the handler runs it.
struct Parts {
  Stats count, load, snippets, tags, links, remote;
};

void time_parts(bracken::store::Connection& db, const std::string& q, Parts& parts) {
  const std::string match = bracken::web::_sanitize_fts_query(q);
  auto t = Clock::now();
  (void)db.query_one<long long>("SELECT count(*) FROM pages");
  parts.count.all.push_back(ms_since(t));

  auto ids = db.query<long long>(
      "SELECT p.id, p.url, p.title, p.body, p.note FROM pages_fts f JOIN pages p ON f.rowid = p.id "
      "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100",
      match);
  ids.resize(std::min<std::size_t>(ids.size(), 10));
  t = Clock::now();
  std::set<std::string> shown;
  {
    auto st = db.prepare("SELECT id, url, title, body, note, summary FROM pages WHERE id IN (" +
                         bracken::store::placeholders(ids.size()) + ")");
    st.bind_all(ids);
    while (st.step()) shown.insert(st.text(1));
  }
  parts.load.all.push_back(ms_since(t));
  t = Clock::now();
  if (!ids.empty()) {
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    auto st = db.prepare("SELECT rowid, CASE WHEN rowid IN (" + bracken::store::placeholders(ids.size()) +
                         ") THEN snippet(pages_fts, 1, ?, ?, '\xE2\x80\xA6', ?) END FROM pages_fts "
                         "WHERE pages_fts MATCH ? AND rowid BETWEEN ? AND ?");
    st.bind_all(ids, "\xEE\x80\x80", "\xEE\x80\x81", 24, match, *low, *high);
    while (st.step()) (void)st.text(1);
  }
  parts.snippets.all.push_back(ms_since(t));
  t = Clock::now();
  for (const long long id : ids) (void)bracken::store::_get_page_tags(id, &db);
  parts.tags.all.push_back(ms_since(t));
  t = Clock::now();
  (void)bracken::web::_find_trusted_links(db, q, shown);
  parts.links.all.push_back(ms_since(t));
  t = Clock::now();
  (void)db.query<std::string, std::string, std::string, std::string>(
      "SELECT rp.url, rp.title, rp.note, s.name AS source_name FROM remote_pages_fts rpf "
      "JOIN remote_pages rp ON rpf.rowid = rp.id JOIN subscriptions s ON rp.subscription_id = s.id "
      "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT 50",
      match);
  parts.remote.all.push_back(ms_since(t));
}

// The whole page in this process: the handler with its pooled connection, framing included.
double handler_ms(const std::string& q) {
  bracken::http::FormFields query;
  query.add("q", q);
  const auto t = Clock::now();
  const auto response = bracken::web::handle_search(query);
  const double ms = ms_since(t);
  if (response.status != 200 || response.body.find("<p>Error: ") != std::string::npos)
    throw std::runtime_error("the search page failed in this process");
  return ms;
}

// The number of local results on the first page of `q` (at most PER_PAGE).
std::size_t shown_results(const std::string& q) {
  bracken::http::FormFields query;
  query.add("q", q);
  const std::string body = bracken::web::handle_search(query).body;
  std::size_t n = 0;
  for (auto at = body.find("<div class=\"result\">"); at != std::string::npos; at = body.find("<div class=\"result\">", at + 1)) ++n;
  return n;
}

// Answers every name at once with a public address, or after `delay`; counts the lookups.
struct BenchResolver : bracken::fetch::Resolver {
  explicit BenchResolver(std::chrono::milliseconds d) : delay(d) {}
  std::chrono::milliseconds delay;
  std::atomic<long> lookups{0};
  std::vector<bracken::fetch::ResolvedAddress> resolve(const std::string&, int) override {
    ++lookups;
    std::this_thread::sleep_for(delay);
    return {{AF_INET, "93.184.215.14"}};
  }
};

// A TCP connection to the program that sends nothing, or -1 when the listener does not take it
// within `patience` (its backlog is full while it waits on other connections).
int idle_connection(int port, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t len = sizeof error;
  if (errno == EINPROGRESS && ::poll(&p, 1, static_cast<int>(patience.count())) == 1 &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
    return fd;
  ::close(fd);
  return -1;
}

// Similar pages of pages spread evenly over the ids, each after the bare ranked query of the
// same distinctive words (what similar_pages wraps: reading the page and picking its words,
// then the titles and URLs of the ten). Goal: under 20 ms at 100,000 pages.
constexpr int SIMILAR_PAGES_ASKED = 50;
constexpr double SIMILAR_GOAL_MS = 20.0;
struct SimilarStats {
  Stats whole, bare;
  std::size_t listed = 0, asked = 0;
};
SimilarStats measure_similar(bracken::store::Connection& db) {
  SimilarStats out;
  const auto top = db.query_one<long long>("SELECT max(id) FROM pages").value_or(0);
  auto bare = [&](long long id, const std::string& match) {
    if (match.empty()) return;
    auto st = db.prepare(
        "SELECT rowid FROM pages_fts WHERE pages_fts MATCH ? AND rowid != ? "
        "ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 10");
    st.bind_all(match, id);
    while (st.step()) (void)st.integer(0);
  };
  for (int k = 0; k < SIMILAR_PAGES_ASKED; ++k) {
    const long long id = 1 + top * k / SIMILAR_PAGES_ASKED;
    const std::string match = bracken::library::_distinctive_query(id, db);
    bare(id, match);
    out.listed += bracken::library::similar_pages(id, bracken::library::Audience::owner, 10, &db).size();
    ++out.asked;
    for (int i = 0; i < RUNS; ++i) {
      auto t = Clock::now();
      bare(id, match);
      out.bare.all.push_back(ms_since(t));
      t = Clock::now();
      (void)bracken::library::similar_pages(id, bracken::library::Audience::owner, 10, &db);
      out.whole.all.push_back(ms_since(t));
    }
  }
  return out;
}

void print_similar(const SimilarStats& s, long long pages) {
  std::printf("  similar pages over %lld pages (%zu pages asked, %d runs each, %.1f listed on average):\n", pages,
              s.asked, RUNS, static_cast<double>(s.listed) / static_cast<double>(std::max<std::size_t>(s.asked, 1)));
  std::printf("    bare ranked FTS5 query of the words: p50 %7.2f ms  p95 %7.2f ms\n", s.bare.p50(), s.bare.p95());
  std::printf("    similar_pages:                       p50 %7.2f ms  p95 %7.2f ms  ratio to bare: p50 %.2f, p95 %.2f\n",
              s.whole.p50(), s.whole.p95(), s.whole.p50() / s.bare.p50(), s.whole.p95() / s.bare.p95());
  std::printf("    goal p95 under %.0f ms: %s\n", SIMILAR_GOAL_MS, s.whole.p95() < SIMILAR_GOAL_MS ? "met" : "MISSED");
}

void print_stats(const char* name, const Stats& s, const Stats& base, const char* base_name) {
  std::printf("  %-34s p50 %8.2f ms  p95 %8.2f ms  ratio to %s: p50 %.2f, p95 %.2f\n", name, s.p50(), s.p95(),
              base_name, s.p50() / base.p50(), s.p95() / base.p95());
}

}  // namespace

int main(int argc, char** argv) {
  // --corpus-only: build the corpus when it is missing or out of date, and measure nothing (for
  // the benches that reuse it). --similar-only: measure only the similar pages.
  const bool corpus_only = argc == 3 && std::string_view(argv[2]) == "--corpus-only";
  const bool similar_only = argc == 3 && std::string_view(argv[2]) == "--similar-only";
  if (argc != 2 && !corpus_only && !similar_only) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--corpus-only | --similar-only]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  if (corpus_only) return 0;

  // A connection from the program's own pool: the bare query runs with the settings the
  // page's queries run with.
  ::setenv("HOME", home.c_str(), 1);
  // A corpus kept from an earlier version is brought to the current schema first, as the
  // program does at start-up: the handler measured in this process reads the newer tables.
  bracken::store::init_db();
  auto pooled = bracken::store::get_db();
  bracken::store::Connection& db = *pooled;
  const auto pages = db.query_one<long long>("SELECT count(*) FROM pages").value_or(0);
  const auto links = db.query_one<long long>("SELECT count(*) FROM links").value_or(0);
  if (similar_only) {
    print_similar(measure_similar(db), pages);
    return 0;
  }
  const SimilarStats similar = measure_similar(db);

  // In this process, in turns (so that a busy machine slows all of them alike): the bare
  // query, the link scan alone, the parts of the page one by one, and the whole handler.
  Stats bare, scan_indexed, scan_plain, in_process;
  Parts parts;
  auto fast = std::make_shared<BenchResolver>(std::chrono::milliseconds(0));
  auto slow = std::make_shared<BenchResolver>(SLOW_LOOKUP);
  const auto previous_resolver = bracken::fetch::set_resolver(fast);
  for (const auto& q : QUERIES) {
    const std::string match = bracken::web::_sanitize_fts_query(q);
    bare_query(db, match);
    scan(db, q);
    handler_ms(q);
    for (int i = 0; i < RUNS; ++i) {
      auto t = Clock::now();
      bare_query(db, match);
      bare.all.push_back(ms_since(t));
      t = Clock::now();
      scan(db, q);
      scan_indexed.all.push_back(ms_since(t));
      time_parts(db, q, parts);
      in_process.all.push_back(handler_ms(q));
    }
  }
  {
    // Every link read in stored order: the same scan with the label index out of sight.
    bracken::store::Transaction hidden(db);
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

  Stats in_process_fast, in_process_slow;
  long slow_lookups = 0;
  bool slow_cut_short = false;
  {
    // The same pages, in turns, with a resolver that answers at once and one that takes
    // SLOW_LOOKUP per name. Rendering must not look up any name; pages that do are not waited
    // for more than a minute in all.
    const auto started = Clock::now();
    for (const auto& q : QUERIES) {
      for (int i = 0; i < RUNS && !slow_cut_short; ++i) {
        bracken::fetch::set_resolver(fast);
        in_process_fast.all.push_back(handler_ms(q));
        bracken::fetch::set_resolver(slow);
        in_process_slow.all.push_back(handler_ms(q));
        slow_cut_short = ms_since(started) > 60'000;
      }
    }
    slow_lookups = slow->lookups + fast->lookups;
    bracken::fetch::set_resolver(previous_resolver);
  }

  // The query syntax: each form and the plain query of the same words, in turns.
  std::vector<Stats> form_ms(std::size(SYNTAX_FORMS)), form_plain(std::size(SYNTAX_FORMS));
  std::vector<std::size_t> form_results(std::size(SYNTAX_FORMS));
  for (const auto& q : QUERIES) {
    const auto blank = q.find(' ');
    if (blank == std::string::npos || q.find(' ', blank + 1) != std::string::npos) continue;  // two words only
    const std::string first = q.substr(0, blank), second = q.substr(blank + 1);
    for (std::size_t f = 0; f < std::size(SYNTAX_FORMS); ++f) {
      const std::string form = SYNTAX_FORMS[f].build(first, second);
      handler_ms(form);
      form_results[f] += shown_results(form);
      for (int i = 0; i < RUNS; ++i) {
        form_plain[f].all.push_back(handler_ms(q));
        form_ms[f].all.push_back(handler_ms(form));
      }
    }
  }

  // The whole page through the real program, then again with idle connections held open.
  Stats page, page_idle, bare_paired;
  // CPU time rather than wall time: on a busy machine a wall-clock millisecond may be spent
  // waiting for a core, and a round trip through the program waits for one three times (its
  // listener, a worker, its listener again). The program's whole CPU over the paired runs
  // against this thread's CPU for their bare queries.
  double page_cpu = 0, bare_cpu = 0;
  std::vector<Stats> page_by_words(3), bare_by_words(3);
  bool idle_timed_out = false;
  std::size_t idle_taken = 0;
  {
    auto server = bracken::testing::Program::start_server({}, home);
    const std::string indexed = std::to_string(pages) + " pages indexed";
    const auto get = [&](const std::string& target, std::chrono::milliseconds patience) {
      const auto reply = bracken::testing::send_raw(
          server->port(),
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n",
          "127.0.0.1", patience);
      return reply;
    };
    const auto check = [&](const bracken::testing::HttpReply& reply) {
      if (reply.status != 200) throw std::runtime_error("search answered " + reply.status_line);
      if (reply.body.find(indexed) == std::string::npos) throw std::runtime_error("the program sees another index");
    };
    for (std::size_t qi = 0; qi < QUERIES.size(); ++qi) {
      const std::string target = "/?q=" + bracken::testing::url_encode(QUERIES[qi]);
      const std::string match = bracken::web::_sanitize_fts_query(QUERIES[qi]);
      bracken::testing::http_get(server->port(), target);
      const std::size_t words = std::count(QUERIES[qi].begin(), QUERIES[qi].end(), ' ');
      const double program_cpu_before = process_cpu_ms(server->pid());
      for (int i = 0; i < RUNS; ++i) {
        // Each page right after the bare query it wraps: both see the machine as busy.
        auto t = Clock::now();
        const double cpu = thread_cpu_ms();
        bare_query(db, match);
        bare_cpu += thread_cpu_ms() - cpu;
        const double bare_ms = ms_since(t);
        t = Clock::now();
        const auto reply = bracken::testing::http_get(server->port(), target);
        const double ms = ms_since(t);
        check(reply);
        page.all.push_back(ms);
        bare_paired.all.push_back(bare_ms);
        page_by_words[std::min<std::size_t>(words, 2)].all.push_back(ms);
        bare_by_words[std::min<std::size_t>(words, 2)].all.push_back(bare_ms);
      }
      page_cpu += process_cpu_ms(server->pid()) - program_cpu_before;
    }

    // Connections a browser opens ahead of time and leaves idle, sending nothing.
    std::vector<int> idle;
    for (int i = 0; i < IDLE_CONNECTIONS && !idle_timed_out; ++i) {
      const int fd = idle_connection(server->port(), std::chrono::seconds(1));
      if (fd < 0) idle_timed_out = true;
      else idle.push_back(fd);
    }
    idle_taken = idle.size();
    for (std::size_t qi = 0; qi < QUERIES.size() && !idle_timed_out; ++qi) {
      const std::string target = "/?q=" + bracken::testing::url_encode(QUERIES[qi]);
      for (int i = 0; i < RUNS && !idle_timed_out; ++i) {
        const auto t = Clock::now();
        const auto reply = get(target, std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_PATIENCE));
        const double ms = ms_since(t);
        if (reply.status == 0) {
          idle_timed_out = true;
          break;
        }
        check(reply);
        page_idle.all.push_back(ms);
      }
    }
    for (const int fd : idle) ::close(fd);
  }

  const auto remote = db.query_one<long long>("SELECT count(*) FROM remote_pages").value_or(0);
  std::printf("search over %lld pages, %lld links and %lld remote pages, %zu queries x %d runs\n", pages, links, remote,
              QUERIES.size(), RUNS);
  std::printf("  bare FTS5 query:     p50 %7.2f ms  p95 %7.2f ms\n", bare_paired.p50(), bare_paired.p95());
  std::printf("  whole page (HTTP):   p50 %7.2f ms  p95 %7.2f ms  ratio to bare: p50 %.2f, p95 %.2f\n", page.p50(),
              page.p95(), page.p50() / bare_paired.p50(), page.p95() / bare_paired.p95());
  for (std::size_t w = 0; w < 3; ++w) {
    std::printf("    %zu-word queries:   p50 %7.2f ms (bare %.2f ms, ratio %.2f)\n", w + 1, page_by_words[w].p50(),
                bare_by_words[w].p50(), page_by_words[w].p50() / bare_by_words[w].p50());
  }
  const double limit = 1.5 * bare_paired.p50() + 2.0;
  std::printf("  goal: page p50 within 1.5 x bare + 2 ms = %.2f ms: %s\n", limit,
              page.p50() <= limit ? "met" : "MISSED");
  const double runs = static_cast<double>(QUERIES.size() * RUNS);
  const double cpu_limit = 1.5 * bare_cpu / runs + 2.0;
  std::printf("  CPU per page: program (all threads) %.2f ms, bare FTS5 query %.2f ms, ratio %.2f; "
              "within 1.5 x bare + 2 ms = %.2f ms: %s\n",
              page_cpu / runs, bare_cpu / runs, page_cpu / bare_cpu, cpu_limit,
              page_cpu / runs <= cpu_limit ? "met" : "MISSED");
  std::printf("  in this process, in turns: bare FTS5 query p50 %.2f ms, p95 %.2f ms; the page's parts each alone:\n",
              bare.p50(), bare.p95());
  print_stats("count of saved pages", parts.count, bare, "bare");
  print_stats("loading the shown results", parts.load, bare, "bare");
  print_stats("their body snippets", parts.snippets, bare, "bare");
  print_stats("their tags", parts.tags, bare, "bare");
  print_stats("trusted-site links", parts.links, bare, "bare");
  print_stats("remote full-text query", parts.remote, bare, "bare");
  print_stats("whole handler in this process", in_process, bare, "bare");
  std::printf("  query syntax, whole handler in this process, each form against the same two words as a plain "
              "query (%d runs of each of the two-word queries):\n", RUNS);
  for (std::size_t f = 0; f < std::size(SYNTAX_FORMS); ++f) {
    std::printf("    %-20s p50 %7.2f ms (plain %7.2f ms) ratio %.2f;  p95 %7.2f ms (plain %7.2f ms) ratio %.2f;"
                "  %zu results shown in all\n",
                SYNTAX_FORMS[f].name, form_ms[f].p50(), form_plain[f].p50(), form_ms[f].p50() / form_plain[f].p50(),
                form_ms[f].p95(), form_plain[f].p95(), form_ms[f].p95() / form_plain[f].p95(), form_results[f]);
  }
  std::printf("  idle connections:\n");
  if (idle_timed_out) {
    if (idle_taken < IDLE_CONNECTIONS) {
      std::printf("    the listener took only %zu of %d idle connections (its backlog stayed full for 1 s): "
                  "a page waits for them, ratio to none held over %.0f, goal <= 1.1 MISSED\n",
                  idle_taken, IDLE_CONNECTIONS, 1000.0 / page.p50());
    } else {
      std::printf("    with %d idle connections held: a page took over %lld s (the listener waits for them): "
                  "ratio to none held over %.0f, goal <= 1.1 MISSED\n",
                  IDLE_CONNECTIONS, static_cast<long long>(IDLE_PATIENCE.count()),
                  std::chrono::duration<double, std::milli>(IDLE_PATIENCE).count() / page.p50());
    }
  } else {
    print_stats("with 50 idle connections held", page_idle, page, "none held");
    const double worst = std::max(page_idle.p50() / page.p50(), page_idle.p95() / page.p95());
    std::printf("    goal <= 1.1: %s\n", worst <= 1.1 ? "met" : "MISSED");
  }
  std::printf("  name lookups (the page in this process%s):\n", slow_cut_short ? ", cut short after a minute" : "");
  print_stats("resolver taking 200 ms per call", in_process_slow, in_process_fast, "instant resolver");
  const double worst_slow =
      std::max(in_process_slow.p50() / in_process_fast.p50(), in_process_slow.p95() / in_process_fast.p95());
  std::printf("    lookups made while rendering: %ld; goal <= 1.1: %s\n", slow_lookups,
              worst_slow <= 1.1 ? "met" : "MISSED");
  std::printf("  link scan, label index: p50 %7.2f ms  p95 %7.2f ms  (goal p95 under 10 ms: %s)\n", scan_indexed.p50(),
              scan_indexed.p95(), scan_indexed.p95() < 10.0 ? "met" : "MISSED");
  std::printf("  link scan, every link:  p50 %7.2f ms  p95 %7.2f ms  (ratio of p95 to the indexed scan %.1f)\n",
              scan_plain.p50(), scan_plain.p95(), scan_plain.p95() / scan_indexed.p95());
  print_similar(similar, pages);
  return 0;
}
