// One "/bracken" request over a link between two whole stacks in this process, joined by TCP on
// 127.0.0.1, answered with a 1.5 MB shared-site list, then the same request again (the body's
// compressed segments now come from the segment cache): time from sending each request to the
// complete response, median of 5 (a new body every run), against a bare bzip2 compress +
// decompress of the bytes the response carries (bench/rns-link).
#include "bz2.hpp"
#include "loopback_stacks.hpp"
#include "rns/link.hpp"
#include "rns/request.hpp"
#include "rns/resource.hpp"
#include "rns/reticulum.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

// Sorts its own copy and returns the middle element, index 2 of 5. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A shared-site list as instances serve it: many records with url, title, note and tags.
std::string site_list(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"river", "notes", "garden", "linux", "recipes", "maps", "audio",
                                          "history", "physics", "poems", "bicycles", "radio", "weaving", "tea"};
  auto word = [&] { return words[rng() % words.size()]; };
  nlohmann::ordered_json sites = nlohmann::ordered_json::array();
  std::size_t estimate = 0;
  while (estimate < bytes) {
    nlohmann::ordered_json site;
    std::string url = "https://";
    url.append(word()).append("-").append(std::to_string(rng() % 100000)).append(".example.org/");
    url.append(word()).append("/").append(std::to_string(rng() % 1000000));
    site["url"] = url;
    std::string title = word();
    title.append(" ").append(word()).append(" — ").append(word()).append(" ").append(std::to_string(rng() % 500));
    site["title"] = title;
    std::string note;
    // n is drawn once, in the initializer, and gives 6 to 19 words. Drawing it in the condition
    // would change the limit at each step.
    for (int i = 0, n = 6 + static_cast<int>(rng() % 14); i < n; ++i) {
      if (i) note += ' ';
      note += word();
    }
    site["note"] = note;
    auto tags = nlohmann::ordered_json::array();
    // Gives 1 to 4 tags; the same word can be drawn twice.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) tags.push_back(word());
    site["tags"] = tags;
    // The added 1 stands for the comma between records. The loop stops at the first record that
    // reaches the target, so the list may run over by part of one record.
    estimate += site.dump().size() + 1;
    sites.push_back(std::move(site));
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["sites"] = std::move(sites);
  return doc.dump();
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rns_link_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

// Both requests of a run go over one link that stays open, so link set-up is in no sample. A run
// first times the bare compression of its body, then the first request for that body, then the
// repeat.
int main() {
  std::vector<std::string> bodies;
  // Seeds 11 to 15 give each run its own text. With one shared body, the first request of a later
  // run could be served from segments cached earlier.
  for (int run = 0; run < kRuns; ++run) bodies.push_back(site_list(1'500'000, 11 + static_cast<unsigned>(run)));
  double bare_median = 0, first_median = 0, repeat_median = 0;
  {
    std::optional<bench::LoopbackStacks> stacks;
    try {
      stacks.emplace("rns-link-bench");
    } catch (const std::exception& e) {
      fail(e.what());
    }
    rns::Reticulum& client = *stacks->client;
    const auto& in = stacks->in;
    const auto& listener = stacks->listener;
    // Atomic because the main thread writes it while the generator may read it on a thread of the
    // stack.
    std::atomic<std::size_t> current{0};  // the body this run answers with
    rns::RequestHandler handler;
    handler.path = "/bracken";
    handler.policy = rns::AllowPolicy::All;
    handler.generator = [&](const rns::RequestContext&) -> std::optional<rns::Value> {
      // The index is read when the request is answered, so one registered handler can serve a
      // different body in each run.
      return rns::Value(bodies[current.load()]);
    };
    listener->register_request_handler(handler);

    auto& t = client.transport();
    const rns::Destination out(t.identities().recall(in->hash()), rns::Direction::Out, rns::DestinationType::Single,
                               "bracken", std::vector<std::string>{"server"});
    auto link = rns::Link::open(t, out);
    if (!link->await_established(10s)) fail("link not established");

    // The clock stops as soon as the response is ready; the comparison with the expected body
    // comes after, so its cost is not measured. The comparison also catches an answer made from
    // another run's body.
    auto timed_request = [&](const std::string& body) {
      const auto start = Clock::now();
      auto receipt = link->request("/bracken", rns::Value(), {}, 60s);
      if (receipt->wait(90s) != rns::RequestReceipt::Status::Ready) fail("request failed");
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const auto response = receipt->response();
      // The order matters: the response and then its text are tested for presence before the text
      // is dereferenced.
      if (!response || !response->as_text() || *response->as_text() != body) fail("wrong response");
      return seconds;
    };

    std::vector<double> bare, first, repeat;
    volatile std::size_t sink = 0;
    for (int run = 0; run < kRuns; ++run) {
      const std::string& body = bodies[static_cast<std::size_t>(run)];
      // The bytes the response resource carries, compressed per segment as the resource does.
      const rns::Bytes carried = rns::pack_response(rns::Bytes(16, 0), rns::Value(body));
      // Started after the response has been packed, so the baseline holds only compression and
      // decompression.
      auto start = Clock::now();
      // Steps by the segment limit, and std::min shortens the last segment to what remains. For
      // example, a limit of 100 and 250 bytes would give segments of 100, 100 and 50.
      for (std::size_t off = 0; off < carried.size(); off += rns::resource::kMaxEfficientSize) {
        const rns::ByteView segment =
            rns::ByteView(carried).subspan(off, std::min(rns::resource::kMaxEfficientSize, carried.size() - off));
        // Adding the size to a volatile makes the result observable, so the work cannot be
        // optimized away.
        sink = sink + rns::bz2::decompress(rns::bz2::compress(segment), segment.size())->size();
      }
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());

      // Must be set before the first request of the run. It then stays unchanged for the repeat,
      // which is what makes the second request ask for identical bytes.
      current = static_cast<std::size_t>(run);
      first.push_back(timed_request(body));
      repeat.push_back(timed_request(body));
    }
    // Done once after all runs, so teardown is not part of the request times either.
    link->teardown();
    bare_median = median(bare);
    first_median = median(first);
    repeat_median = median(repeat);
  }

  std::printf("1.5 MB site-list JSON over a link between two stacks on TCP 127.0.0.1, median of %d\n", kRuns);
  // Shows the first body only; the other seeds give slightly different lengths. This is the JSON
  // text, without the packing around it.
  std::printf("  response size:                  %zu bytes\n", bodies[0].size());
  std::printf("  bare bz2 compress + decompress: %.3f s\n", bare_median);
  std::printf("  first request of a body:        %.3f s\n", first_median);
  std::printf("  same body again (cached):       %.3f s\n", repeat_median);
  std::printf("  ratio first / bare bz2:         %.2f\n", first_median / bare_median);
  std::printf("  ratio repeat / bare bz2:        %.2f\n", repeat_median / bare_median);
  return 0;
}
