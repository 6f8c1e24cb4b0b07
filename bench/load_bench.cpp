// The search page under load: the real program on a copy of bench/search's 100,000-page corpus,
// driven by a client of our own on 127.0.0.1 that keeps 1, 8 and 64 requests in flight for a
// fixed time each (a new connection per request: the program answers HTTP/1.0 and closes). Per
// level: requests, errors (non-200, reset or refused connections, cut answers, time-outs),
// throughput, p50 and p99 latency (connect to the end of the answer), and the program's resident
// memory before and after: in all (VmRSS, which counts the pages of the memory-mapped database
// file the program has touched, and drops when SQLite remaps the file after another connection's
// commit) and its anonymous part (RssAnon: heap and stacks, where a leak would show). Twice:
//   idle  semantic search on (the tiny test model in the model cache, no reranker), nothing else
//         running;
//   busy  the same while a full re-embedding (POST /reindex, started just before) and a sync run
//         in the background: a second program on 127.0.0.1 shares 5,000 pages over Reticulum on
//         TCP 127.0.0.1, the first is subscribed to it, and each sync that ends is followed by a
//         new full one until the level is over.
// Then busy/idle ratios of p50 and p99 for each level.
//
// usage: load_bench CORPUS_DIR [--seconds N]   (CORPUS_DIR as kept by bench/search; only copied)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/browser.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bracken::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SHARED_PAGES = 5000;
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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::exit(1);
}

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

// ---- The programs ----------------------------------------------------------------------------

// The shared side: SHARED_PAGES pages with notes and tags, sharing on.
void fill_shared(const fs::path& db_path) {
  bracken::bench::fill_shared_list(db_path, SHARED_PAGES,
                                   {"river", "notes", "garden", "linux", "recipes", "maps", "audio", "history",
                                    "physics", "poems", "bicycles", "radio", "weaving", "tea", "socket", "terminal",
                                    "kernel", "archive"},
                                   11);
}

// Keeps a sync of subscription `id` running on the program: whenever one ends, makes the next a
// full one again (last_sync emptied) and starts it through "sync now".
class SyncDriver {
 public:
  SyncDriver(int port, fs::path db_path, std::string id) : port_(port), db_path_(std::move(db_path)), id_(std::move(id)) {}
  ~SyncDriver() { stop(); }

  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int done() const { return done_; }
  int failed() const { return failed_; }
  std::string last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  void loop() {
    bracken::store::Connection db(db_path_);
    Browser web(port_);
    const std::string key = "sync_status_" + id_;
    auto note = [&](const std::string& error) {
      ++failed_;
      std::lock_guard lock(mutex_);
      last_error_ = error;
    };
    auto begin = [&] {
      try {
        db.run("UPDATE subscriptions SET last_sync = '' WHERE id = ?", std::stoll(id_));
        db.commit();
      } catch (const std::exception& e) {
        db.rollback();
        note(std::string("emptying last_sync: ") + e.what());
      }
      const HttpReply r = web.post("/subscriptions/sync/" + id_, {});
      if (r.status != 302) note("sync now answered " + std::to_string(r.status));
    };
    begin();
    while (!stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::string status =
          db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("");
      if (status.starts_with("done:")) {
        ++done_;
      } else if (status.starts_with("error:")) {
        note(status);
      } else {
        continue;
      }
      if (!stopping_) begin();
    }
  }

  int port_;
  fs::path db_path_;
  std::string id_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> done_{0}, failed_{0};
  mutable std::mutex mutex_;  // guards last_error_
  std::string last_error_;
};

std::string setting(bracken::store::Connection& db, const std::string& key) {
  return db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("");
}

void print_level(const char* phase, const LevelResult& r) {
  std::printf("  %-5s %3d conn: %6ld requests, %ld errors", phase, r.connections, r.requests, r.errors());
  for (int f = 0; f < 5; ++f)
    if (r.failures[f]) std::printf(" (%ld %s)", r.failures[f], FAILURE_NAMES[f]);
  std::printf(", %7.1f req/s, p50 %8.1f ms, p99 %8.1f ms; RSS %.1f -> %.1f MB (anonymous %.1f -> %.1f)\n",
              static_cast<double>(r.requests) / r.seconds, r.percentile(0.50), r.percentile(0.99), r.rss_before,
              r.rss_after, r.anon_before, r.anon_after);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--seconds N]\n", argv[0]);
    return 2;
  }
  const fs::path corpus = fs::absolute(argv[1]) / "home" / ".bracken";
  int seconds = 30;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else fail(std::string("unknown argument ") + argv[i]);
  }
  const std::chrono::milliseconds level_time{seconds * 1000};
  if (!fs::exists(corpus / "index.db")) fail("no corpus at " + corpus.string() + " (bench/search builds it)");
  // The model hub is never needed (the model is in the cache); should anything ask, it asks a
  // closed port on this machine.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);

  // B: the program under load, on a copy of the corpus (the original is never opened).
  TempDir home_b, home_a;
  std::printf("copying the corpus from %s\n", corpus.c_str());
  fs::copy(corpus, home_b.path() / ".bracken", fs::copy_options::recursive);
  fs::remove(home_b.path() / ".bracken" / "bracken_identity");  // a node identity of its own
  install_model(embed_model_dir(home_b.path()));
  {
    // The schema brought up to date here, so that start-up does not migrate a large file.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_b.path().c_str(), 1);
    bracken::store::init_db();
    ::setenv("HOME", saved_home.c_str(), 1);
    bracken::store::Connection db(home_b.path() / ".bracken" / "index.db");
    db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('semantic_search', '1'), ('use_reranker', '0'), "
           "('reindex_progress', '')");
    db.commit();
  }
  // A: the shared side. Reticulum between them over TCP on 127.0.0.1 only.
  const int rns_port = free_port();
  write(home_a.path() / "rns" / "config", loopback_server_rns_config(rns_port));
  write(home_b.path() / "rns" / "config", loopback_client_rns_config(rns_port));

  auto a_start = std::async(std::launch::async, [&] { return Program::start_server({}, home_a.path()); });
  auto b = Program::start_server({}, home_b.path());
  auto a = a_start.get();
  if (!b->wait_for_line([](const std::string& l) { return l.starts_with("Semantic search ready"); },
                        std::chrono::seconds(300))) {
    for (const auto& line : b->lines()) std::fprintf(stderr, "program: %s\n", line.c_str());
    std::fprintf(stderr, "program's errors: %s\n", b->error_output().c_str());
    fail("semantic search did not get ready on the loaded program");
  }
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  if (!hash_line) fail("no destination hash from the shared side");
  const std::string pretty = hash_line->substr(18, 34);
  fill_shared(a->home() / ".bracken" / "index.db");

  Browser b_web(b->port());
  const HttpReply subscribed = b_web.follow(b_web.post("/subscriptions/add", {{"dest_hash", pretty}}));
  if (subscribed.body.find("Subscribed to fern.") == std::string::npos) fail("could not subscribe to the shared side");
  bracken::store::Connection b_db(home_b.path() / ".bracken" / "index.db");
  const std::string sub_id = std::to_string(
      b_db.query_one<std::int64_t>("SELECT id FROM subscriptions WHERE name = 'fern'").value_or(0));
  const auto pages = b_db.query_one<long long>("SELECT count(*) FROM pages").value_or(0);
  const auto links = b_db.query_one<long long>("SELECT count(*) FROM links").value_or(0);
  const auto remote = b_db.query_one<long long>("SELECT count(*) FROM remote_pages").value_or(0);

  std::printf("search page load: %lld pages, %lld links, %lld remote pages; %zu queries in turn; a new connection per "
              "request (the program answers HTTP/1.0 and closes); %d s per level\n",
              pages, links, remote, QUERIES.size(), seconds);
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

  // Busy: the re-embedding first, then the sync that keeps going.
  if (b_web.post("/reindex", {}).status != 302) fail("POST /reindex did not start a run");
  SyncDriver sync(b->port(), home_b.path() / ".bracken" / "index.db", sub_id);
  sync.start();
  const auto synced = [&] {
    return b_db.query_one<long long>("SELECT count(*) FROM remote_pages WHERE subscription_id = ?", std::stoll(sub_id))
        .value_or(0);
  };
  measure("busy", busy, [&] {
    std::printf("        re-embedding at %s; sync: %lld of %d remote pages stored, %d full syncs finished, %d failed\n",
                setting(b_db, "reindex_progress").c_str(), synced(), SHARED_PAGES, sync.done(), sync.failed());
  });
  sync.stop();
  const std::string progress = setting(b_db, "reindex_progress");
  const long threads_b = proc_kb(pid, "Threads");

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
    std::printf("busy/idle at %d conn: p50 %.2f, p99 %.2f\n", idle[i].connections,
                busy[i].percentile(0.50) / idle[i].percentile(0.50), busy[i].percentile(0.99) / idle[i].percentile(0.99));
  std::printf("idle memory after warm-up and after %ld more requests: RSS %.1f -> %.1f MB (%+.1f), anonymous %.1f -> "
              "%.1f MB (%+.1f)\n",
              idle_requests, rss_warm, idle.back().rss_after, idle.back().rss_after - rss_warm, anon_warm,
              idle.back().anon_after, idle.back().anon_after - anon_warm);
  std::printf("busy: re-embedding at %s when the last level ended; sync: %lld of %d remote pages stored, %d full "
              "syncs finished, %d failed%s%s; the program had %ld threads\n",
              progress.empty() ? "(finished)" : progress.c_str(), synced(), SHARED_PAGES, sync.done(), sync.failed(),
              sync.failed() ? ": " : "", sync.last_error().c_str(), threads_b);
  std::printf("errors in all: %ld\n", errors);
  return errors == 0 && sync.failed() == 0 ? 0 : 1;
}
