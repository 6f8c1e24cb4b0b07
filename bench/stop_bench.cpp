// The clean stop: SIGTERM to exit, measured from the signal to the process's end, idle and with
// a background import that has fetches in hand (fixture sites that answer after 50 ms, and sites
// that hold every answer for 30 s), each against a bare process start and exit (`bracken
// --version`) in the same run, and once more with a subscription's sync waiting on a friend that
// never answers beside the held import. Goals: under 2 s idle, under 6 s busy. The fixture
// sites need a network namespace of the benchmark's own: run as root.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"

using namespace bracken::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 5, ENTRIES = 2000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sends SIGTERM and returns the milliseconds until the process ended, or -1 when it did not end
// with status 0.
double stop_time(Program& program) {
  const auto t = Clock::now();
  ::kill(program.pid(), SIGTERM);
  const auto status = program.wait_exit(std::chrono::seconds(60));
  const double ms = ms_since(t);
  if (status && *status == 0) return ms;
  std::fprintf(stderr, "exit status %d after SIGTERM; last lines:\n", status ? *status : -1);
  const auto lines = program.lines();
  for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  %s\n", lines[i].c_str());
  std::fprintf(stderr, "%s", program.error_output().c_str());
  return -1;
}

// Starts the program, uploads a file of ENTRIES pages under `prefix` and waits until the import
// has `fetched` pages done (0: until the first fetch reached a site); then stops it.
// With `with_sync`, a subscription to a destination nobody answers is synced first: its sync
// waits on the mesh (path, link, request) while the import runs.
double busy_stop_time(const std::string& prefix, const std::vector<std::unique_ptr<FixtureSite>>& sites, int fetched,
                      bool with_sync = false) {
  auto program = Program::start_server();
  Browser browser(program->port());
  if (with_sync) {
    {
      bracken::store::Connection db(program->home() / ".bracken" / "index.db");
      db.exec("INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'away')");
      db.commit();
    }
    if (browser.post("/subscriptions/sync/1", {}).status >= 400) {
      std::fprintf(stderr, "sync did not start\n");
      return -1;
    }
  }
  std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  for (int i = 0; i < ENTRIES; ++i)
    file += "<DT><A HREF=\"https://198.51.100." + std::to_string(7 + i % 4) + prefix + std::to_string(i) + "\">P</A>\n";
  file += "</DL><p>\n";
  if (browser.post_file("/import/upload", {}, "file", "bench.html", file).status != 200) {
    std::fprintf(stderr, "upload failed\n");
    return -1;
  }
  if (fetched > 0) {
    const std::string line = std::to_string(fetched) + " / ";
    if (!program->wait_for_line([&](const std::string& l) { return l.find(line) != std::string::npos; },
                                std::chrono::seconds(120))) {
      std::fprintf(stderr, "the import did not get to %d\n", fetched);
      return -1;
    }
  } else {
    int before = 0;
    for (const auto& s : sites) before += s->connections();
    for (int i = 0; i < 400; ++i) {
      int now = 0;
      for (const auto& s : sites) now += s->connections();
      if (now > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return stop_time(*program);
}

}  // namespace

int main() {
  if (!enter_test_network().empty()) {
    std::printf("stop: skipped (%s)\n", test_network_error().c_str());
    return 0;
  }
  for (int s = 1; s < 4; ++s)
    if (std::system(("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip addr replace 198.51.100." + std::to_string(7 + s) +
                     "/32 dev lo").c_str()) != 0)
      return 1;
  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  // Fresh sites for every busy run: a site serves one connection at a time, and the answers the
  // last run left held would hold up the next one.
  const auto fresh_sites = [&ca] {
    std::vector<std::unique_ptr<FixtureSite>> sites;
    for (int s = 0; s < 4; ++s)
      sites.push_back(std::make_unique<FixtureSite>(ca, "198.51.100." + std::to_string(7 + s), 443, std::vector<std::string>{}));
    for (int i = 0; i < ENTRIES; ++i) {
      CannedResponse quick{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<title>Page</title><p>text</p>"};
      quick.stall_after = 0;
      quick.stall = std::chrono::milliseconds(50);
      sites[i % 4]->route("/quick/" + std::to_string(i), quick);
      CannedResponse held = quick;
      held.stall = std::chrono::seconds(30);
      sites[i % 4]->route("/held/" + std::to_string(i), held);
    }
    return sites;
  };

  std::vector<double> bare, idle, quick, held, held_sync;
  for (int run = 0; run < RUNS; ++run) {
    auto t = Clock::now();
    { Program p({"--version"}); p.wait_exit(); }
    bare.push_back(ms_since(t));
    auto program = Program::start_server();
    idle.push_back(stop_time(*program));
    quick.push_back(busy_stop_time("/quick/", fresh_sites(), 100));
    held.push_back(busy_stop_time("/held/", fresh_sites(), 0));
    held_sync.push_back(busy_stop_time("/held/", fresh_sites(), 0, true));
  }
  for (const auto* v : {&idle, &quick, &held, &held_sync})
    if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
      std::fprintf(stderr, "a stop failed or did not exit 0\n");
      return 1;
    }
  const double b = median(bare);
  std::printf("SIGTERM to exit, median of %d; bare process (--version) %.1f ms:\n", RUNS, b);
  std::printf("  idle: %.1f ms (ratio %.2f; goal < 2000 ms)\n", median(idle), median(idle) / b);
  std::printf("  importing, sites answering after 50 ms: %.1f ms (ratio %.2f; goal < 6000 ms)\n", median(quick),
              median(quick) / b);
  std::printf("  importing, fetches in hand held for 30 s: %.1f ms (ratio %.2f; goal < 6000 ms)\n", median(held),
              median(held) / b);
  std::printf("  the same with a sync waiting on a friend that never answers: %.1f ms (ratio %.2f; goal < 6000 ms)\n",
              median(held_sync), median(held_sync) / b);
  return 0;
}
