// Links between whole stacks over TCP on 127.0.0.1, in this process: a responder that vanishes
// in the middle of a large response, a response over the requester's cap, an idle link kept
// open by keepalives, and requests sent the moment a link is up.
#include "interfaces/tcp_server.hpp"
#include "stack_support.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = rns::RequestReceipt::Status;

using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::LOOPBACK_TCP_SERVER;
using rns::testing::tcp_server_port;
using rns::testing::write_config;

namespace {

// A list of shared sites as the mesh serves it, about `bytes` long.
std::string site_list_json(std::size_t bytes) {
  std::mt19937 rng(7);
  const char* words[] = {"river", "notes", "garden", "linux", "recipes", "maps", "audio", "history", "physics", "poems"};
  auto word = [&] { return std::string(words[rng() % 10]); };
  std::string out = "{\"sites\":[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "{\"url\":\"https://" + word() + std::to_string(rng() % 100000) + ".example/" + word() + "/" +
           std::to_string(rng()) + "\",\"title\":\"" + word() + " " + word() + " " + std::to_string(rng() % 1000) +
           "\",\"note\":\"" + word() + " about " + word() + " and " + word() + ", seen " + std::to_string(rng()) +
           "\",\"tags\":[\"" + word() + "\",\"" + word() + "\"]}";
  }
  return out + "]}";
}

// The requester runs the TCP server; responders come and go as TCP clients of it.
struct Hub {
  TempDir dir;
  std::unique_ptr<rns::Reticulum> requester;
  std::uint16_t port = 0;

  Hub() {
    write_config(dir.path / "hub", LOOPBACK_TCP_SERVER);
    requester = std::make_unique<rns::Reticulum>(dir.path / "hub");
    port = tcp_server_port(*requester);
  }
};

// One responding stack with a "/bracken" handler that answers with `response`.
struct Responder {
  std::unique_ptr<rns::Reticulum> stack;
  std::shared_ptr<rns::Destination> in;
  std::shared_ptr<rns::LinkListener> listener;

  Responder(const fs::path& dir, std::uint16_t port, std::string response) {
    write_config(dir, "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
                      "    target_port = " + std::to_string(port) + "\n");
    stack = std::make_unique<rns::Reticulum>(dir);
    in = std::make_shared<rns::Destination>(rns::Identity::generate(), rns::Direction::In,
                                            rns::DestinationType::Single, "bracken", std::vector<std::string>{"server"});
    stack->transport().register_destination(in);
    listener = rns::Link::listen(stack->transport(), in);
    rns::RequestHandler handler;
    handler.path = "/bracken";
    handler.policy = rns::AllowPolicy::All;
    handler.generator = [body = std::move(response)](const rns::RequestContext&) -> std::optional<rns::Value> {
      return rns::Value(rns::Bytes(body.begin(), body.end()));
    };
    listener->register_request_handler(handler);
  }

  // Opens a link from `requester` to this responder once its announce got there.
  std::shared_ptr<rns::Link> link_from(rns::Reticulum& requester) {
    auto& t = requester.transport();
    for (int i = 0; i < 50 && !t.has_path(in->hash()); ++i) {
      stack->transport().announce(in->hash());
      t.await_path(in->hash(), 200ms);
    }
    if (!t.has_path(in->hash())) return nullptr;
    const rns::Destination out(t.identities().recall(in->hash()), rns::Direction::Out, rns::DestinationType::Single,
                               "bracken", std::vector<std::string>{"server"});
    auto link = rns::Link::open(t, out);
    return link->await_established(10s) ? link : nullptr;
  }
};

rns::Bytes bytes_of(const std::string& s) { return rns::Bytes(s.begin(), s.end()); }

}  // namespace

// The initiator's link is up once the proof is checked; the responder's only when the RTT packet
// arrives. A request sent at once by another thread must not overtake that packet on the wire
// (the responder drops requests on a link that is not up yet, and the requester then waits out
// its whole time-out).
TEST(LinkOverTcp, ARequestSentTheMomentTheLinkIsUpIsAnswered) {
  Hub hub;
  Responder responder(hub.dir.path / "r", hub.port, "ok");
  ASSERT_TRUE(responder.link_from(*hub.requester));  // the path and the identity are known now
  auto& t = hub.requester->transport();
  const rns::Destination out(t.identities().recall(responder.in->hash()), rns::Direction::Out,
                             rns::DestinationType::Single, "bracken", std::vector<std::string>{"server"});
  int unanswered = 0;
  for (int i = 0; i < 300; ++i) {
    // Watching the status, as a poller does, rather than waiting to be woken.
    auto link = rns::Link::open(t, out);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (link->status() != rns::LinkStatus::Active && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(link->status(), rns::LinkStatus::Active);
    auto receipt = link->request("/bracken", rns::Value(), {}, 2s);
    if (receipt->wait(4s) != Status::Ready) ++unanswered;
    link->teardown();
  }
  EXPECT_EQ(unanswered, 0);
}

TEST(LinkOverTcp, ResponderVanishingMidResponseFailsTheReceiptCleanly) {
  Hub hub;
  const std::string body = site_list_json(1'500'000);
  auto responder = std::make_unique<Responder>(hub.dir.path / "gone", hub.port, body);
  auto link = responder->link_from(*hub.requester);
  ASSERT_TRUE(link);

  // The responder's whole stack stops as soon as the first parts of the response arrived.
  std::atomic<bool> stopped{false};
  rns::RequestCallbacks callbacks;
  callbacks.progress = [&](rns::RequestReceipt&) {
    if (!stopped.exchange(true)) responder->stack->stop();
  };
  const auto sent = std::chrono::steady_clock::now();
  auto receipt = link->request("/bracken", rns::Value(), callbacks, 10s);
  EXPECT_EQ(receipt->wait(30s), Status::Failed);
  EXPECT_TRUE(stopped.load());
  EXPECT_LE(receipt->progress(), 0.9);
  EXPECT_FALSE(receipt->response());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);  // by the deadline, not never
  responder.reset();

  // The requester is unharmed: a new responder on the same stack answers in full.
  Responder fresh(hub.dir.path / "fresh", hub.port, body);
  auto again = fresh.link_from(*hub.requester);
  ASSERT_TRUE(again);
  auto answered = again->request("/bracken", rns::Value(), {}, 60s);
  ASSERT_EQ(answered->wait(90s), Status::Ready);
  EXPECT_EQ(*answered->response(), rns::Value(bytes_of(body)));
  again->teardown();
}

// A response larger than the requester's cap is refused when it is advertised, and the request
// fails then rather than at its deadline; the link stays usable.
TEST(LinkOverTcp, ResponseOverTheRequestersCapFailsTheRequestAtOnce) {
  Hub hub;
  const std::string body = site_list_json(200'000);
  Responder responder(hub.dir.path / "big", hub.port, body);
  auto link = responder.link_from(*hub.requester);
  ASSERT_TRUE(link);

  rns::RequestCallbacks capped;
  capped.max_response_size = 1000;
  const auto sent = std::chrono::steady_clock::now();
  auto refused = link->request("/bracken", rns::Value(), capped, 30s);
  EXPECT_EQ(refused->wait(30s), Status::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);  // not the request's 30 s

  auto answered = link->request("/bracken", rns::Value(), {}, 30s);
  ASSERT_EQ(answered->wait(60s), Status::Ready);
  EXPECT_EQ(*answered->response(), rns::Value(bytes_of(body)));
  link->teardown();
}

TEST(LinkOverTcp, KeepalivesHoldAnIdleLinkOpenForAMinute) {
  Hub hub;
  Responder responder(hub.dir.path / "r", hub.port, "{\"sites\":[]}");
  auto link = responder.link_from(*hub.requester);
  ASSERT_TRUE(link);
  std::this_thread::sleep_for(65s);  // far past the stale time of an unattended loopback link
  EXPECT_EQ(link->status(), rns::LinkStatus::Active);
  ASSERT_EQ(responder.listener->links().size(), 1u);
  EXPECT_EQ(responder.listener->links()[0]->status(), rns::LinkStatus::Active);
  auto receipt = link->request("/bracken", rns::Value(), {}, 10s);
  ASSERT_EQ(receipt->wait(20s), Status::Ready);
  EXPECT_EQ(*receipt->response(), rns::Value(bytes_of("{\"sites\":[]}")));
  link->teardown();
}
