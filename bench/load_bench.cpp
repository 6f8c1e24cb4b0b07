// The search page under load: the real program on a copy of bench/search's 100,000-page corpus,
// driven by a client of our own on 127.0.0.1 that keeps 1, 8 and 64 requests in flight for a
// fixed time each (a new connection per request: the program answers HTTP/1.0 and closes). Per
// level: requests, errors (non-200, reset or refused connections, cut answers, time-outs),
// throughput, p50 and p99 latency (connect to the end of the answer), and the program's resident
// memory before and after: in all (VmRSS, which counts the pages of the memory-mapped database
// file the program has touched) and its anonymous part (RssAnon: heap and stacks, where a leak
// would show). Twice:
//   idle  semantic search on (the tiny test model in the model cache, no reranker), nothing else
//         running;
//   busy  the same while three background writers run at once, each started again whenever it
//         ends so that all three last the whole phase:
//           a full re-embedding (POST /reindex);
//           a full sync: a second program shares SHARED_PAGES pages over Reticulum on TCP
//             127.0.0.1, the first is subscribed to it;
//           an import of IMPORT_ENTRIES bookmarks (an uploaded bookmark file) from fixture HTTPS
//             sites at documentation addresses in this process's own network namespace, each
//             answering after IMPORT_DELAY.
// Then busy/idle ratios of p50 and p99 for each level, the database's size, and for each
// writer its commits and pages per second over the busy phase, counted by the program itself
// (BRACKEN_TEST_COMMIT_COUNTS, store/commit_counts.hpp).
//
// The corpus gets stored vectors once (deterministic unit vectors for the chunks the program
// would cut, and the kept vector index beside the database), so that the program starts by
// loading them rather than embedding every page; the run itself works on a copy.
//
// Runs in a network namespace of its own (root needed): everything, Reticulum included, is on
// that namespace's loopback.
//
// usage: load_bench CORPUS_DIR [--seconds N]   (CORPUS_DIR as kept by bench/search)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "shared_list.hpp"
#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bracken::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SHARED_PAGES = 5000;
constexpr int IMPORT_ENTRIES = 10000;
constexpr int IMPORT_SITES = 8;
constexpr std::chrono::milliseconds IMPORT_DELAY{50};
const int LEVELS[] = {1, 8, 64};
// A request not answered in full within this is counted as a time-out (and given up).
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);

// Words and phrases from the manual pages the corpus is made of, and one that matches nothing.
const std::vector<std::string> QUERIES = {
    "socket", "compression", "locale", "permissions", "timezone", "signal", "terminal", "password",
    "directory", "thread", "memory", "kernel", "printf", "mount", "archive", "checksum",
    "shared memory", "file descriptor", "regular expression", "network interface", "signal handler",
    "exit status", "standard input", "environment variable", "process group", "user id",
    "print the version", "copy files recursively", "change file ownership", "set environment variable",
    "read from standard input", "list directory contents", "zeppelin quagmire"};

// A failure ends the run through main, whose locals (the programs among them, killed by their
// destructors) are torn down on the way.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) { throw BenchFailure(what); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long proc_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}
double rss_mb(pid_t pid) { return static_cast<double>(proc_kb(pid, "VmRSS")) / 1024.0; }
// The private part of it (heap and stacks), without the pages of the mapped database file.
double anon_mb(pid_t pid) { return static_cast<double>(proc_kb(pid, "RssAnon")) / 1024.0; }

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string plus_encoded(const std::string& q) {
  std::string out = q;
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// ---- The client ------------------------------------------------------------------------------

enum class Failure { status, refused, reset, cut, timeout };
constexpr const char* FAILURE_NAMES[] = {"non-200", "refused", "reset", "cut answer", "time-out"};

struct LevelResult {
  int connections = 0;
  long requests = 0;  // completed, successes and failures alike
  long failures[5] = {};
  std::vector<double> latencies_ms;  // of the successful ones
  double seconds = 0;
  double rss_before = 0, rss_after = 0;
  double anon_before = 0, anon_after = 0;

  long errors() const {
    long n = 0;
    for (long f : failures) n += f;
    return n;
  }
  double percentile(double q) const {
    if (latencies_ms.empty()) return 0;
    std::vector<double> v = latencies_ms;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size()));
    return v[std::min(rank, v.size() - 1)];
  }
};

// One request in flight: a non-blocking socket from connect to the server's close.
struct Slot {
  int fd = -1;
  Clock::time_point started;
  std::string request;
  std::size_t sent = 0;
  std::string reply;
  bool connected = false;
  bool sending = true;  // false once the whole request is out
};

// Keeps `connections` requests in flight against 127.0.0.1:port for `duration`, each a GET of
// the search page for the next query of the list, then waits for the ones still in flight.
LevelResult run_level(int port, int connections, std::chrono::milliseconds duration, std::size_t& next_query) {
  LevelResult result;
  result.connections = connections;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1 failed");
  std::vector<Slot> slots(static_cast<std::size_t>(connections));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto finish = [&](Slot& s, std::optional<Failure> failure) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
    ++result.requests;
    if (failure) ++result.failures[static_cast<int>(*failure)];
    else result.latencies_ms.push_back(ms(Clock::now() - s.started));
  };
  auto complete = [&](Slot& s) {
    // HTTP/1.0: the answer ends where the server closes. A whole search page ends with the
    // template's closing tag.
    if (!s.reply.starts_with("HTTP/1.0 200 ") && !s.reply.starts_with("HTTP/1.1 200 ")) return finish(s, Failure::status);
    const auto end = s.reply.find_last_not_of("\r\n");
    if (end == std::string::npos || end + 1 < 7 || s.reply.compare(end + 1 - 7, 7, "</html>") != 0)
      return finish(s, Failure::cut);
    finish(s, std::nullopt);
  };
  auto start = [&](std::size_t index) {
    Slot& s = slots[index];
    s = Slot{};
    s.started = Clock::now();
    s.request = "GET /?q=" + plus_encoded(QUERIES[next_query++ % QUERIES.size()]) + " HTTP/1.0\r\nHost: " + host +
                "\r\nUser-Agent: load_bench\r\n\r\n";
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = index;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
      finish(s, errno == ECONNREFUSED ? Failure::refused : Failure::reset);
  };
  // Sends what is left of the request and reads what has come.
  auto step = [&](Slot& s) -> void {
    if (!s.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return finish(s, error == ECONNREFUSED ? Failure::refused : Failure::reset);
      s.connected = true;
    }
    while (s.sent < s.request.size()) {
      const ssize_t n = ::send(s.fd, s.request.data() + s.sent, s.request.size() - s.sent, MSG_NOSIGNAL);
      if (n > 0) {
        s.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return finish(s, Failure::reset);
    }
    if (s.sending) {
      // Only the answer is awaited now.
      s.sending = false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<std::uint64_t>(&s - slots.data());
      ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) {
        s.reply.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return complete(s);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return finish(s, Failure::reset);
    }
  };

  const auto began = Clock::now();
  const auto stop_starting = began + duration;
  for (std::size_t i = 0; i < slots.size(); ++i) start(i);
  std::vector<epoll_event> events(slots.size());
  for (;;) {
    const auto now = Clock::now();
    bool any = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd >= 0 && now - s.started > REQUEST_TIMEOUT) finish(s, Failure::timeout);
      if (s.fd < 0 && now < stop_starting) start(i);
      any |= s.fd >= 0;
    }
    if (!any) break;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      Slot& s = slots[events[static_cast<std::size_t>(k)].data.u64];
      if (s.fd >= 0) step(s);
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ::close(ep);
  return result;
}

// ---- The corpus's vectors ---------------------------------------------------------------------

// Why a kept index was not taken, in words.
const char* kept_text(bracken::semantic::KeptIndex kept) {
  using bracken::semantic::KeptIndex;
  switch (kept) {
    case KeptIndex::loaded: return "loaded";
    case KeptIndex::missing: return "missing";
    case KeptIndex::damaged: return "damaged";
    case KeptIndex::other_format: return "of another file format";
    case KeptIndex::other_model: return "of another model";
    case KeptIndex::other_dims: return "of another width";
    case KeptIndex::other_database: return "of another database";
    case KeptIndex::mostly_stale: return "mostly stale";
  }
  return "unknown";
}

// A unit vector of DIMS values drawn from (id, index): the same on every run.
std::vector<float> deterministic_vector(std::int64_t id, std::int64_t index) {
  std::mt19937_64 random(static_cast<std::uint64_t>(id) * 1'000'003u + static_cast<std::uint64_t>(index));
  std::normal_distribution<float> normal;
  std::vector<float> v(bracken::semantic::DIMS);
  double norm = 0;
  for (auto& x : v) {
    x = normal(random);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Stores, for every page and remote page of the corpus without vectors, the chunk rows the
// program would store (its own chunking, the remote text as the sync makes it) with
// deterministic vectors; then makes sure the kept vector index beside the database is one the
// program loads as it is (not of an older file format, another model or database, nor damaged
// or missing), building it and writing it again when it is not. With all of it in place that
// costs one load of the index. `home` holds .bracken.
void add_corpus_vectors(const fs::path& home) {
  namespace semantic = bracken::semantic;
  const fs::path db_path = home / ".bracken" / "index.db";
  {
    bracken::store::Connection db(db_path, std::chrono::seconds(10));
    const auto missing = db.query_one<long long>(
                               "SELECT (SELECT count(*) FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE "
                               "c.page_id = p.id)) + (SELECT count(*) FROM remote_pages r WHERE NOT EXISTS (SELECT 1 "
                               "FROM chunks c WHERE c.remote_page_id = r.id))")
                             .value_or(0);
    if (missing > 0) std::printf("storing vectors for %lld pages of the corpus (once)\n", missing);
    constexpr std::string_view insert =
        "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?, ?)";
    const auto pages = db.query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(body, '') FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE "
        "c.page_id = p.id)");
    // Cut as the program cuts them, with the tokenizer the test model shares.
    const auto tokenizer = semantic::Tokenizer::from_file(MODEL_DATA / "tokenizer.json");
    db.exec("BEGIN IMMEDIATE");
    for (const auto& [id, title, body] : pages) {
      const auto chunks = semantic::chunk_text(title, body, tokenizer);
      for (std::size_t i = 0; i < chunks.size(); ++i)
        db.run(insert, id, nullptr, static_cast<std::int64_t>(i), chunks[i],
               semantic::_vec_to_blob(deterministic_vector(id, static_cast<std::int64_t>(i))));
    }
    const auto remote = db.query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(note, '') FROM remote_pages r WHERE NOT EXISTS (SELECT 1 FROM chunks c "
        "WHERE c.remote_page_id = r.id)");
    for (const auto& [id, title, note] : remote) {
      const std::string text = semantic::remote_chunk_text(title, note, tokenizer);
      db.run(insert, nullptr, id, 0, text, semantic::_vec_to_blob(deterministic_vector(-id, 0)));
    }
    db.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The kept index, loaded as the program loads it at its start: one it would not take as it is
  // (or that misses the vectors just stored) is rebuilt here, and written where the program
  // loads it from (with the database's mark), so that the program never rebuilds at its start.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  const semantic::IndexStart start = semantic::load_index();
  if (start.state == semantic::IndexStart::State::rebuilt) {
    std::printf("rebuilt the vector index of the corpus (the kept one: %s); keeping it\n", kept_text(start.kept));
  }
  semantic::save_index();  // writes only when the live index differs from the kept one
  semantic::_clear_index();
  ::setenv("HOME", saved_home.c_str(), 1);
}

// ---- The programs ----------------------------------------------------------------------------

// The shared side: SHARED_PAGES pages with notes and tags, sharing on.
void fill_shared(const fs::path& db_path) {
  bracken::bench::fill_shared_list(db_path, SHARED_PAGES,
                                   {"river", "notes", "garden", "linux", "recipes", "maps", "audio", "history",
                                    "physics", "poems", "bicycles", "radio", "weaving", "tea", "socket", "terminal",
                                    "kernel", "archive"},
                                   11);
}

std::string setting(bracken::store::Connection& db, const std::string& key) {
  return db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("");
}

// The imported pages: at documentation addresses, one per fixture site, in this namespace.
std::string import_address(int site) { return "198.51.100." + std::to_string(7 + site); }
std::string import_url(int i) {
  return "https://" + import_address(i % IMPORT_SITES) + "/p/" + std::to_string(i);
}
const char* const IMPORT_WORDS[] = {"socket", "terminal", "kernel", "archive", "garden", "memory", "signal", "mount"};
CannedResponse import_page(int i) {
  const std::string word = IMPORT_WORDS[i % 8];
  CannedResponse r{200, {{"Content-Type", "text/html; charset=utf-8"}},
                   "<html><head><title>Imported " + word + " page " + std::to_string(i) +
                       "</title></head><body><p>Notes on the " + word + " and its settings, page " +
                       std::to_string(i) + ". How to read the " + word +
                       " status, what each field means, and the common mistakes.</p><a href=\"/p/x\">more on " +
                       word + "</a></body></html>"};
  r.stall_after = 0;  // headers at once, the body after the delay
  r.stall = IMPORT_DELAY;
  return r;
}
std::string bookmark_file(int first, int count) {
  std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  for (int i = first; i < first + count; ++i)
    file += "<DT><A HREF=\"" + import_url(i) + "\" ADD_DATE=\"1600000000\">Page " + std::to_string(i) + "</A>\n";
  return file + "</DL><p>\n";
}

// The program's commit counts, per writer (store/commit_counts.hpp): commits, and rows written to
// pages, remote_pages and chunks.
struct WriterCounts {
  long long commits = 0, pages = 0, remote = 0, chunks = 0;
};
const char* const WRITERS[] = {"other", "reindex", "sync", "import"};
std::array<WriterCounts, 4> read_counts(const fs::path& file) {
  std::array<WriterCounts, 4> out{};
  std::ifstream in(file);
  std::string name;
  WriterCounts c;
  while (in >> name >> c.commits >> c.pages >> c.remote >> c.chunks)
    for (int w = 0; w < 4; ++w)
      if (name == WRITERS[w]) out[static_cast<std::size_t>(w)] = c;
  return out;
}

// Keeps the three background writers of the busy phase running on the program: whenever one
// ends, starts it again: the re-embedding through POST /reindex, the sync as a full one again
// (last_sync emptied) through "sync now", the import with the next IMPORT_ENTRIES bookmarks.
// Counts the pages each got through.
class BusyDriver {
 public:
  BusyDriver(int port, fs::path db_path, std::string sub_id)
      : port_(port), db_path_(std::move(db_path)), id_(std::move(sub_id)) {}
  ~BusyDriver() { stop(); }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int syncs_done() const { return syncs_done_; }
  int reindex_runs() const { return reindex_runs_; }
  int imports_started() const { return imports_started_; }
  long long reindexed_pages() const { return reindexed_; }
  int failed() const { return failed_; }
  std::string last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  void note(const std::string& error) {
    ++failed_;
    std::lock_guard lock(mutex_);
    last_error_ = error;
  }

  void loop() {
    bracken::store::Connection db(db_path_);
    Browser web(port_);
    const std::string key = "sync_status_" + id_;
    auto sync_asked_at = Clock::now();
    const auto start_sync = [&] {
      try {
        db.run("UPDATE subscriptions SET last_sync = '' WHERE id = ?", std::stoll(id_));
        db.run("UPDATE settings SET value = 'asked' WHERE key = ?", key);
        db.commit();
      } catch (const std::exception& e) {
        db.rollback();
        note(std::string("emptying last_sync: ") + e.what());
      }
      sync_asked_at = Clock::now();
      const HttpReply r = web.post("/subscriptions/sync/" + id_, {});
      if (r.status != 302) note("sync now answered " + std::to_string(r.status));
    };
    const auto start_reindex = [&] {
      const HttpReply r = web.post("/reindex", {});
      if (r.status != 302) note("POST /reindex answered " + std::to_string(r.status));
      ++reindex_runs_;
    };
    const auto start_import = [&] {
      const int first = imports_started_ * IMPORT_ENTRIES;
      const HttpReply r = web.post_file("/import/upload", {}, "file", "bench.html", bookmark_file(first, IMPORT_ENTRIES));
      if (r.status != 200 && r.status != 302) note("the import upload answered " + std::to_string(r.status));
      ++imports_started_;
    };
    start_import();
    start_sync();
    start_reindex();
    long long last_progress = 0;
    auto asked_since = Clock::now();
    while (!stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      try {
        // Re-embedding: "{current}/{total}" while it runs, empty once it ended.
        const std::string progress = setting(db, "reindex_progress");
        if (const auto slash = progress.find('/'); slash != std::string::npos) {
          const long long current = std::stoll(progress.substr(0, slash));
          reindexed_ += std::max(0LL, current - last_progress);
          last_progress = current;
        } else if (last_progress > 0 || Clock::now() - asked_since > std::chrono::seconds(120)) {
          // Ended (or reported no progress for two minutes): the next run.
          last_progress = 0;
          asked_since = Clock::now();
          if (!stopping_) start_reindex();
        }
        const std::string status = setting(db, key);
        if (status.starts_with("done:")) {
          ++syncs_done_;
          if (!stopping_) start_sync();
        } else if (status.starts_with("error:")) {
          note(status);
          if (!stopping_) start_sync();
        } else if (status == "asked" && Clock::now() - sync_asked_at > std::chrono::seconds(1) && !stopping_) {
          // Not started: the last sync's thread was still storing its vectors. Asked again.
          sync_asked_at = Clock::now();
          const HttpReply r = web.post("/subscriptions/sync/" + id_, {});
          if (r.status != 302) note("sync now answered " + std::to_string(r.status));
        }
        if (db.query_one<long long>("SELECT count(*) FROM import_entries WHERE state = 'pending'").value_or(0) == 0 &&
            !stopping_)
          start_import();
      } catch (const std::exception& e) {
        note(std::string("watching the writers: ") + e.what());
      }
    }
  }

  int port_;
  fs::path db_path_;
  std::string id_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> syncs_done_{0}, reindex_runs_{0}, imports_started_{0}, failed_{0};
  std::atomic<long long> reindexed_{0};
  mutable std::mutex mutex_;  // guards last_error_
  std::string last_error_;
};

void print_level(const char* phase, const LevelResult& r) {
  std::printf("  %-5s %3d conn: %6ld requests, %ld errors", phase, r.connections, r.requests, r.errors());
  for (int f = 0; f < 5; ++f)
    if (r.failures[f]) std::printf(" (%ld %s)", r.failures[f], FAILURE_NAMES[f]);
  std::printf(", %7.1f req/s, p50 %8.1f ms, p99 %8.1f ms; RSS %.1f -> %.1f MB (anonymous %.1f -> %.1f)\n",
              static_cast<double>(r.requests) / r.seconds, r.percentile(0.50), r.percentile(0.99), r.rss_before,
              r.rss_after, r.anon_before, r.anon_after);
}

double file_mb(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1e6;
}

int run(int argc, char** argv) {
  const fs::path corpus_home = fs::absolute(argv[1]) / "home";
  const fs::path corpus = corpus_home / ".bracken";
  int seconds = 30;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else fail(std::string("unknown argument ") + argv[i]);
  }
  const std::chrono::milliseconds level_time{seconds * 1000};
  if (!fs::exists(corpus / "index.db")) fail("no corpus at " + corpus.string() + " (bench/search builds it)");
  // The import's sites and Reticulum live in a network namespace of this process.
  if (!enter_test_network().empty()) fail(test_network_error());
  for (int s = 1; s < IMPORT_SITES; ++s)
    if (std::system(("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip addr replace " + import_address(s) + "/32 dev lo").c_str()) !=
        0)
      fail("could not add " + import_address(s) + " to the namespace's loopback");
  add_corpus_vectors(corpus_home);
  // The model hub is never needed (the model is in the cache); should anything ask, it asks a
  // closed port on this machine.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  std::vector<std::unique_ptr<FixtureSite>> sites;
  for (int s = 0; s < IMPORT_SITES; ++s)
    sites.push_back(std::make_unique<FixtureSite>(ca, import_address(s), 443, std::vector<std::string>{}));
  // Enough pages for the imports a busy phase can start again (each a few hundred seconds long).
  for (int i = 0; i < 4 * IMPORT_ENTRIES; ++i) sites[static_cast<std::size_t>(i % IMPORT_SITES)]->route("/p/" + std::to_string(i), import_page(i));

  // B: the program under load, on a copy of the corpus (the original is never opened).
  TempDir home_b, home_a;
  std::printf("copying the corpus from %s\n", corpus.c_str());
  fs::copy(corpus, home_b.path() / ".bracken", fs::copy_options::recursive);
  fs::remove(home_b.path() / ".bracken" / "bracken_identity");  // a node identity of its own
  install_model(embed_model_dir(home_b.path()));
  const fs::path b_db_path = home_b.path() / ".bracken" / "index.db";
  {
    // The schema brought up to date here, so that start-up does not migrate a large file.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_b.path().c_str(), 1);
    bracken::store::init_db();
    ::setenv("HOME", saved_home.c_str(), 1);
    bracken::store::Connection db(b_db_path);
    db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('semantic_search', '1'), ('use_reranker', '0'), "
           "('reindex_progress', '')");
    db.commit();
  }
  // A: the shared side. Reticulum between them over TCP on the namespace's 127.0.0.1.
  const int rns_port = free_port();
  write(home_a.path() / "rns" / "config", loopback_server_rns_config(rns_port));
  write(home_b.path() / "rns" / "config", loopback_client_rns_config(rns_port));

  auto a = Program::start_server({}, home_a.path());
  // Only B counts its commits (the variable is read when its first connection opens).
  const fs::path counts_file = home_b.path() / "commit-counts";
  ::setenv("BRACKEN_TEST_COMMIT_COUNTS", counts_file.c_str(), 1);
  auto b = Program::start_server({}, home_b.path());
  ::unsetenv("BRACKEN_TEST_COMMIT_COUNTS");
  const auto ready_from = Clock::now();
  if (!b->wait_for_line([](const std::string& l) { return l.starts_with("Semantic search ready"); },
                        std::chrono::seconds(300))) {
    for (const auto& line : b->lines()) std::fprintf(stderr, "program: %s\n", line.c_str());
    std::fprintf(stderr, "program's errors: %s\n", b->error_output().c_str());
    fail("semantic search did not get ready on the loaded program");
  }
  const double ready_s = std::chrono::duration<double>(Clock::now() - ready_from).count();
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  if (!hash_line) fail("no destination hash from the shared side");
  const std::string pretty = hash_line->substr(18, 34);
  fill_shared(a->home() / ".bracken" / "index.db");

  Browser b_web(b->port());
  const HttpReply subscribed = b_web.follow(b_web.post("/subscriptions/add", {{"dest_hash", pretty}}));
  if (subscribed.body.find("Subscribed to fern.") == std::string::npos) fail("could not subscribe to the shared side");
  bracken::store::Connection b_db(b_db_path);
  const std::string sub_id = std::to_string(
      b_db.query_one<std::int64_t>("SELECT id FROM subscriptions WHERE name = 'fern'").value_or(0));
  const auto count = [&](const char* sql) { return b_db.query_one<long long>(sql).value_or(0); };
  const auto pages = count("SELECT count(*) FROM pages");
  const auto links = count("SELECT count(*) FROM links");
  const auto remote = count("SELECT count(*) FROM remote_pages");
  const auto chunks = count("SELECT count(*) FROM chunks");
  const double db_mb_idle = file_mb(b_db_path);

  std::printf("search page load: %lld pages, %lld links, %lld remote pages, %lld stored vectors; database %.1f MB; "
              "semantic search ready %.1f s after start; %zu queries in turn; a new connection per request (the "
              "program answers HTTP/1.0 and closes); %d s per level\n",
              pages, links, remote, chunks, db_mb_idle, ready_s, QUERIES.size(), seconds);
  std::printf("machine: %u cores, shared with other work; load average at start %s\n",
              std::thread::hardware_concurrency(), loadavg().c_str());

  std::size_t next_query = 0;
  const pid_t pid = b->pid();
  // Warm-up: every query many times, at the highest level, so that the caches are full and the
  // allocator has seen as many requests in flight at once as it ever will before the first figure.
  const double rss_cold = rss_mb(pid), anon_cold = anon_mb(pid);
  run_level(b->port(), LEVELS[2], std::chrono::milliseconds(std::min(5000, seconds * 1000)), next_query);
  const double rss_warm = rss_mb(pid), anon_warm = anon_mb(pid);
  std::printf("warm-up: RSS %.1f -> %.1f MB (anonymous %.1f -> %.1f)\n", rss_cold, rss_warm, anon_cold, anon_warm);

  auto measure = [&](const char* phase, std::vector<LevelResult>& out, const std::function<void()>& after_level) {
    for (const int level : LEVELS) {
      const double before = rss_mb(pid), anon_before = anon_mb(pid);
      LevelResult r = run_level(b->port(), level, level_time, next_query);
      r.rss_before = before;
      r.anon_before = anon_before;
      r.rss_after = rss_mb(pid);
      r.anon_after = anon_mb(pid);
      print_level(phase, r);
      after_level();
      out.push_back(std::move(r));
    }
  };

  std::vector<LevelResult> idle, busy;
  measure("idle", idle, [] {});
  long idle_requests = 0;
  for (const auto& r : idle) idle_requests += r.requests;

  // Busy: the three writers, started together and kept running.
  BusyDriver driver(b->port(), b_db_path, sub_id);
  driver.start();
  // Measured once all three are under way: the re-embedding has stored vectors, the sync has
  // written remote pages and the import has saved pages (each start does its own large first
  // step: the re-embedding deletes every old vector, the sync fetches the whole list).
  const auto settle_from = Clock::now();
  for (;;) {
    const auto c = read_counts(counts_file);
    const bool going = c[1].chunks > 0 && c[2].remote > 0 && c[3].pages > 0;
    if (going || Clock::now() - settle_from > std::chrono::seconds(300)) {
      std::printf("busy: the writers under way after %.1f s%s\n",
                  std::chrono::duration<double>(Clock::now() - settle_from).count(),
                  going ? "" : " (not all of them: gave up waiting)");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto counts_before = read_counts(counts_file);
  const long long reindexed_before = driver.reindexed_pages();
  const auto imported_before = count("SELECT count(*) FROM pages WHERE url LIKE 'https://198.51.100.%'");
  const auto busy_from = Clock::now();
  measure("busy", busy, [&] {
    std::printf("        re-embedding at %s (%lld pages); %d full syncs finished; import: %lld of its pages saved\n",
                setting(b_db, "reindex_progress").c_str(), driver.reindexed_pages(), driver.syncs_done(),
                count("SELECT count(*) FROM pages WHERE url LIKE 'https://198.51.100.%'"));
  });
  const double busy_s = std::chrono::duration<double>(Clock::now() - busy_from).count();
  // Read before the writers stop: the counts file is rewritten every 250 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto counts_after = read_counts(counts_file);
  const double counted_s = std::chrono::duration<double>(Clock::now() - busy_from).count();
  driver.stop();
  const long threads_b = proc_kb(pid, "Threads");
  const double db_mb_busy = file_mb(b_db_path), wal_mb = file_mb(b_db_path.string() + "-wal");
  const auto imported = count("SELECT count(*) FROM pages WHERE url LIKE 'https://198.51.100.%'");

  long errors = 0;
  for (const auto* phase : {&idle, &busy})
    for (const auto& r : *phase) errors += r.errors();

  std::printf("\nload average at the end %s; the machine has %u cores shared with other builds and tests\n",
              loadavg().c_str(), std::thread::hardware_concurrency());
  std::printf("| phase | conns | requests | errors | req/s | p50 ms | p99 ms | RSS MB before -> after | anonymous MB "
              "before -> after |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto* phase : {&idle, &busy})
    for (const auto& r : *phase)
      std::printf("| %s | %d | %ld | %ld | %.1f | %.1f | %.1f | %.1f -> %.1f | %.1f -> %.1f |\n",
                  phase == &idle ? "idle" : "busy", r.connections, r.requests, r.errors(),
                  static_cast<double>(r.requests) / r.seconds, r.percentile(0.50), r.percentile(0.99), r.rss_before,
                  r.rss_after, r.anon_before, r.anon_after);
  for (std::size_t i = 0; i < idle.size(); ++i)
    std::printf("busy/idle at %d conn: req/s %.2f, p50 %.2f, p99 %.2f\n", idle[i].connections,
                (static_cast<double>(busy[i].requests) / busy[i].seconds) /
                    (static_cast<double>(idle[i].requests) / idle[i].seconds),
                busy[i].percentile(0.50) / idle[i].percentile(0.50), busy[i].percentile(0.99) / idle[i].percentile(0.99));
  std::printf("database: %.1f MB idle, %.1f MB after the busy phase (write-ahead log %.1f MB)\n", db_mb_idle, db_mb_busy,
              wal_mb);
  std::printf("background writers over the busy phase (%.1f s; commits counted by the program):\n", counted_s);
  const auto delta = [&](int w) {
    const auto& a0 = counts_before[static_cast<std::size_t>(w)];
    const auto& a1 = counts_after[static_cast<std::size_t>(w)];
    return WriterCounts{a1.commits - a0.commits, a1.pages - a0.pages, a1.remote - a0.remote, a1.chunks - a0.chunks};
  };
  const auto reindex = delta(1), sync = delta(2), import = delta(3), other = delta(0);
  std::printf("  re-embedding: %.1f commits/s, %.1f pages/s (%lld pages, %lld chunk rows, %d runs started)\n",
              static_cast<double>(reindex.commits) / counted_s,
              static_cast<double>(driver.reindexed_pages() - reindexed_before) / busy_s,
              driver.reindexed_pages() - reindexed_before, reindex.chunks,
              driver.reindex_runs());
  std::printf("  sync:         %.1f commits/s, %.1f pages/s (%lld remote page rows written, %lld of their vectors stored, "
              "%d full syncs finished)\n",
              static_cast<double>(sync.commits) / counted_s, static_cast<double>(sync.chunks) / counted_s, sync.remote,
              sync.chunks, driver.syncs_done());
  std::printf("  import:       %.1f commits/s, %.1f pages/s (%lld pages saved, %lld in all; %lld page rows written; %d "
              "files started)\n",
              static_cast<double>(import.commits) / counted_s,
              static_cast<double>(imported - imported_before) / counted_s, imported - imported_before, imported,
              import.pages, driver.imports_started());
  std::printf("  other:        %.1f commits/s (settings, the vector index's mark, the bench's own)\n",
              static_cast<double>(other.commits) / counted_s);
  std::printf("idle memory after warm-up and after %ld more requests: RSS %.1f -> %.1f MB (%+.1f), anonymous %.1f -> "
              "%.1f MB (%+.1f)\n",
              idle_requests, rss_warm, idle.back().rss_after, idle.back().rss_after - rss_warm, anon_warm,
              idle.back().anon_after, idle.back().anon_after - anon_warm);
  std::printf("writers: %d failures%s%s; the program had %ld threads\n", driver.failed(),
              driver.failed() ? ", the last: " : "", driver.last_error().c_str(), threads_b);
  std::printf("errors in all: %ld\n", errors);
  return errors == 0 && driver.failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--seconds N]\n", argv[0]);
    return 2;
  }
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // The programs were killed as run() unwound.
    std::fprintf(stderr, "load_bench: %s\n", e.what());
    return 1;
  }
}
