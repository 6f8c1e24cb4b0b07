// Importing a collection in the background, against fixture HTTPS sites that answer each
// request after 50 ms (eight sites at documentation-range addresses in a network namespace of
// this process; root needed):
//   rate     the import worker (fetch_page and the save of each entry) over RATE_ENTRIES
//            entries, 4 fetches at a time against 1 at a time, and against bare libcurl GETs of
//            the same URLs one at a time (the library alone, the floor for 1 at a time)
//   program  the real program importing a 10,000-entry bookmark file uploaded through the add
//            page: pages per second, and the search page's p95 while the import runs against
//            its p95 once the import is done (busy searches run after 9,000 of 10,000 pages are in, so
//            both see about the same index size), with the ratio
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetch.hpp"
#include "store/store.hpp"
#include "library/jobs.hpp"
#include "support/browser.hpp"
#include "support/fixture_site.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

using namespace bracken;
using namespace bracken::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SITES = 8, RATE_ENTRIES = 400, PROGRAM_ENTRIES = 10000, SEARCHES = 200;
constexpr std::chrono::milliseconds DELAY{50};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 95 / 100];
}

std::string address(int site) { return "198.51.100." + std::to_string(7 + site); }
std::string url_of(int i) { return "https://" + address(i % SITES) + "/p/" + std::to_string(i); }

CannedResponse slow_page(int i) {
  CannedResponse r{200, {{"Content-Type", "text/html; charset=utf-8"}},
                   "<html><head><title>Page " + std::to_string(i) + "</title></head><body><p>Text of page " +
                       std::to_string(i) + " about gardens and meshes.</p><a href=\"/p/x\">x</a></body></html>"};
  r.stall_after = 0;  // headers at once, the body after the delay
  r.stall = DELAY;
  return r;
}

double import_rate(int parallel, int from) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  store::init_db();
  library::ParseResult parsed;
  for (int i = from; i < from + RATE_ENTRIES; ++i) parsed.entries.push_back({url_of(i), "", "", {}, ""});
  library::create_import_job("rate.txt", library::Format::text, parsed);
  const auto t = Clock::now();
  {
    library::ImportRunner runner([](const std::string& url) { return fetch::fetch_page(url); }, parallel);
    runner.wake();
    runner.wait_idle();
  }
  return RATE_ENTRIES / seconds_since(t);
}

double bare_curl_rate(int from, const std::string& ca) {
  const auto t = Clock::now();
  for (int i = from; i < from + RATE_ENTRIES; ++i) {
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url_of(i).c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK) {
      std::fprintf(stderr, "bare curl failed on %s\n", url_of(i).c_str());
      std::exit(1);
    }
    curl_easy_cleanup(h);
  }
  return RATE_ENTRIES / seconds_since(t);
}

std::vector<double> search_times(int port) {
  std::vector<double> times;
  for (int i = 0; i < SEARCHES; ++i) {
    const auto t = Clock::now();
    const HttpReply r = http_get(port, "/?q=gardens+page+" + std::to_string(i));
    times.push_back(seconds_since(t));
    if (r.status != 200) {
      std::fprintf(stderr, "search failed: %d\n", r.status);
      std::exit(1);
    }
  }
  return times;
}

}  // namespace

int main() {
  if (!enter_test_network().empty()) {
    std::printf("import: skipped (%s)\n", test_network_error().c_str());
    return 0;
  }
  for (int s = 1; s < SITES; ++s)
    if (std::system(("PATH=/usr/sbin:/sbin:/usr/bin:/bin ip addr replace " + address(s) + "/32 dev lo").c_str()) != 0)
      return 1;
  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  std::vector<std::unique_ptr<FixtureSite>> sites;
  for (int s = 0; s < SITES; ++s) sites.push_back(std::make_unique<FixtureSite>(ca, address(s), 443, std::vector<std::string>{}));
  const int total = PROGRAM_ENTRIES + 3 * RATE_ENTRIES;
  for (int i = 0; i < total; ++i) sites[i % SITES]->route("/p/" + std::to_string(i), slow_page(i));

  // Each run fetches URLs of its own, so no run reads another's pages from a cache.
  const char* const home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  const double one = import_rate(1, PROGRAM_ENTRIES);
  const double four = import_rate(4, PROGRAM_ENTRIES + RATE_ENTRIES);
  const double bare = bare_curl_rate(PROGRAM_ENTRIES + 2 * RATE_ENTRIES, ca.ca_file().string());
  ::setenv("HOME", saved_home.c_str(), 1);
  std::printf("import worker, %d entries over %d sites answering after %lld ms:\n", RATE_ENTRIES, SITES,
              static_cast<long long>(DELAY.count()));
  std::printf("  1 at a time: %.1f pages/s; 4 at a time: %.1f pages/s; ratio 4/1: %.2f\n", one, four, four / one);
  std::printf("  bare libcurl GETs 1 at a time: %.1f pages/s; ratio worker(1)/bare: %.2f\n", bare, one / bare);

  auto program = Program::start_server();
  Browser browser(program->port());
  std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  for (int i = 0; i < PROGRAM_ENTRIES; ++i)
    file += "<DT><A HREF=\"" + url_of(i) + "\" ADD_DATE=\"1600000000\">Page " + std::to_string(i) + "</A>\n";
  file += "</DL><p>\n";
  const auto t = Clock::now();
  const HttpReply r = browser.post_file("/import/upload", {}, "file", "bench.html", file);
  if (r.body.find("Importing 10,000 page(s)") == std::string::npos) {
    std::fprintf(stderr, "upload failed: %s\n", r.body.substr(0, 2000).c_str());
    return 1;
  }
  const double upload = seconds_since(t);
  // Searched near the end of the import, so that the index is about as large as when the idle
  // figure is taken right after it (measured at once after the upload, the busy searches would
  // run on an almost empty index and look faster than idle).
  if (!program->wait_for_line([](const std::string& l) { return l.find("9,000 / 10,000 fetched") != std::string::npos; },
                              std::chrono::seconds(1800))) {
    std::fprintf(stderr, "the import did not get to 9,000\n");
    return 1;
  }
  const std::vector<double> busy = search_times(program->port());
  if (!program->wait_for_line([](const std::string& l) { return l.find("10,000 / 10,000 fetched") != std::string::npos; },
                              std::chrono::seconds(1800))) {
    std::fprintf(stderr, "the import did not finish\n");
    return 1;
  }
  const double took = seconds_since(t);
  const std::vector<double> idle = search_times(program->port());
  std::printf("program, %d-entry bookmark file: upload answered in %.0f ms; all fetched in %.1f s, %.1f pages/s\n",
              PROGRAM_ENTRIES, upload * 1e3, took, PROGRAM_ENTRIES / took);
  std::printf("  search page p95 while importing: %.1f ms; idle: %.1f ms; ratio: %.2f (target <= 1.5)\n",
              p95(busy) * 1e3, p95(idle) * 1e3, p95(busy) / p95(idle));
  return 0;
}
