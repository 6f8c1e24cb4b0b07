// fetch_remote_sites of a 1.5 MB shared-site list from a second stack in this process, joined by
// TCP on 127.0.0.1 (path known): from the call to the parsed JSON, link set-up and teardown
// included, median of 5, against the bare stack doing the same exchange (open a link, one
// "/bracken" request, wait for the complete response, tear down) without the client around it
// (bench/rns-client).
#include "loopback_stacks.hpp"
#include "site_record.hpp"
#include "rns/link.hpp"
#include "rns/request.hpp"
#include "rns/reticulum.hpp"
#include "mesh/client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

constexpr int kRuns = 5;

// Takes the vector by value, so sorting leaves the caller's run order alone. With 5 samples it
// returns index 2 of the sorted copy, the true middle. It needs at least one sample, because the
// index is not checked.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Uses the monotonic clock, so a change of the system time during a run does not bend a sample.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A full shared-site list as /api/sites writes it (indented, non-ASCII escaped).
std::string site_list(std::size_t bytes) {
  std::mt19937 rng(11);
  json doc;
  doc["name"] = "friend";
  doc["sites"] = json::array();
  doc["all_urls"] = json::array();
  std::size_t estimate = 0;
  // The estimate only decides when to stop. It leaves out the deeper indentation and the escapes
  // of the final dump, which is why the report prints body.size() instead.
  while (estimate < bytes) {
    json site = bench::site_record(rng, 6, 14);
    const std::string url = site["url"];
    estimate += site.dump(2).size() + url.size() + 8;
    doc["all_urls"].push_back(url);
    // Moved last: the URL and the dumped size must be read before the move empties the record.
    doc["sites"].push_back(std::move(site));
  }
  return doc.dump(2, ' ', true);
}

// std::exit does not unwind main, so the destructors of its local stacks do not run on this path.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rns_client_bench: %s\n", what);
  std::exit(1);
}

}  // namespace

// Each run adds one sample to each of the three vectors: the bare link exchange, a parse of the
// same text alone, then the client call that combines both kinds of work. Taking them in turn
// spreads a slow spell over all three.
int main() {
  const std::string body = site_list(1'500'000);
  std::vector<double> bare, client, parse;
  {
    // The optional lets the stacks be constructed inside the try block, yet stay alive after it
    // for the whole measurement.
    std::optional<bench::LoopbackStacks> stacks;
    try {
      stacks.emplace("rns-client-bench");
    } catch (const std::exception& e) {
      fail(e.what());
    }
    rns::Reticulum& requester = *stacks->client;
    const auto& in = stacks->in;
    const auto& listener = stacks->listener;
    rns::Value record = rns::Value::map();
    record.set("status", 200);
    record.set("content_type", "application/json");
    record.set("body", body);
    record.set("headers", rns::Value::map());
    rns::RequestHandler handler;
    handler.path = "/bracken";
    handler.policy = rns::AllowPolicy::All;
    // Copies the record for each request, so that copy is part of both the bare and the client
    // timing.
    handler.generator = [&](const rns::RequestContext&) -> std::optional<rns::Value> { return record; };
    listener->register_request_handler(handler);

    auto& t = requester.transport();
    // A Reticulum destination hash covers the identity, the application name and the aspects, so
    // "bracken" and "server" must match the listening destination or the link would address
    // something else.
    const rns::Destination out(t.identities().recall(in->hash()), rns::Direction::Out, rns::DestinationType::Single,
                               "bracken", std::vector<std::string>{"server"});
    // Counted once before any clock starts, to check the client's result without adding a parse to
    // a sample.
    const std::size_t expected_sites = json::parse(body)["sites"].size();

    for (int run = 0; run < kRuns; ++run) {
      auto start = Clock::now();
      rns::LinkOptions options;
      options.mtu = 0x1FFFFF;
      auto link = rns::Link::open(t, out, {}, options);
      if (!link->await_established(10s)) fail("link not established");
      auto receipt = link->request("/bracken", rns::Value(), {}, 60s);
      if (receipt->wait(90s) != rns::RequestReceipt::Status::Ready) fail("request failed");
      link->teardown();
      // The sample closes after the teardown, as the client's timing includes one too; the
      // response check below stays outside it.
      bare.push_back(since(start));
      if (!receipt->response()) fail("no response");

      start = Clock::now();
      // Testing the size uses the parsed document, so the parse is not work with an ignored
      // result.
      if (json::parse(body)["sites"].size() == 0) fail("empty list");
      parse.push_back(since(start));

      start = Clock::now();
      const json got = bracken::mesh::fetch_remote_sites(requester, in->hexhash());
      client.push_back(since(start));
      if (got["sites"].size() != expected_sites) fail("wrong list");
    }
  }

  std::printf("fetch_remote_sites of a 1.5 MB site list from a stack on TCP 127.0.0.1, median of %d\n", kRuns);
  std::printf("  list size:                          %zu bytes\n", body.size());
  std::printf("  bare link + request + teardown:     %.3f s\n", median(bare));
  std::printf("  bare JSON parse of the list:        %.3f s\n", median(parse));
  std::printf("  fetch_remote_sites (parsed JSON):   %.3f s\n", median(client));
  std::printf("  ratio client / bare:                %.2f\n", median(client) / median(bare));
  return 0;
}
