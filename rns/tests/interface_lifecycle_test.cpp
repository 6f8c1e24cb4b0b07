// Starting and stopping the threaded interfaces from anywhere: before start, from several threads
// at once, and from inside their own handlers, where the owner may also let them go.
#include "interfaces/tcp_client.hpp"
#include "interfaces/tcp_server.hpp"
#include "interfaces/udp.hpp"
#include "stack_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace rns;
using namespace std::chrono_literals;
using rns::testing::free_port;

namespace {

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(50ms);
  return pred();
}

UdpSettings loopback_udp() {
  UdpSettings s;
  s.common.name = "UDP";
  s.listen_ip = "127.0.0.1";
  s.forward_ip = "127.0.0.1";
  s.forward_port = 9;  // nothing is sent in these tests
  return s;
}

TcpServerSettings loopback_server() {
  TcpServerSettings s;
  s.common.name = "Server";
  s.listen_ip = "127.0.0.1";
  return s;
}

TcpClientSettings client_to(std::uint16_t port) {
  TcpClientSettings s;
  s.common.name = "Client";
  s.target_host = "127.0.0.1";
  s.target_port = port;
  return s;
}

void send_datagram(std::uint16_t port, const Bytes& payload) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(s);
}

// A server with one client connected to it, both running.
struct ServerAndClient {
  TCPServerInterface server{loopback_server()};
  std::unique_ptr<TCPClientInterface> client;
  ServerAndClient() {
    server.start();
    client = std::make_unique<TCPClientInterface>(client_to(server.bound_port()));
    client->start();
  }
};

}  // namespace

TEST(InterfaceLifecycle, StoppedBeforeStartNeverStarts) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Interface>()> make;
  };
  const std::vector<Case> cases = {
      {"udp", [] { return std::make_unique<UDPInterface>(loopback_udp()); }},
      {"tcp server", [] { return std::make_unique<TCPServerInterface>(loopback_server()); }},
      {"tcp client", [] { return std::make_unique<TCPClientInterface>(client_to(free_port())); }},
  };
  for (const auto& c : cases) {
    auto iface = c.make();
    iface->stop();
    iface->start();
    EXPECT_FALSE(iface->online()) << c.name;
    EXPECT_FALSE(iface->send(Bytes(20, 1))) << c.name;
    iface->stop();
  }
}

TEST(InterfaceLifecycle, StopsFromSeveralThreadsAtOnce) {
  ServerAndClient pair;
  UDPInterface udp(loopback_udp());
  udp.start();
  ASSERT_TRUE(eventually([&] { return pair.server.clients().size() == 1 && pair.client->online(); }));
  const auto accepted = pair.server.clients()[0];  // kept: the server lets go of it as it stops
  std::vector<Interface*> all = {&udp, &pair.server, pair.client.get(), accepted.get()};
  std::vector<std::thread> stoppers;
  for (int round = 0; round < 3; ++round) {
    for (Interface* iface : all) stoppers.emplace_back([iface] { iface->stop(); });
  }
  for (auto& t : stoppers) t.join();
  for (Interface* iface : all) EXPECT_FALSE(iface->online()) << iface->name();
  EXPECT_TRUE(pair.server.clients().empty());
}

// A handler may stop its own interface: the call returns at once (it cannot join the thread it
// runs on), and the stop() that follows from outside finishes the job.
TEST(InterfaceLifecycle, StopFromItsOwnHandler) {
  UDPInterface udp(loopback_udp());
  std::atomic<int> stopped_inside{0};
  udp.set_handlers({[&](const Bytes&, Interface& from) {
                      from.stop();
                      ++stopped_inside;
                    },
                    nullptr, nullptr});
  udp.start();
  send_datagram(udp.bound_port(), Bytes(20, 1));
  ASSERT_TRUE(eventually([&] { return stopped_inside == 1; }));
  EXPECT_FALSE(udp.send(Bytes(20, 1)));
  udp.stop();
  EXPECT_FALSE(udp.online());

  // The server stops itself as its first client arrives; the client it made is stopped with it.
  TCPServerInterface server(loopback_server());
  std::shared_ptr<Interface> child;
  std::atomic<bool> spawned{false};
  server.set_handlers({nullptr,
                       [&](const std::shared_ptr<Interface>& c) {
                         child = c;
                         server.stop();
                         spawned = true;
                       },
                       nullptr});
  server.start();
  TCPClientInterface client(client_to(server.bound_port()));
  client.start();
  ASSERT_TRUE(eventually([&] { return spawned.load(); }));
  server.stop();
  EXPECT_FALSE(server.online());
  EXPECT_FALSE(child->online());
}

// The owner may drop its last reference inside on_detach, on the interface's own thread.
TEST(InterfaceLifecycle, OwnerLetsGoInsideOnDetach) {
  auto settings = client_to(free_port());
  settings.max_reconnect_tries = 0;
  auto client = std::make_shared<TCPClientInterface>(settings);
  std::atomic<bool> released{false};
  client->set_handlers({nullptr, nullptr, [&](Interface&) {
                          client.reset();
                          released = true;
                        }});
  client->start();
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  EXPECT_EQ(client, nullptr);
}
