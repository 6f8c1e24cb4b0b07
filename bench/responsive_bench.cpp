// Whether a slow action holds up the other pages: the real program, driven over HTTP, with a
// steady stream of light pages (GET /about, /, /pages, /style in turn, one request at a time on a
// new connection each, one every STREAM_INTERVAL) measured twice per case: idle (nothing else
// running) and busy (while the case's slow action runs). Latency counts from the moment a
// request was due by the stream's schedule, not from when it could be sent: a stream that
// waited behind a frozen interface sends its overdue requests late, and each is charged the
// wait (otherwise a 70 s freeze would cost one sample instead of every one it held back).
//
// The cases, each against fixture HTTPS sites at documentation-range addresses in a network
// namespace of this process (root needed), a second program sharing pages over Reticulum on TCP
// 127.0.0.1, and a fake model hub on 127.0.0.1:
//   1 subscribe   POST /subscriptions/add of a destination hash nobody answers
//   2 browse      GET /subscriptions/browse/{id} of such a subscription before its first sync
//   3 pick        POST /subscriptions/pick "import all new" of FRIEND_PAGES pages from the friend,
//                 served by a fixture site answering after FRIEND_DELAY
//   4 paste       POST /import of a JSON paste of 100 URLs on a site answering after PASTE_DELAY
//   5 restore     POST /restore of an archive of ARCHIVE_PAGES pages (the restore runs in the
//                 background; its work is done when every page is in the store)
//   6 export      GET /export/archive of the collection, its job page followed until it offers
//                 the download, and the download read whole
//   7 semantic    POST /style switching semantic search on, then the first page saved (a manual
//                 entry), which needs the model: the tiny test model from a fake hub throttled to
//                 about MODEL_SECONDS (a search needs it only once vectors exist)
//   8 add         POST /add of one URL whose site sends its page after SLOW_SITE_DELAY
// Per case: idle p50/p99, busy p50/p99, busy p50 / idle p50, and whether the goal is met (ratio
// <= 1.5 and busy p99 < 1 s); how long the slow request took and when its work was seen done.
//
// usage: responsive_bench [--seconds N] [--default-mesh-timeouts] [--case NAME]...
//   --seconds N                 each idle and busy window (default 4)
//   --case NAME                 only the cases named (repeatable); the others show as skipped
//   --default-mesh-timeouts     the program's own mesh time-outs (an unreachable hash then takes
//                               75 s per case) instead of the short ones of MESH_TIERS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fetch/http_client.hpp"
#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture_site.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bracken::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto STREAM_INTERVAL = 100ms;  // 10 requests a second
const char* const STREAM_TARGETS[] = {"/about", "/", "/pages", "/style"};
// A stream request not answered within this is given up and counted as an error.
constexpr auto STREAM_TIMEOUT = std::chrono::seconds(300);
// Short mesh waits (path, link, request, poll; two tiers), so that an unreachable hash costs
// about 6 s instead of the program's 75 s.
constexpr const char* MESH_TIERS = "3,3,6,0.25;3,3,6,0.25";
constexpr double MESH_SECONDS = 6.5;  // the path waits of both tiers and a little
constexpr int FRIEND_PAGES = 20;
constexpr auto FRIEND_DELAY = 500ms;
constexpr int PASTE_URLS = 100;
constexpr auto PASTE_DELAY = 100ms;
constexpr int ARCHIVE_PAGES = 20000;
constexpr double MODEL_SECONDS = 8;
constexpr auto SLOW_SITE_DELAY = std::chrono::seconds(20);
// How long a case's work may take before the bench moves on without it.
constexpr auto WORK_LIMIT = std::chrono::seconds(300);
const std::string SITE = std::string("https://") + FIXTURE_IPV4;
const std::string MODEL_REPO = "Snowflake/snowflake-arctic-embed-s";

// Thrown to end the run: unwinding stops the programs (std::exit would leave them running).
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) { throw Failed(what); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string random_hash(std::mt19937_64& rng) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; ++i) h.push_back(hex[rng() % 16]);
  return h;
}

// ---- The stream of light pages ------------------------------------------------------------

struct Samples {
  std::vector<double> ms;  // every answered request, late ones included
  int errors = 0;          // not 200, or no answer within STREAM_TIMEOUT

  double percentile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  }
};

// The requests due in `window` from now, one at a time; returns once the last one is answered.
Samples run_stream(int port, std::chrono::milliseconds window) {
  Samples s;
  const auto start = Clock::now();
  for (int k = 0;; ++k) {
    const auto due = start + k * STREAM_INTERVAL;
    if (due >= start + window) break;
    std::this_thread::sleep_until(due);
    const std::string target = STREAM_TARGETS[k % std::size(STREAM_TARGETS)];
    const HttpReply r = send_raw(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nUser-Agent: responsive_bench\r\n\r\n",
                                 "127.0.0.1", STREAM_TIMEOUT);
    if (r.status != 200) ++s.errors;
    else s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
  }
  return s;
}

// ---- Cases ---------------------------------------------------------------------------------

struct Case {
  std::string name;
  std::string what;
  std::function<void()> prepare;            // before the idle window
  std::function<void()> slow;               // the slow action, on a thread of its own
  std::function<bool(double)> done;         // its work finished, given the seconds since it began
  std::string skipped;                      // why the case cannot run here, or empty
};

struct Outcome {
  const Case* c = nullptr;
  Samples idle, busy;
  double slow_seconds = 0;  // the slow action's requests, answered
  double work_seconds = 0;  // until its work was seen done
  bool work_done = false;

  double ratio() const { return busy.percentile(0.5) / std::max(1e-3, idle.percentile(0.5)); }
  bool met() const { return busy.errors == 0 && ratio() <= 1.5 && busy.percentile(0.99) < 1000; }
};

Outcome run_case(int port, const Case& c, std::chrono::milliseconds window) {
  Outcome o;
  o.c = &c;
  if (c.prepare) c.prepare();
  o.idle = run_stream(port, window);
  const auto began = Clock::now();
  std::thread slow([&] {
    c.slow();
    o.slow_seconds = seconds_since(began);
  });
  std::this_thread::sleep_for(100ms);  // the slow request goes in first
  o.busy = run_stream(port, window);
  slow.join();
  while (!(o.work_done = c.done(seconds_since(began))) && Clock::now() - began < WORK_LIMIT)
    std::this_thread::sleep_for(100ms);
  o.work_seconds = seconds_since(began);
  std::this_thread::sleep_for(500ms);  // whatever the work left behind settles before the next case
  return o;
}

void print_outcome(int number, const Outcome& o) {
  std::printf("%d %-9s idle p50 %7.1f ms p99 %7.1f ms (%zu) | busy p50 %8.1f ms p99 %8.1f ms (%zu, %d errors) | "
              "p50 ratio %6.2f | %s | slow request %.1f s, work %s after %.1f s\n",
              number, o.c->name.c_str(), o.idle.percentile(0.5), o.idle.percentile(0.99), o.idle.ms.size(),
              o.busy.percentile(0.5), o.busy.percentile(0.99), o.busy.ms.size(), o.busy.errors, o.ratio(),
              o.met() ? "goal met" : "goal MISSED", o.slow_seconds, o.work_done ? "done" : "NOT done",
              o.work_seconds);
}

CannedResponse page_after(const std::string& title, std::chrono::milliseconds delay) {
  CannedResponse r{200, {{"Content-Type", "text/html; charset=utf-8"}},
                   "<html><head><title>" + title + "</title></head><body><p>" + title +
                       ": notes on gardens, rivers and meshes.</p></body></html>"};
  r.stall_after = 0;  // headers at once, the page after the delay
  r.stall = delay;
  return r;
}

long long count(bracken::store::Connection& db, const std::string& sql, const std::string& arg) {
  return db.query_one<long long>(sql, arg).value_or(0);
}

// One archive line per page, about 600 bytes each, in the layout the program writes.
std::string make_archive(int pages) {
  std::string out = R"({"format":"bracken-archive","version":1,"exported":"2026-12-15T12:00:00"})" "\n";
  const char* words[] = {"river", "garden", "mesh", "radio", "tea", "maps", "weaving", "poems"};
  for (int i = 0; i < pages; ++i) {
    std::string body;
    for (int w = 0; w < 60; ++w) body += std::string(words[(i + w * 7) % 8]) + (w % 12 == 11 ? ". " : " ");
    nlohmann::ordered_json page = {{"type", "page"},
                                   {"url", "https://archive.example.org/" + std::to_string(i)},
                                   {"title", "Archived page " + std::to_string(i)},
                                   {"body", body},
                                   {"summary", body.substr(0, 100)},
                                   {"note", ""},
                                   {"tags", nlohmann::json::array({words[i % 8]})},
                                   {"last_modified", "2026-01-02T03:04:05"},
                                   {"reticulum_dest", ""},
                                   {"links", nlohmann::json::array()}};
    out += page.dump() + "\n";
  }
  out += R"({"type":"end","records":)" + std::to_string(pages) + "}\n";
  return out;
}

}  // namespace

int run(int argc, char** argv) {
  if (const std::string error = enter_test_network(); !error.empty()) {
    std::printf("responsive: skipped (%s)\n", error.c_str());
    return 0;
  }
  int seconds = 4;
  bool default_mesh = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--default-mesh-timeouts") default_mesh = true;
    else if (a == "--case" && i + 1 < argc) only.push_back(argv[++i]);
    else fail("usage: responsive_bench [--seconds N] [--default-mesh-timeouts] [--case NAME]...");
  }
  const std::chrono::milliseconds window{seconds * 1000};
  const double mesh_seconds = default_mesh ? 76 : MESH_SECONDS;

  // Everything the programs reach: the fixture site, the fake hub; nothing else.
  TestCa ca;
  FixtureSite site(ca, FIXTURE_IPV4, 443, {});
  for (int i = 0; i < FRIEND_PAGES; ++i)
    site.route("/friend/" + std::to_string(i), page_after("Friend page " + std::to_string(i), FRIEND_DELAY));
  for (int i = 0; i < PASTE_URLS; ++i)
    site.route("/paste/" + std::to_string(i), page_after("Pasted page " + std::to_string(i), PASTE_DELAY));
  site.route("/slow", page_after("A slow site", SLOW_SITE_DELAY));

  FakeHub hub;
  const std::string model = read_file(MODEL_DATA / "tiny" / "tiny-embed.onnx");
  hub.add_file(MODEL_REPO, "onnx/model_quantized.onnx", model, true);
  hub.add_file(MODEL_REPO, "tokenizer.json", read_file(MODEL_DATA / "tokenizer.json"), false);
  hub.add_file(MODEL_REPO, "tokenizer_config.json", "{}", false);
  hub.throttle_downloads(static_cast<std::size_t>(static_cast<double>(model.size()) / MODEL_SECONDS));
  TempDir hub_cache;
  ScopedEnv env;
  for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME", "http_proxy",
                           "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.unset(name);
  env.set("HF_HUB_CACHE", hub_cache.path().string());
  env.set("HF_ENDPOINT", hub.endpoint());
  env.set("CURL_CA_BUNDLE", ca.ca_file().string());
  if (default_mesh) env.unset("BRACKEN_TEST_MESH_TIERS");
  else env.set("BRACKEN_TEST_MESH_TIERS", MESH_TIERS);

  // A: the friend, sharing FRIEND_PAGES pages of the fixture site over Reticulum on TCP
  // 127.0.0.1. B: the program measured, a TCP client of A's stack.
  TempDir home_a, home_b;
  const int rns_port = free_port();
  fs::create_directories(home_a.path() / "rns");
  fs::create_directories(home_b.path() / "rns");
  std::ofstream(home_a.path() / "rns" / "config", std::ios::binary) << loopback_server_rns_config(rns_port);
  std::ofstream(home_b.path() / "rns" / "config", std::ios::binary) << loopback_client_rns_config(rns_port);
  auto a = Program::start_server({}, home_a.path());
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  if (!hash_line) fail("no destination hash from the friend");
  const std::string friend_hash = hash_line->substr(18, 34);
  {
    bracken::store::Connection c(home_a.path() / ".bracken" / "index.db");
    for (int i = 0; i < FRIEND_PAGES; ++i)
      c.run("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, ?, '', ?)",
            SITE + "/friend/" + std::to_string(i), "Friend page " + std::to_string(i), "Shared by the friend",
            std::string("2026-01-02T03:04:05"));
    c.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('sharing_enabled', '1'), ('site_name', 'fern')");
    c.commit();
  }
  auto b = Program::start_server({}, home_b.path());
  const int port = b->port();
  Browser web(port);
  bracken::store::Connection db(home_b.path() / ".bracken" / "index.db");
  std::mt19937_64 rng(std::random_device{}());

  std::vector<Case> cases;
  cases.push_back({"subscribe", "POST /subscriptions/add of a destination hash nobody answers", nullptr,
                   [&] { web.post("/subscriptions/add", {{"dest_hash", random_hash(rng)}}); },
                   [&](double t) { return t >= mesh_seconds; }, ""});
  std::string nobody_id;
  cases.push_back({"browse", "GET /subscriptions/browse/{id} of an unreachable subscription before its first sync",
                   [&] {
                     const std::string h = random_hash(rng);
                     db.run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'nobody')", h);
                     db.commit();
                     nobody_id = std::to_string(
                         db.query_one<long long>("SELECT id FROM subscriptions WHERE dest_hash = ?", h).value_or(0));
                   },
                   [&] { web.get("/subscriptions/browse/" + nobody_id); },
                   [&](double t) { return t >= mesh_seconds; }, ""});
  std::string friend_id;
  cases.push_back(
      {"pick", "POST /subscriptions/pick \"import all new\" of " + std::to_string(FRIEND_PAGES) +
                   " pages from a friend, each answering after " + std::to_string(FRIEND_DELAY.count()) + " ms",
       [&] {
         // Subscribed and synced first, so that the friend's pages are stored remote pages.
         // Read from the store, not from the answer: the subscription may be made in the
         // background after the answer.
         const std::string bare_hash = friend_hash.substr(1, 32);
         std::optional<long long> id;
         for (int attempt = 0; attempt < 5 && !id; ++attempt) {
           web.post("/subscriptions/add", {{"dest_hash", bare_hash}});
           const auto asked = Clock::now();
           while (!(id = db.query_one<long long>("SELECT id FROM subscriptions WHERE dest_hash = ?", bare_hash)) &&
                  Clock::now() - asked < 20s)
             std::this_thread::sleep_for(200ms);
         }
         if (!id) fail("could not subscribe to the friend");
         friend_id = std::to_string(*id);
         web.post("/subscriptions/sync/" + friend_id, {});
         const auto t = Clock::now();
         for (;;) {
           const std::string status =
               db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", "sync_status_" + friend_id)
                   .value_or("");
           if (status.starts_with("done:")) break;
           if (status.starts_with("error:") || Clock::now() - t > 120s) fail("the sync of the friend failed: " + status);
           std::this_thread::sleep_for(200ms);
         }
       },
       [&] { web.post("/subscriptions/pick", {{"sub_id", friend_id}, {"import_all", "1"}}); },
       [&](double) {
         return count(db, "SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/friend/%") >= FRIEND_PAGES;
       },
       ""});
  cases.push_back({"paste", "POST /import of a JSON paste of " + std::to_string(PASTE_URLS) +
                                " URLs, each answering after " + std::to_string(PASTE_DELAY.count()) + " ms",
                   nullptr,
                   [&] {
                     nlohmann::json entries = nlohmann::json::array();
                     for (int i = 0; i < PASTE_URLS; ++i)
                       entries.push_back({{"url", SITE + "/paste/" + std::to_string(i)}, {"note", "pasted"}});
                     web.post("/import", {{"data", entries.dump()}});
                   },
                   [&](double) {
                     return count(db, "SELECT count(*) FROM pages WHERE url LIKE ?", SITE + "/paste/%") >= PASTE_URLS;
                   },
                   ""});
  std::string archive;
  cases.push_back({"restore", "POST /restore of a " + std::to_string(ARCHIVE_PAGES) +
                                  "-page archive, answered at once with its job page, then the restore in the background",
                   [&] { archive = make_archive(ARCHIVE_PAGES); },
                   [&] { web.post_file("/restore", {}, "archive", "bench.jsonl", archive); },
                   [&](double) {
                     return count(db, "SELECT count(*) FROM pages WHERE url LIKE ?", "https://archive.example.org/%") >=
                            ARCHIVE_PAGES;
                   },
                   ""});
  // The collection by then holds the restored archive.
  std::atomic<bool> exported{false};
  cases.push_back({"export", "GET /export/archive of the collection (over " + std::to_string(ARCHIVE_PAGES) +
                                 " pages), its job page followed to the download, and the download",
                   [&] { exported = false; },
                   [&] {
                     Browser taker(port);
                     const HttpReply download = taker.download_archive(std::chrono::duration_cast<std::chrono::seconds>(WORK_LIMIT));
                     exported = download.status == 200 && download.body.ends_with("}\n") &&
                                download.body.find(R"({"type":"end")") != std::string::npos;
                   },
                   [&](double) { return exported.load(); },
                   ""});
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  const std::string no_runtime;
#else
  const std::string no_runtime = "built without ONNX Runtime";
#endif
  cases.push_back({"semantic", "POST /style switching semantic search on, then the first page saved (a manual "
                               "entry), which needs the model (download throttled to ~" + std::to_string(static_cast<int>(MODEL_SECONDS)) + " s)",
                   nullptr,
                   [&] {
                     web.post("/style", {{"site_name", "bracken"}, {"sharing_mode", "exclude_private"},
                                         {"tcp_enabled", "1"}, {"semantic_search", "1"}});
                     web.post("/add/manual", {{"url", "https://manual.example.org/"},
                                              {"manual_title", "Tide tables"},
                                              {"manual_description", "Monthly tide tables for the estuary."}});
                   },
                   [&](double) { return fs::exists(embed_model_dir(home_b.path()) / "model.onnx"); }, no_runtime});
  cases.push_back({"add", "POST /add of one URL whose site sends its page after " +
                              std::to_string(SLOW_SITE_DELAY.count()) + " s",
                   nullptr, [&] { web.post("/add", {{"url", SITE + "/slow"}}); },
                   [&](double t) {
                     // The fetch ends with the page or at the fetcher's wait time-out, whichever comes first.
                     return count(db, "SELECT count(*) FROM pages WHERE url = ?", SITE + "/slow") > 0 ||
                            t >= static_cast<double>(bracken::fetch::WAIT_TIMEOUT.count()) + 1;
                   },
                   ""});

  std::printf("responsive: a stream of GET /about, /, /pages, /style, one at a time, one due every %lld ms, "
              "%d s idle then %d s while each slow action runs; latency from when each request was due\n",
              static_cast<long long>(STREAM_INTERVAL.count()), seconds, seconds);
  std::printf("mesh time-outs: %s\n", default_mesh ? "the program's own (75 s for an unreachable hash)"
                                                   : (std::string("BRACKEN_TEST_MESH_TIERS=") + MESH_TIERS +
                                                      " (this build has the test seams): about 6 s for an "
                                                      "unreachable hash").c_str());
  std::printf("machine: %u cores, shared with other work\n", std::thread::hardware_concurrency());

  std::vector<Outcome> outcomes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) c.skipped = "not asked for";
    std::printf("%zu %-9s %s\n", i + 1, c.name.c_str(), c.what.c_str());
    if (!c.skipped.empty()) {
      std::printf("  skipped: %s\n", c.skipped.c_str());
      Outcome skipped;
      skipped.c = &c;
      outcomes.push_back(std::move(skipped));
      continue;
    }
    outcomes.push_back(run_case(port, c, window));
    print_outcome(static_cast<int>(i + 1), outcomes.back());
  }

  std::printf("\n| case | idle p50 ms | idle p99 ms | busy p50 ms | busy p99 ms | busy/idle p50 | busy errors | "
              "slow request s | goal |\n|---|---|---|---|---|---|---|---|---|\n");
  int met = 0, run = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (!o.c->skipped.empty()) {
      std::printf("| %zu %s | | | | | | | | skipped (%s) |\n", i + 1, o.c->name.c_str(), o.c->skipped.c_str());
      continue;
    }
    ++run;
    met += o.met();
    std::printf("| %zu %s | %.1f | %.1f | %.1f | %.1f | %.2f | %d | %.1f | %s |\n", i + 1, o.c->name.c_str(),
                o.idle.percentile(0.5), o.idle.percentile(0.99), o.busy.percentile(0.5), o.busy.percentile(0.99),
                o.ratio(), o.busy.errors, o.slow_seconds, o.met() ? "met" : "missed");
  }
  std::printf("goal (busy/idle p50 <= 1.5 and busy p99 < 1 s, no errors): met in %d of %d cases\n", met, run);
  return 0;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "responsive_bench: %s\n", e.what());
    return 1;
  }
}
