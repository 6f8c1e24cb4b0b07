// The mesh site-list client against real stacks over TCP on 127.0.0.1, in this process: the
// requester runs a TCP server interface, each fake instance is a TCP client of it and answers
// "/bracken" the way a Bracken request gate does (or the way a broken or hostile one might).
// Short time-out tiers keep the waits to fractions of a second.
#include "mesh/client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/tcp_server.hpp"
#include "rns/destination.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"
#include "rns/value.hpp"
#include "stack_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using bracken::mesh::ConnectionError;
using bracken::mesh::FetchLimits;
using bracken::mesh::Failure;
using bracken::mesh::SharingDisabledError;
using bracken::mesh::TimeoutTier;
using bracken::mesh::fetch_remote_sites;
using rns::testing::TempDir;
using rns::testing::write_config;

namespace {

using Clock = std::chrono::steady_clock;

// Four times as long in the second tier, like the real table.
constexpr std::array<TimeoutTier, 2> SHORT_TIERS{{{0.3, 4, 4, 0.02}, {1.2, 8, 8, 0.05}}};
constexpr std::array<TimeoutTier, 2> QUICK_REQUEST_TIERS{{{0.3, 4, 0.3, 0.02}, {1.2, 8, 1.2, 0.05}}};

FetchLimits short_limits() { return FetchLimits{SHORT_TIERS}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string random_hex_hash() {
  std::random_device rd;
  rns::Bytes b(16);
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  return rns::to_hex(b);
}

// A response record as the request gate returns it.
rns::Value record(int status, std::string body) {
  rns::Value r = rns::Value::map();
  r.set("status", status);
  r.set("content_type", "application/json");
  r.set("body", std::move(body));
  r.set("headers", rns::Value::map());
  return r;
}

std::string path_of_request(const rns::Value& request) {
  const rns::Value* path = request.find("path");
  return path && path->as_text() ? *path->as_text() : "";
}

// A site list of about `bytes` of JSON text, as /api/sites writes it.
std::string site_list(std::size_t bytes) {
  json doc;
  doc["name"] = "friend";
  doc["sites"] = json::array();
  doc["all_urls"] = json::array();
  std::mt19937 rng(11);
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    json site;
    site["url"] = "https://example.org/page/" + std::to_string(i) + "/" + std::to_string(rng());
    site["title"] = "Page " + std::to_string(rng()) + " \u00e9t\u00e9";
    site["note"] = "a note about " + std::to_string(rng());
    site["tags"] = json::array({"one", "two"});
    site["last_modified"] = "2026-01-02T03:04:05";
    size += site.dump().size() + site["url"].get<std::string>().size();
    doc["all_urls"].push_back(site["url"]);
    doc["sites"].push_back(std::move(site));
  }
  return doc.dump(2, ' ', true);
}

// The requesting node: a TCP server on 127.0.0.1 that the fake instances connect to.
struct Requester {
  TempDir dir;
  std::shared_ptr<rns::Reticulum> stack;
  std::uint16_t port = 0;

  Requester() {
    write_config(dir.path / "rns", rns::testing::LOOPBACK_TCP_SERVER);
    stack = std::make_shared<rns::Reticulum>(dir.path / "rns");
    port = rns::testing::tcp_server_port(*stack);
  }
};

// Another instance: a stack with the "bracken"/"server" destination and a "/bracken" handler
// that records each request and answers with `answer` (nullopt: no answer at all).
struct Instance {
  using Answer = std::function<std::optional<rns::Value>(const rns::Value& request)>;

  TempDir dir;
  std::unique_ptr<rns::Reticulum> stack;
  std::shared_ptr<rns::Destination> in;
  std::shared_ptr<rns::LinkListener> listener;
  std::atomic<int> established{0};
  std::atomic<int> closed_by_requester{0};
  std::mutex mutex;
  std::vector<rns::Value> requests;  // guarded by mutex
  Answer answer;                     // set before the first request

  Instance(std::uint16_t port, Answer how, std::vector<std::string> aspects = {"server"})
      : answer(std::move(how)) {
    write_config(dir.path / "rns", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                   "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n");
    stack = std::make_unique<rns::Reticulum>(dir.path / "rns");
    in = std::make_shared<rns::Destination>(rns::Identity::generate(), rns::Direction::In,
                                            rns::DestinationType::Single, "bracken", std::move(aspects));
    stack->transport().register_destination(in);
    rns::LinkCallbacks callbacks;
    callbacks.established = [this](rns::Link&) { ++established; };
    callbacks.closed = [this](rns::Link&, rns::TeardownReason reason) {
      if (reason == rns::TeardownReason::InitiatorClosed) ++closed_by_requester;
    };
    listener = rns::Link::listen(stack->transport(), in, callbacks);
    rns::RequestHandler gate;
    gate.path = "/bracken";
    gate.policy = rns::AllowPolicy::All;
    gate.generator = [this](const rns::RequestContext& request) -> std::optional<rns::Value> {
      {
        std::lock_guard lock(mutex);
        requests.push_back(request.data);
      }
      return answer(request.data);
    };
    listener->register_request_handler(gate);
  }

  std::string hex() const { return in->hexhash(); }

  // Announces until the requester knows the path (and the identity with it).
  void announce_to(Requester& requester) {
    auto& t = requester.stack->transport();
    for (int i = 0; i < 50 && !t.has_path(in->hash()); ++i) {
      stack->transport().announce(in->hash());
      t.await_path(in->hash(), 200ms);
    }
    ASSERT_TRUE(t.has_path(in->hash()));
  }

  std::size_t request_count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  rns::Value request(std::size_t i) {
    std::lock_guard lock(mutex);
    return requests.at(i);
  }

  // Every link that became active here was closed by the requester (within a few seconds).
  bool all_links_closed_by_requester() {
    for (int i = 0; i < 100 && closed_by_requester.load() < established.load(); ++i) std::this_thread::sleep_for(50ms);
    return established.load() > 0 && closed_by_requester.load() == established.load();
  }
};

Instance::Answer always(rns::Value response) {
  return [response](const rns::Value&) -> std::optional<rns::Value> { return response; };
}

// Runs a fetch that must fail with the connection failure and returns it.
ConnectionError fetch_failure(rns::Reticulum& stack, const std::string& hex, const FetchLimits& limits,
                              std::string_view since = "") {
  try {
    const json got = fetch_remote_sites(stack, hex, since, limits);
    ADD_FAILURE() << "fetch succeeded: " << got.dump();
  } catch (const ConnectionError& e) {
    return e;
  }
  return ConnectionError("", Failure::other);
}

}  // namespace

TEST(FetchRemoteSites, ReturnsTheListUnchangedAndClosesTheLink) {
  Requester requester;
  const std::string small = R"({"name": "friend", "sites": [{"url": "https://a.example/", "title": "A",)"
                            R"( "note": "", "tags": ["x"], "last_modified": ""}], "all_urls": ["https://a.example/"]})";
  const std::string large = site_list(600'000);  // travels as a resource, in several segments' worth of parts
  for (const std::string& body : {small, large}) {
    Instance remote(requester.port, always(record(200, body)));
    remote.announce_to(requester);
    const json got = fetch_remote_sites(*requester.stack, remote.hex(), "", short_limits());
    EXPECT_EQ(got.dump(), json::parse(body).dump());  // members in the order sent
    EXPECT_EQ(remote.request_count(), 1u);
    EXPECT_TRUE(remote.all_links_closed_by_requester());
  }
}

TEST(FetchRemoteSites, SendsTheRequestRecordOfTheGate) {
  Requester requester;
  Instance remote(requester.port, always(record(200, "{}")));
  remote.announce_to(requester);
  fetch_remote_sites(*requester.stack, remote.hex(), "", short_limits());
  fetch_remote_sites(*requester.stack, remote.hex(), "2026-01-02T03:04:05", short_limits());
  ASSERT_EQ(remote.request_count(), 2u);

  auto expected = [](rns::Value query) {
    rns::Value r = rns::Value::map();
    r.set("method", "GET");
    r.set("path", "/api/sites");
    r.set("query", std::move(query));
    r.set("body", rns::Value::map());
    r.set("gateway_host", "");
    return r;  // and no cookies: the remote makes a fresh CSRF token
  };
  EXPECT_EQ(remote.request(0), expected(rns::Value::map()));
  rns::Value since = rns::Value::map();
  since.set("since", rns::Value::list({rns::Value("2026-01-02T03:04:05")}));
  EXPECT_EQ(remote.request(1), expected(since));
}

// A page of the full list asks with limit and, after the first, the cursor; never with since.
TEST(FetchRemoteSites, APageAsksWithItsLimitAndCursor) {
  Requester requester;
  Instance remote(requester.port, always(record(200, R"({"name": "friend", "sites": []})")));
  remote.announce_to(requester);
  bracken::mesh::fetch_remote_site_page(*requester.stack, remote.hex(), 250, std::nullopt, short_limits());
  bracken::mesh::fetch_remote_site_page(*requester.stack, remote.hex(), 250, 4711, short_limits());
  ASSERT_EQ(remote.request_count(), 2u);
  const auto query_of = [](const rns::Value& request) { return *request.find("query"); };
  rns::Value first = rns::Value::map();
  first.set("limit", rns::Value::list({rns::Value("250")}));
  EXPECT_EQ(query_of(remote.request(0)), first);
  rns::Value next = first;
  next.set("before", rns::Value::list({rns::Value("4711")}));
  EXPECT_EQ(query_of(remote.request(1)), next);
  EXPECT_EQ(path_of_request(remote.request(1)), "/api/sites");
}

TEST(FetchRemoteSites, SharingDisabledIsAskedOnceAndClosesTheLink) {
  Requester requester;
  Instance remote(requester.port, always(record(403, R"({"error": "sharing disabled"})")));
  remote.announce_to(requester);
  try {
    fetch_remote_sites(*requester.stack, remote.hex(), "", short_limits());
    FAIL() << "no failure";
  } catch (const SharingDisabledError& e) {
    EXPECT_STREQ(e.what(), "That instance has sharing disabled.");
  }
  EXPECT_EQ(remote.request_count(), 1u);
  EXPECT_TRUE(remote.all_links_closed_by_requester());
}

TEST(FetchRemoteSites, AnswersThatCannotBeUsedAreAskedTwice) {
  rns::Value no_status = record(200, "{}");
  *no_status.as_map() = {{rns::Value("body"), rns::Value("{}")}};
  rns::Value text_status = record(200, "{}");
  text_status.set("status", "200");
  struct Case {
    const char* name;
    rns::Value answer;
    Failure kind;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"404", record(404, "Not found"), Failure::bad_status, "Remote returned status 404"},
      {"500", record(500, "oops"), Failure::bad_status, "Remote returned status 500"},
      {"not JSON", record(200, "<html>sites</html>"), Failure::invalid_body, "Remote sent a body that is not JSON"},
      {"too deep", record(200, std::string(200, '[') + std::string(200, ']')), Failure::invalid_body,
       "Remote sent a site list beyond the limits"},
      {"no status", no_status, Failure::invalid_response, "Remote sent an invalid response"},
      {"status as text", text_status, Failure::invalid_response, "Remote sent an invalid response"},
      {"not a record", rns::Value("sites"), Failure::invalid_response, "Remote sent an invalid response"},
  };
  Requester requester;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance remote(requester.port, always(c.answer));
    remote.announce_to(requester);
    const ConnectionError e = fetch_failure(*requester.stack, remote.hex(), short_limits());
    EXPECT_EQ(std::string(e.what()), "Could not reach " + remote.hex() + " after 2 attempts: " + c.last_error);
    EXPECT_EQ(e.last, c.kind);
    if (c.kind == Failure::bad_status) {
      EXPECT_EQ(e.status, std::stoi(c.name));
    }
    EXPECT_EQ(remote.request_count(), 2u);
    EXPECT_TRUE(remote.all_links_closed_by_requester());
  }
}

TEST(FetchRemoteSites, NoAnswerTimesOutInBothTiersAndClosesTheLinks) {
  Requester requester;
  Instance remote(requester.port, [](const rns::Value&) -> std::optional<rns::Value> { return std::nullopt; });
  remote.announce_to(requester);
  const auto start = Clock::now();
  const ConnectionError e = fetch_failure(*requester.stack, remote.hex(), FetchLimits{QUICK_REQUEST_TIERS});
  EXPECT_GE(seconds_since(start), 0.3 + 1.2);
  EXPECT_EQ(std::string(e.what()),
            "Could not reach " + remote.hex() + " after 2 attempts: Request failed or timed out (1.2s timeout)");
  EXPECT_EQ(e.last, Failure::request_failed);
  EXPECT_EQ(remote.request_count(), 2u);
  EXPECT_TRUE(remote.all_links_closed_by_requester());
}

TEST(FetchRemoteSites, NoPathTakesBothWaits) {
  Requester requester;
  const std::string nobody = random_hex_hash();
  const auto start = Clock::now();
  const ConnectionError e = fetch_failure(*requester.stack, nobody, short_limits());
  EXPECT_GE(seconds_since(start), 0.3 + 1.2);
  EXPECT_EQ(std::string(e.what()),
            "Could not reach " + nobody + " after 2 attempts: Could not find path to " + nobody + " (1.2s timeout)");
  EXPECT_EQ(e.last, Failure::no_path);
  EXPECT_TRUE(requester.stack->transport().path_requested_at(rns::from_hex(nobody)));
}

TEST(FetchRemoteSites, APathThatArrivesLateServesTheSecondAttempt) {
  Requester requester;
  Instance remote(requester.port, always(record(200, R"({"name": "late"})")));
  // The instance announces only once the first attempt has given up on its path.
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    remote.stack->transport().announce(remote.in->hash());
  });
  const json got = fetch_remote_sites(*requester.stack, remote.hex(), "", short_limits());
  late.join();
  EXPECT_EQ(got["name"], "late");
}

TEST(FetchRemoteSites, AKnownPathWithoutIdentityFailsBothAttemptsAtOnce) {
  Requester requester;
  Instance remote(requester.port, always(record(200, "{}")));
  remote.announce_to(requester);
  requester.stack->transport().identities().forget(remote.in->hash());
  const ConnectionError e = fetch_failure(*requester.stack, remote.hex(), short_limits());
  EXPECT_EQ(std::string(e.what()), "Could not reach " + remote.hex() +
                                       " after 2 attempts: Could not recall identity for " + remote.hex());
  EXPECT_EQ(e.last, Failure::no_identity);
  EXPECT_EQ(remote.established.load(), 0);
}

TEST(FetchRemoteSites, AHashAnnouncedUnderAnotherNameOpensNoLink) {
  Requester requester;
  Instance other(requester.port, always(record(200, "{}")), {"chat"});
  other.announce_to(requester);
  const ConnectionError e = fetch_failure(*requester.stack, other.hex(), short_limits());
  EXPECT_EQ(std::string(e.what()),
            "Could not reach " + other.hex() + " after 2 attempts: " + other.hex() + " is not a Bracken destination");
  EXPECT_EQ(e.last, Failure::wrong_destination);
  EXPECT_EQ(other.established.load(), 0);
}

// A requester whose only interface is a TCP client of a bare socket held by the test: every
// byte the stack sends arrives there.
struct Probe {
  TempDir dir;
  int listener = -1;
  int peer = -1;
  std::unique_ptr<rns::Reticulum> stack;

  Probe() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    write_config(dir.path / "rns", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                   "    target_host = 127.0.0.1\n    target_port = " +
                                       std::to_string(ntohs(addr.sin_port)) + "\n");
    stack = std::make_unique<rns::Reticulum>(dir.path / "rns");
    peer = ::accept(listener, nullptr, nullptr);
  }
  ~Probe() {
    stack.reset();
    ::close(peer);
    ::close(listener);
  }
  // Bytes that arrived within `wait`.
  std::size_t bytes_sent(std::chrono::milliseconds wait) {
    std::size_t total = 0;
    pollfd p{peer, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
};

TEST(FetchRemoteSites, TextThatIsNotAHashFailsWithoutNetworkActivity) {
  Probe probe;
  ASSERT_GE(probe.peer, 0);
  EXPECT_EQ(probe.bytes_sent(200ms), 0u);
  const std::string valid = random_hex_hash();
  for (const std::string& bad : {valid.substr(1), valid.substr(0, 30), valid + "ab", "g" + valid.substr(1),
                                 "<" + valid.substr(0, 30) + ">", std::string()}) {
    SCOPED_TRACE(bad);
    const ConnectionError e = fetch_failure(*probe.stack, bad, short_limits());
    EXPECT_EQ(std::string(e.what()),
              "Could not reach " + bad + " after 2 attempts: Invalid destination hash: " + bad);
    EXPECT_EQ(e.last, Failure::invalid_hash);
  }
  EXPECT_EQ(probe.bytes_sent(300ms), 0u);
  // The probe does see traffic: a valid hash sends path requests.
  fetch_failure(*probe.stack, valid, FetchLimits{{{{0.05, 1, 1, 0.01}}}});
  EXPECT_GT(probe.bytes_sent(300ms), 0u);
}

TEST(FetchRemoteSites, AResponseOverTheCapIsRefused) {
  Requester requester;
  const std::string body = site_list(300'000);
  Instance remote(requester.port, always(record(200, body)));
  remote.announce_to(requester);
  // Refused when advertised: each attempt fails then, well before the first tier's 4 s wait.
  const auto start = Clock::now();
  const ConnectionError e = fetch_failure(*requester.stack, remote.hex(), FetchLimits{SHORT_TIERS, body.size() / 2});
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(e.last, Failure::request_failed);
  EXPECT_EQ(remote.request_count(), 2u);
  EXPECT_TRUE(remote.all_links_closed_by_requester());
  // Under the cap the same answer comes through.
  const json got = fetch_remote_sites(*requester.stack, remote.hex(), "", FetchLimits{SHORT_TIERS, body.size() * 2});
  EXPECT_EQ(got["sites"].size(), json::parse(body)["sites"].size());
}

TEST(FetchRemoteSites, ManyThreadsFetchAtOnce) {
  Requester requester;
  const std::string body = site_list(100'000);
  Instance remote(requester.port, [&body](const rns::Value& request) -> std::optional<rns::Value> {
    const rns::Value* query = request.find("query");
    const bool changes = query && query->find("since");
    return record(200, changes ? std::string(R"({"name": "friend", "sites": []})") : body);
  });
  remote.announce_to(requester);
  constexpr int threads = 8;
  std::vector<json> got(threads);
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      try {
        got[i] = fetch_remote_sites(*requester.stack, remote.hex(), i % 2 ? "2026-01-01T00:00:00" : "", short_limits());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < threads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(got[i].contains("all_urls"), i % 2 == 0);
  }
  EXPECT_EQ(remote.request_count(), static_cast<std::size_t>(threads));
  EXPECT_TRUE(remote.all_links_closed_by_requester());
}

TEST(FetchRemoteSites, TheAttachedStackServesTheShortForm) {
  Requester requester;
  Instance remote(requester.port, always(record(200, R"({"name": "friend"})")));
  remote.announce_to(requester);
  bracken::mesh::attach_stack(requester.stack);
  EXPECT_EQ(fetch_remote_sites(remote.hex())["name"], "friend");
  bracken::mesh::attach_stack(nullptr);
  try {
    fetch_remote_sites(remote.hex());
    FAIL() << "no failure";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.last, Failure::other);
  }
}

TEST(ParseBody, BoundsWhatAPeerCanMakeUsBuild) {
  using bracken::mesh::_parse_body;
  using bracken::mesh::AttemptError;
  EXPECT_EQ(_parse_body(R"({"name": "x", "sites": [{"tags": ["a"]}]})")["sites"][0]["tags"][0], "a");
  EXPECT_EQ(_parse_body(std::string(64, '[') + std::string(64, ']')).size(), 1u);
  // Brackets and commas inside text are text, also after an escaped quote.
  const std::string inside = std::string(100, '[') + std::string(100, ',') + "\\\"" + std::string(100, '{');
  EXPECT_EQ(_parse_body("[\"" + inside + "\"]")[0],
            std::string(100, '[') + std::string(100, ',') + "\"" + std::string(100, '{'));

  std::string many = "[0";
  for (int i = 1; i < 4'000'000; ++i) many += ",0";
  many += "]";
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string not_json = "Remote sent a body that is not JSON";
  const std::string beyond = "Remote sent a site list beyond the limits";
  for (const Case& c : {Case{"empty", "", not_json}, Case{"truncated", R"({"sites": [)", not_json},
                        Case{"trailing", "{} x", not_json}, Case{"bad UTF-8", "[\"\xff\"]", not_json},
                        Case{"too deep", std::string(65, '[') + std::string(65, ']'), beyond},
                        Case{"too many values", many, beyond}}) {
    SCOPED_TRACE(c.name);
    try {
      _parse_body(c.body);
      ADD_FAILURE() << "parsed";
    } catch (const AttemptError& e) {
      EXPECT_EQ(e.kind, Failure::invalid_body);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The tier table a test build may take from the environment: all four waits of every tier, each
// a positive number, or nothing at all (the program then keeps its real tiers).
TEST(ParseTiers, TakesWholeTiersOfPositiveSecondsOnly) {
  using bracken::mesh::parse_tiers;
  const auto tiers = parse_tiers("3,3,20,0.05;12,12,80,0.2");
  ASSERT_TRUE(tiers);
  ASSERT_EQ(tiers->size(), 2u);
  EXPECT_EQ((*tiers)[0].path, 3);
  EXPECT_EQ((*tiers)[0].request, 20);
  EXPECT_EQ((*tiers)[0].poll, 0.05);
  EXPECT_EQ((*tiers)[1].link, 12);
  EXPECT_EQ((*tiers)[1].poll, 0.2);
  for (const char* bad : {"", "1,1,1", "1,1,1,1,1", "1,1,1,0", "1,1,-1,1", "1,1,x,1", "1,1,1,1;", "1,1,1,1 ",
                          "1,1,1,1;;1,1,1,1", "nan,1,1,1", "1e9,1,1,1"}) {
    EXPECT_FALSE(parse_tiers(bad)) << bad;
  }
  EXPECT_EQ(bracken::mesh::program_limits().max_response_bytes, bracken::mesh::MAX_RESPONSE_BYTES);
}

// ---- Slow links ---------------------------------------------------------------------------------

namespace {

// A TCP relay on 127.0.0.1 between a fake instance and the requester: carries the instance's
// bytes at a set rate, and from a set count on not at all (a link that stalls); the requester's
// bytes pass as they come. A slow radio link, on loopback.
class SlowRelay {
 public:
  SlowRelay(std::uint16_t target, double bytes_per_second) : target_(target), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~SlowRelay() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
    for (const int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // From `bytes` carried toward the requester on, nothing more is.
  void stall_after(std::size_t bytes) { stall_at_ = bytes; }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  void accept_loop() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      fds_.push_back(in);
      fds_.push_back(out);
      threads_.emplace_back([this, in, out] { pump(in, out, true); });
      threads_.emplace_back([this, in, out] { pump(out, in, false); });
    }
  }
  // Toward the requester: in chunks, each sent when the rate allows it.
  void pump(int from, int to, bool throttled) {
    char buffer[512];
    while (!stopping_) {
      if (!readable(from)) continue;
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) return;
      if (throttled) {
        while (carried_ + static_cast<std::size_t>(n) > stall_at_.load() && !stopping_)
          std::this_thread::sleep_for(20ms);
        if (stopping_) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(n) / rate_));
        carried_ += static_cast<std::size_t>(n);
      }
      if (::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  std::uint16_t target_;
  double rate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> stall_at_{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> carried_{0};
  std::vector<int> fds_;  // touched by the accepting thread, then by the destructor after joining it
  std::vector<std::thread> threads_;
};

// A JSON answer of about `bytes` that compression cannot shrink much, so its transfer takes
// as long as its size says.
std::string incompressible_list(std::size_t bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(5);
  std::string pad(bytes, ' ');
  for (char& c : pad) c = alphabet[rng() % 64];
  return json{{"name", "far friend"}, {"sites", json::array()}, {"all_urls", json::array()}, {"pad", pad}}.dump();
}

}  // namespace

// The wait for an answer is a floor, not a ceiling: an answer that keeps coming is taken however
// long it takes in all, and its progress is reported on the way.
TEST(SlowLink, ASteadilyProgressingAnswerOutlastsTheRequestWait) {
  Requester requester;
  SlowRelay relay(requester.port, 75'000);
  const std::string body = incompressible_list(300'000);
  Instance remote(relay.port(), always(record(200, body)));
  remote.announce_to(requester);
  const TimeoutTier tier{2, 8, 1, 0.02};
  std::vector<bracken::mesh::Progress> seen;
  const auto start = Clock::now();
  const std::string got = bracken::mesh::fetch_remote_site_text(
      *requester.stack, remote.hex(), "", FetchLimits{std::span(&tier, 1)},
      [&](const bracken::mesh::Progress& p) { seen.push_back(p); });
  // About 225 KB at 75 KB/s: several times the one-second wait.
  EXPECT_GT(seconds_since(start), 2.0);
  EXPECT_EQ(got, body);
  EXPECT_EQ(remote.request_count(), 1u);
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].received_bytes, seen[i - 1].received_bytes);
  EXPECT_LT(seen.front().received_bytes, seen.front().total_bytes);
  EXPECT_EQ(seen.back().received_bytes, seen.back().total_bytes);
  // What travelled is the compressed answer: smaller than the text, and most of it.
  EXPECT_LT(seen.back().total_bytes, body.size());
  EXPECT_GT(seen.back().total_bytes, body.size() / 2);
}

// An answer that stops arriving is given up by the client (not after the stack's own retries,
// which take far longer), and the failure says how far it came.
TEST(SlowLink, AnAnswerThatStopsIsGivenUp) {
  Requester requester;
  SlowRelay relay(requester.port, 1'000'000);
  Instance remote(relay.port(), always(record(200, incompressible_list(300'000))));
  remote.announce_to(requester);
  relay.stall_after(60'000);
  const TimeoutTier tier{2, 8, 1, 0.02};
  const ConnectionError e = fetch_failure(*requester.stack, remote.hex(), FetchLimits{std::span(&tier, 1)});
  EXPECT_EQ(e.last, Failure::stalled);
  EXPECT_NE(std::string(e.what()).find("Transfer stalled at "), std::string::npos) << e.what();
  EXPECT_TRUE(remote.all_links_closed_by_requester());
}

TEST(StallLimit, FollowsTheLinkAboveTheTiersFloor) {
  const TimeoutTier tier{15, 15, 30, 0.25};
  // A fast link waits the tier's time.
  EXPECT_EQ(bracken::mesh::_stall_limit({0.01, 1'250'000, 8156}, tier), 30);
  // A LoRa link (1,200 bit/s, 464-byte parts) waits longer, in proportion to how slow it is.
  const double radio = bracken::mesh::_stall_limit({2, 150, 464}, tier);
  const double slower = bracken::mesh::_stall_limit({4, 75, 464}, tier);
  EXPECT_GT(radio, 30);
  EXPECT_NEAR(slower / radio, 2.0, 0.01);
  // A rate never measured does not make the wait endless.
  EXPECT_TRUE(std::isfinite(bracken::mesh::_stall_limit({0, 0, 464}, tier)));
}

// ---- The name request ---------------------------------------------------------------------------

namespace {

std::string path_of(const rns::Value& request) {
  const rns::Value* path = request.find("path");
  return path && path->as_text() ? *path->as_text() : "";
}

// The gate's refusal of a request it does not know, as every instance answers it.
rns::Value refusal_record() {
  rns::Value r = record(403, "Forbidden: this endpoint is not available over Reticulum.");
  r.set("content_type", "text/plain; charset=utf-8");
  return r;
}

}  // namespace

TEST(FetchRemoteName, AsksOnlyForTheName) {
  Requester requester;
  Instance remote(requester.port, [](const rns::Value& request) -> std::optional<rns::Value> {
    return path_of(request) == "/api/name" ? record(200, R"({"name": "fern"})") : record(200, site_list(50'000));
  });
  remote.announce_to(requester);
  EXPECT_EQ(bracken::mesh::fetch_remote_name_text(*requester.stack, remote.hex(), short_limits()), R"({"name": "fern"})");
  ASSERT_EQ(remote.request_count(), 1u);
  rns::Value expected = rns::Value::map();
  expected.set("method", "GET");
  expected.set("path", "/api/name");
  expected.set("query", rns::Value::map());
  expected.set("body", rns::Value::map());
  expected.set("gateway_host", "");
  EXPECT_EQ(remote.request(0), expected);
  EXPECT_TRUE(remote.all_links_closed_by_requester());
}

// An older instance refuses the name request like any unknown one; it is then asked for its
// list on the same link, as before. Sharing switched off is told apart from that refusal.
TEST(FetchRemoteName, AnOlderInstanceIsAskedForItsListOnTheSameLink) {
  Requester requester;
  const std::string list = site_list(20'000);
  struct Case {
    const char* name;
    rns::Value name_answer;
    std::vector<std::string> paths;
    bool sharing_disabled;
  };
  const std::vector<Case> cases = {
      {"older instance", refusal_record(), {"/api/name", "/api/sites"}, false},
      {"sharing off", record(403, R"({"error": "sharing disabled"})"), {"/api/name"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance remote(requester.port, [&](const rns::Value& request) -> std::optional<rns::Value> {
      return path_of(request) == "/api/sites" ? record(200, list) : c.name_answer;
    });
    remote.announce_to(requester);
    try {
      const std::string got = bracken::mesh::fetch_remote_name_text(*requester.stack, remote.hex(), short_limits());
      EXPECT_FALSE(c.sharing_disabled);
      EXPECT_EQ(got, list);
    } catch (const SharingDisabledError&) {
      EXPECT_TRUE(c.sharing_disabled);
    }
    ASSERT_EQ(remote.request_count(), c.paths.size());
    for (std::size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(path_of(remote.request(i)), c.paths[i]);
    EXPECT_EQ(remote.established.load(), 1);
    EXPECT_TRUE(remote.all_links_closed_by_requester());
  }
}
