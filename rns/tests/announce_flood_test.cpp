// A flood of announces from fresh identities (free for an attacker to make): the tables it fills
// stay bounded, a pinned peer is kept, and a real peer announcing afterwards still gets through.
#include "interfaces/tcp_server.hpp"
#include "rns/announce.hpp"
#include "rns/link.hpp"
#include "rns/reticulum.hpp"
#include "stack_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

using namespace rns;
using namespace std::chrono_literals;
using rns::testing::TempDir;
using rns::testing::LOOPBACK_TCP_SERVER;
using rns::testing::tcp_server_port;
using rns::testing::write_config;

namespace {

// Fresh identities, each with its own keys and signature: 100,000 of them. Under the sanitizers
// an announce takes about 1 ms on this machine kind, which would put the flood near the suite's
// per-test time-out, so sanitizer builds send 40,000 (still well over twice the store's
// capacity and five times the path table's).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFloodAnnounces = 40'000;
#else
constexpr std::size_t kFloodAnnounces = 100'000;
#endif

std::shared_ptr<Destination> server_destination(const char* aspect) {
  return std::make_shared<Destination>(Identity::generate(), Direction::In, DestinationType::Single, "bracken",
                                       std::vector<std::string>{aspect});
}

// Announces the destination until the client has a path to it, then the client's OUT view of it.
std::optional<Destination> learn(Reticulum& server, Reticulum& client, const Destination& in, const char* aspect) {
  for (int i = 0; i < 50 && !client.transport().has_path(in.hash()); ++i) {
    server.transport().announce(in.hash());
    client.transport().await_path(in.hash(), 200ms);
  }
  auto identity = client.transport().identities().recall(in.hash());
  if (!client.transport().has_path(in.hash()) || !identity) return std::nullopt;
  return Destination(*identity, Direction::Out, DestinationType::Single, "bracken", std::vector<std::string>{aspect});
}

}  // namespace

TEST(AnnounceFlood, TablesStayBoundedAndRealPeersGetThrough) {
  TempDir dir;
  write_config(dir.path / "s", LOOPBACK_TCP_SERVER);
  Reticulum server(dir.path / "s");
  const std::uint16_t port = tcp_server_port(server);
  write_config(dir.path / "c", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                               "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n");
  Reticulum client(dir.path / "c");
  Transport& transport = client.transport();
  IdentityStore& store = transport.identities();

  // A subscription the client made before the flood: pinned by its owner.
  auto friend_in = server_destination("server");
  server.transport().register_destination(friend_in);
  auto friend_listener = Link::listen(server.transport(), friend_in);
  ASSERT_TRUE(learn(server, client, *friend_in, "server"));
  store.pin(friend_in->hash());

  // The flood arrives on the client's real interface, as the network would deliver it.
  auto iface = transport.interfaces().at(0);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kFloodAnnounces; ++i) {
    Destination fake(Identity::generate(), Direction::In, DestinationType::Single, "flood", std::vector<std::string>{"x"});
    transport.receive(build_announce(fake).pack(), *iface);
    if (i % 1000 == 0) {
      ASSERT_LE(store.size(), store.capacity() + 1) << "after " << i;
      ASSERT_LE(transport.path_count(), Transport::kMaxPaths + 1) << "after " << i;
    }
  }
  std::cout << "[ flood    ] " << kFloodAnnounces << " announces in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  EXPECT_LE(store.size(), store.capacity());
  EXPECT_LE(transport.path_count(), Transport::kMaxPaths);
  EXPECT_GT(store.size(), store.capacity() / 2);  // bounded, not emptied

  // The pinned peer is still known and reachable.
  EXPECT_TRUE(store.knows(friend_in->hash()));
  EXPECT_TRUE(transport.has_path(friend_in->hash()));

  // A real peer announcing after the flood is learned, and a link to it answers a request.
  auto late_in = server_destination("late");
  server.transport().register_destination(late_in);
  auto listener = Link::listen(server.transport(), late_in);
  RequestHandler echo;
  echo.path = "/bracken";
  echo.policy = AllowPolicy::All;
  echo.generator = [](const RequestContext& c) -> std::optional<Value> { return c.data; };
  listener->register_request_handler(echo);
  auto late = learn(server, client, *late_in, "late");
  ASSERT_TRUE(late);
  auto link = Link::open(transport, *late);
  ASSERT_TRUE(link->await_established(10s));
  auto receipt = link->request("/bracken", Value("hello"));
  ASSERT_EQ(receipt->wait(10s), RequestReceipt::Status::Ready);
  EXPECT_EQ(*receipt->response(), Value("hello"));
  link->teardown();
}
