// Two programs joined by Reticulum over TCP on 127.0.0.1 (A a TCP server interface, B a TCP
// client to it). A shares 5,000 pages (written straight into its database); B is subscribed.
// Printed, each next to its baseline from the same run:
//   sync       time from B's POST "sync now" to its status "done:5000" (a full sync: the list
//              fetched over the mesh, checked and stored), median of 5, against a bare
//              `rns-node --request` of the same list from A with B's configuration (process
//              start, path, link, request, response printed); and B's peak resident memory
//              during a sync (VmHWM, reset before each sync through clear_refs)
//   partial    time from "sync now" to "done:10" after A changed 10 pages and deleted 5 (the
//              changes since B's last sync: 10 records and 5 removed URLs), median of 5, and the
//              bytes of that answer's JSON, against the full sync above and the full list's bytes
//   start-up   to listening, with a TCP server interface on loopback against a Reticulum
//              configuration with no interfaces (both include the 2-second wait for interfaces)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "shared_list.hpp"
#include "support/browser.hpp"
#include "support/program.hpp"

using namespace bracken::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int PAGES = 5000;
constexpr int RUNS = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mesh_bench: %s\n", what.c_str());
  std::exit(1);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A /proc/<pid>/status value in kB.
long proc_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Sets the process's peak resident size back to its current size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// PAGES pages with notes and one to three tags each, about 1.5 MB as a full shared list.
void fill(const fs::path& db_path) {
  bracken::bench::fill_shared_list(db_path, PAGES,
                                   {"river", "notes", "garden", "linux", "recipes", "maps", "audio", "history",
                                    "physics", "poems", "bicycles", "radio", "weaving", "tea"},
                                   7);
}

std::unique_ptr<Program> start(const fs::path& home) {
  auto p = Program::start_server({}, home);
  if (!p) fail("bracken did not start");
  return p;
}

}  // namespace

int main() {
  // ---- Start-up to listening ----
  std::vector<double> with_mesh, without;
  for (int i = 0; i < RUNS; ++i) {
    {
      TempDir home;
      write(home.path() / "rns" / "config", ISOLATED_RNS_CONFIG);
      const auto t = Clock::now();
      auto p = start(home.path());
      without.push_back(seconds_since(t));
    }
    {
      TempDir home;
      write(home.path() / "rns" / "config", loopback_server_rns_config(free_port()));
      const auto t = Clock::now();
      auto p = start(home.path());
      with_mesh.push_back(seconds_since(t));
    }
  }
  std::printf("start-up to listening: mesh on (TCP server on loopback) median %.3f s; no interfaces %.3f s; ratio %.2f\n",
              median(with_mesh), median(without), median(with_mesh) / median(without));
  std::fflush(stdout);

  // ---- Two instances ----
  TempDir home_a, home_b, home_node;
  const int rns_port = free_port();
  write(home_a.path() / "rns" / "config", loopback_server_rns_config(rns_port));
  write(home_b.path() / "rns" / "config", loopback_client_rns_config(rns_port));
  write(home_node.path() / "rns" / "config", loopback_client_rns_config(rns_port));
  auto a_start = std::async(std::launch::async, [&] { return start(home_a.path()); });
  auto b_start = std::async(std::launch::async, [&] { return start(home_b.path()); });
  auto a = a_start.get();
  auto b = b_start.get();
  const auto hash_line = a->wait_for_line_starting("Destination hash: <");
  if (!hash_line) fail("no destination hash from A");
  const std::string pretty = hash_line->substr(18, 34), hash = pretty.substr(1, 32);

  fill(a->home() / ".bracken" / "index.db");
  Browser a_web(a->port()), b_web(b->port());
  const std::size_t list_bytes = a_web.get("/api/sites").body.size();

  const HttpReply subscribed = b_web.follow(b_web.post("/subscriptions/add", {{"dest_hash", pretty}}));
  if (subscribed.body.find("Subscribed to fern.") == std::string::npos) fail("B could not subscribe");
  bracken::store::Connection b_db(b->home() / ".bracken" / "index.db");
  const std::string id = std::to_string(b_db.query_one<std::int64_t>("SELECT id FROM subscriptions").value_or(0));
  const std::string status_key = "sync_status_" + id;

  // One full sync: the list comes whole and all 5,000 rows are written anew.
  auto full_sync = [&] {
    b_db.run("UPDATE subscriptions SET last_sync = '', watermark = ''");
    b_db.run("DELETE FROM remote_pages");
    b_db.commit();
    const auto t = Clock::now();
    const HttpReply r = b_web.post("/subscriptions/sync/" + id, {});
    if (r.status != 302) fail("sync now did not redirect");
    for (;;) {
      const std::string status =
          b_db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", status_key).value_or("");
      if (status == "done:" + std::to_string(PAGES)) break;
      if (status.starts_with("error:") || status.starts_with("done:")) fail("sync ended with " + status);
      if (seconds_since(t) > 300) fail("sync did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seconds_since(t);
  };

  const std::string data = R"({"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""})";
  // The node's whole run, and the part of it from its link being up to its exit.
  std::vector<double> bare_exchanges;
  auto bare_request = [&] {
    const auto t = Clock::now();
    Program node({"--config", (home_node.path() / "rns").string(), "--request", hash, "--request-path", "/bracken",
                  "--app", "bracken.server", "--data", data, "--timeout", "120"},
                 home_node.path(), RNS_NODE_BINARY);
    const bool linked = node.wait_for_line_starting("link ", std::chrono::seconds(150)).has_value();
    const double link_up = seconds_since(t);
    const auto code = node.wait_exit(std::chrono::seconds(150));
    const double took = seconds_since(t);
    if (linked) bare_exchanges.push_back(took - link_up);
    if (code != 0) fail("rns-node --request failed: " + node.error_output());
    bool answered = false;
    for (const auto& line : node.lines())
      answered |= line.starts_with("response ") && line.find("\"status\":200") != std::string::npos;
    if (!answered) fail("rns-node got no 200 answer");
    return took;
  };

  full_sync();     // warm-up: both sides' caches, B's path and identity
  bare_request();  // and the node's identity file
  bare_exchanges.clear();
  std::vector<double> syncs, bares;
  long peak_kb = 0;
  const long rss_before_kb = proc_kb(b->pid(), "VmRSS");
  for (int i = 0; i < RUNS; ++i) {
    reset_peak(b->pid());
    syncs.push_back(full_sync());
    peak_kb = std::max(peak_kb, proc_kb(b->pid(), "VmHWM"));
    bares.push_back(bare_request());
  }
  const double s = median(syncs), r = median(bares);
  std::printf("full sync of %d shared pages (%.2f MB of JSON): POST sync now to done:%d median %.3f s; "
              "bare rns-node --request %.3f s; ratio %.2f\n",
              PAGES, static_cast<double>(list_bytes) / 1e6, PAGES, s, r, s / r);
  std::printf("  (rns-node from its link up to its exit: median %.3f s; the rest is process start, path and link)\n",
              median(bare_exchanges));
  std::printf("B's resident memory: %.1f MB before the syncs, peak during a sync (VmHWM) %.1f MB\n",
              static_cast<double>(rss_before_kb) / 1024, static_cast<double>(peak_kb) / 1024);

  // ---- Partial syncs: 10 pages changed and 5 deleted on A since B's last sync ----
  bracken::store::Connection a_db(a->home() / ".bracken" / "index.db");
  a_db.exec("PRAGMA foreign_keys = ON");
  std::vector<double> partials;
  std::size_t partial_bytes = 0;
  for (int i = 0; i < RUNS; ++i) {
    const int base = 1 + i * 15;  // ids never touched before in this loop
    // Edited as the edit form does: the new title moves last_modified.
    a_db.run("UPDATE pages SET title = title || ' (edited)', last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') "
             "WHERE id >= ? AND id < ?",
             base, base + 10);
    a_db.run("DELETE FROM pages WHERE id >= ? AND id < ?", base + 10, base + 15);
    a_db.commit();
    // An answer offers again what changed in the very second of the snapshot its `since` names:
    // the sync comes a second after the changes, so that the next answer holds only its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string since = b_db.query_one<std::string>("SELECT watermark FROM subscriptions").value_or("");
    partial_bytes = a_web.get("/api/sites?since=" + since).body.size();
    const auto t = Clock::now();
    if (b_web.post("/subscriptions/sync/" + id, {}).status != 302) fail("sync now did not redirect");
    for (;;) {
      const std::string status =
          b_db.query_one<std::string>("SELECT value FROM settings WHERE key = ?", status_key).value_or("");
      if (status == "done:10") break;
      if (status.starts_with("error:") || status.starts_with("done:")) fail("partial sync ended with " + status);
      if (seconds_since(t) > 300) fail("partial sync did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    partials.push_back(seconds_since(t));
    const auto held = b_db.query_one<std::int64_t>("SELECT count(*) FROM remote_pages").value_or(0);
    if (held != PAGES - 5 * (i + 1)) fail("partial sync left " + std::to_string(held) + " remote pages");
  }
  std::printf("partial sync of 10 changed and 5 deleted pages of %d: %zu bytes of JSON (full list %zu, ratio %.4f); "
              "POST sync now to done:10 median %.3f s; full sync %.3f s; ratio %.2f\n",
              PAGES, partial_bytes, list_bytes, static_cast<double>(partial_bytes) / static_cast<double>(list_bytes),
              median(partials), s, median(partials) / s);
  return 0;
}
