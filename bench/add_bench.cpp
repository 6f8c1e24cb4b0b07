// Putting pages in and taking them out, through HTTP against the real program:
//   import  100 entries from a fixture site over TLS (one POST /import), in pages per second
//   export  100,000 pages as the ten batch requests /export?batch=0..9, in pages per second,
//           and the ratio of that time to 10 × the time of one batch of a 10,000-page store:
//           about 1 when export time grows linearly with the number of pages.
// The fixture site lives at a documentation-range address inside a network namespace that this
// process makes for itself, as in the end-to-end tests (root needed; without it the import part
// is skipped).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int IMPORT_ENTRIES = 100, IMPORT_ROUNDS = 5, EXPORT_ROUNDS = 5;
constexpr long long BATCH = 10000, TOTAL = 100000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Adds pages up to `count` rows straight into the program's store (WAL lets both write).
void seed_pages(const Program& program, long long from, long long count) {
  bracken::store::Connection c(program.home() / ".bracken" / "index.db");
  c.exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO pages (url, title, body, note) SELECT 'https://p.example/page/' || i, "
         "'Page ' || i || ' caf\xc3\xa9', 'body text of page ' || i, 'note ' || i FROM n");
  c.commit();
}

// Fetches one export batch and checks it is whole.
void export_batch(int port, long long batch, long long expected_rows) {
  const HttpReply r = http_get(port, "/export?batch=" + std::to_string(batch));
  long long rows = 0;
  for (std::size_t at = 0; (at = r.body.find("\n  {\n", at)) != std::string::npos; ++at) ++rows;
  if (r.status != 200 || rows != expected_rows) {
    std::fprintf(stderr, "export batch %lld: status %d, %lld rows (expected %lld)\n", batch, r.status, rows,
                 expected_rows);
    std::exit(1);
  }
}

void bench_import() {
  if (!test_network_error().empty()) {
    std::printf("import: skipped (%s)\n", test_network_error().c_str());
    return;
  }
  TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);  // inherited by the program
  FixtureSite site(ca, FIXTURE_IPV4, 443, {});
  std::string data = "[";
  for (int i = 0; i < IMPORT_ENTRIES; ++i) {
    const std::string path = "/item/" + std::to_string(i);
    site.route(path, {200, {{"Content-Type", "text/html; charset=utf-8"}},
                      "<html><head><title>Item " + std::to_string(i) +
                          "</title><meta name=\"description\" content=\"A fixture page for the import benchmark.\">"
                          "</head><body><p>Some text to index.</p><a href=\"/item/next\">next</a></body></html>"});
    data += (i ? ", " : "") + std::string("{\"url\": \"https://") + FIXTURE_IPV4 + path + "\", \"note\": \"n\"}";
  }
  data += "]";

  auto program = Program::start_server();
  Browser browser(program->port());
  const std::string expected = "Imported " + std::to_string(IMPORT_ENTRIES) + " page(s). 0 error(s).";
  std::vector<double> times;
  for (int round = 0; round < IMPORT_ROUNDS; ++round) {
    const auto t = Clock::now();
    HttpReply r = browser.post("/import", {{"data", data}});
    // The import runs in the background: follow its page until it ends.
    const auto at = r.body.find("/import?job=");
    if (at != std::string::npos) {
      const std::string target = r.body.substr(at, r.body.find('"', at) - at);
      while (r.body.find("Importing ") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r = browser.get(target);
      }
    }
    times.push_back(seconds_since(t));
    if (r.body.find(expected) == std::string::npos) {
      std::fprintf(stderr, "import failed: %s\n", r.body.substr(0, 2000).c_str());
      std::exit(1);
    }
  }
  const double m = median(times);
  std::printf("import of %d entries (fetch over TLS + save each): median %.1f ms, %.0f pages/s\n", IMPORT_ENTRIES,
              m * 1e3, IMPORT_ENTRIES / m);
}

void bench_export() {
  auto program = Program::start_server();
  const int port = program->port();

  seed_pages(*program, 1, BATCH);
  export_batch(port, 0, BATCH);  // warm up
  std::vector<double> small;
  for (int round = 0; round < EXPORT_ROUNDS; ++round) {
    const auto t = Clock::now();
    export_batch(port, 0, BATCH);
    small.push_back(seconds_since(t));
  }

  seed_pages(*program, BATCH + 1, TOTAL);
  std::vector<double> large;
  for (int round = 0; round < EXPORT_ROUNDS; ++round) {
    const auto t = Clock::now();
    for (long long batch = 0; batch < TOTAL / BATCH; ++batch) export_batch(port, batch, BATCH);
    large.push_back(seconds_since(t));
  }
  export_batch(port, TOTAL / BATCH, 0);

  const double t10k = median(small), t100k = median(large);
  std::printf("export of %lld pages (one batch): median %.1f ms, %.0f pages/s\n", BATCH, t10k * 1e3, BATCH / t10k);
  std::printf("export of %lld pages (%lld batch requests): median %.1f ms, %.0f pages/s\n", TOTAL, TOTAL / BATCH,
              t100k * 1e3, TOTAL / t100k);
  std::printf("linearity: time for %lld pages / (%lld x time for %lld pages) = %.2f\n", TOTAL, TOTAL / BATCH, BATCH,
              t100k / (static_cast<double>(TOTAL / BATCH) * t10k));
}

}  // namespace

int main() {
  enter_test_network();  // before any thread: only threads and children started later inherit it
  bench_import();
  bench_export();
  return 0;
}
