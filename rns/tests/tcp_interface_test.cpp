#include "interfaces/framing.hpp"
#include "interfaces/tcp_client.hpp"
#include "interfaces/tcp_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace rns;
using namespace std::chrono_literals;

namespace {

// Collects packets and sub-interfaces handed to an owner.
struct Owner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> packets;
  std::vector<std::shared_ptr<Interface>> children;
  int detached = 0;

  Interface::Handlers handlers() {
    return {[this](const Bytes& p, Interface&) {
              std::lock_guard l(mu);
              packets.push_back(p);
              cv.notify_all();
            },
            [this](const std::shared_ptr<Interface>& c) {
              std::lock_guard l(mu);
              children.push_back(c);
              cv.notify_all();
            },
            [this](Interface&) {
              std::lock_guard l(mu);
              ++detached;
              cv.notify_all();
            }};
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 15s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(); });
  }
};

Bytes packet(std::uint8_t tag, std::size_t size = 60) {
  Bytes p(size, tag);
  p[3] = 0x7E;
  p[4] = 0x7D;
  p[5] = 0xC0;
  p[6] = 0xDB;
  return p;
}

TcpServerSettings server_settings(std::uint16_t port = 0) {
  TcpServerSettings s;
  s.common.name = "Test Server";
  s.listen_ip = "127.0.0.1";
  s.listen_port = port;
  return s;
}

TcpClientSettings client_settings(std::uint16_t port, bool kiss) {
  TcpClientSettings s;
  s.common.name = "Test Client";
  s.target_host = "127.0.0.1";
  s.target_port = port;
  s.kiss_framing = kiss;
  return s;
}

}  // namespace


// The server side always speaks HDLC; KISS is exercised against a raw socket below.
TEST(TcpInterface, PacketsBothWaysAndReconnect) {
  Owner server_owner, client_owner;
  auto server = std::make_unique<TCPServerInterface>(server_settings());
  server->set_handlers(server_owner.handlers());
  server->start();
  const std::uint16_t port = server->bound_port();

  TCPClientInterface client(client_settings(port, false));
  client.set_handlers(client_owner.handlers());
  client.start();
  // Sent at once, while the first connection may still be under way: they go out once it is up.
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(client.send(packet(i)));
  ASSERT_TRUE(server_owner.wait([&] { return server_owner.children.size() == 1; }));
  EXPECT_EQ(server_owner.children[0]->parent(), server.get());
  ASSERT_TRUE(server_owner.wait([&] { return server_owner.packets.size() == 5; }));
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(server_owner.packets[i], packet(i));
  ASSERT_TRUE(server_owner.children[0]->send(packet(0x2A, 400)));
  ASSERT_TRUE(client_owner.wait([&] { return client_owner.packets.size() == 1; }));
  EXPECT_EQ(client_owner.packets[0], packet(0x2A, 400));
  EXPECT_EQ(client.counters().tx_packets, 5u);
  EXPECT_EQ(client.counters().rx_packets, 1u);

  // The server goes away: the client goes offline; the server's client interface is gone.
  server.reset();
  ASSERT_TRUE(client_owner.wait([&] { return !client.online(); }, 5s) || !client.online());
  for (int i = 0; i < 50 && client.online(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client.online());
  EXPECT_FALSE(client.send(packet(1)));

  // A new server on the same port: the client reconnects on its own.
  Owner second_owner;
  TCPServerInterface again(server_settings(port));
  again.set_handlers(second_owner.handlers());
  again.start();
  ASSERT_TRUE(second_owner.wait([&] { return second_owner.children.size() == 1; }));
  for (int i = 0; i < 50 && !client.online(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send(packet(0x42)));
  ASSERT_TRUE(second_owner.wait([&] { return second_owner.packets.size() == 1; }));
  EXPECT_EQ(second_owner.packets[0], packet(0x42));
  client.stop();
  EXPECT_TRUE(second_owner.wait([&] { return second_owner.detached == 1; }));
}

TEST(TcpInterface, GarbageFromAClientIsDroppedAndTheClientCanLeave) {
  Owner owner;
  TCPServerInterface server(server_settings());
  server.set_handlers(owner.handlers());
  server.start();
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.bound_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Bytes junk(5000);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 31 + (i % 3 == 0 ? 0x7E : 0));
  Bytes short_frame = framing::hdlc_frame(Bytes(10, 1));
  junk.insert(junk.end(), short_frame.begin(), short_frame.end());
  Bytes good = framing::hdlc_frame(packet(9));
  junk.insert(junk.end(), good.begin(), good.end());
  ASSERT_EQ(::send(raw, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  ASSERT_TRUE(owner.wait([&] { return !owner.packets.empty() && owner.packets.back() == packet(9); }));
  for (const auto& p : owner.packets) {
    EXPECT_GE(p.size(), 20u);
    EXPECT_LE(p.size(), 8192u + 16u);
  }
  ::close(raw);
  ASSERT_TRUE(owner.wait([&] { return owner.detached == 1; }));
  for (int i = 0; i < 30 && !server.clients().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.clients().empty());
}

TEST(TcpInterface, KissFramingOnTheWire) {
  // A raw listener stands in for a KISS peer.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  Owner owner;
  TCPClientInterface client(client_settings(ntohs(addr.sin_port), true));
  client.set_handlers(owner.handlers());
  client.start();
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.send(packet(3)));
  const Bytes expected = framing::kiss_frame(packet(3));
  Bytes got(expected.size());
  std::size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::recv(peer, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, expected);
  const Bytes back = framing::kiss_frame(packet(4, 30));
  ASSERT_EQ(::send(peer, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  ASSERT_TRUE(owner.wait([&] { return owner.packets.size() == 1; }));
  EXPECT_EQ(owner.packets[0], packet(4, 30));
  client.stop();
  ::close(peer);
  ::close(listener);
}

TEST(TcpInterface, GivesUpAfterMaxReconnectTries) {
  // A port nobody listens on: bind one, close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  Owner owner;
  auto settings = client_settings(ntohs(addr.sin_port), false);
  settings.max_reconnect_tries = 0;
  TCPClientInterface client(settings);
  client.set_handlers(owner.handlers());
  client.start();
  ASSERT_TRUE(owner.wait([&] { return owner.detached == 1; }));
  EXPECT_TRUE(client.finished());
  EXPECT_FALSE(client.online());
  EXPECT_FALSE(client.send(packet(1)));
}

namespace {

// A loopback listener whose accept queue is full: the kernel drops further SYNs, so a connect to
// it neither succeeds nor fails until its own time-out.
struct Unanswering {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> queued;
  std::uint16_t port = 0;

  Unanswering() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) queued.push_back(connect_nonblocking());
  }
  ~Unanswering() {
    close_all();
  }
  void close_all() {
    for (int fd : queued) ::close(fd);
    queued.clear();
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
  int connect_nonblocking() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }
  // Whether a fresh connect is still unanswered after `wait`.
  bool answers_nothing(std::chrono::milliseconds wait) const {
    const int fd = connect_nonblocking();
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    ::close(fd);
    return n == 0;
  }
};

}  // namespace

// Start-up never waits for a peer: start() returns while the first connect is still unanswered,
// frames sent meanwhile are queued for it, and stop() cuts the attempt short.
TEST(TcpInterface, StartAndStopDoNotWaitForAnUnansweredConnect) {
  Unanswering peer;
  ASSERT_TRUE(peer.answers_nothing(300ms)) << "the kernel answered a connect to a full accept queue";
  Owner owner;
  TCPClientInterface client(client_settings(peer.port, false));
  client.set_handlers(owner.handlers());
  const auto started = std::chrono::steady_clock::now();
  client.start();
  EXPECT_LT(std::chrono::steady_clock::now() - started, TCPClientInterface::CONNECT_TIMEOUT / 2);
  EXPECT_FALSE(client.online());
  EXPECT_TRUE(client.send(packet(1)));
  const auto stopping = std::chrono::steady_clock::now();
  client.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, TCPClientInterface::CONNECT_TIMEOUT / 2);
  EXPECT_FALSE(client.send(packet(2)));
}

// Frames queued for a first connection that never came are dropped: a later connection starts
// with what is sent once it is up.
TEST(TcpInterface, FramesQueuedForAFailedFirstConnectAreDropped) {
  Unanswering peer;
  ASSERT_TRUE(peer.answers_nothing(300ms)) << "the kernel answered a connect to a full accept queue";
  Owner client_owner;
  TCPClientInterface client(client_settings(peer.port, false));
  client.set_handlers(client_owner.handlers());
  client.start();
  ASSERT_TRUE(client.send(packet(1)));
  // The port closes: the pending connect is refused at its next SYN, and from then on the
  // client takes nothing until it is connected (what it took meanwhile was queued as well).
  peer.close_all();
  bool taken = true;
  for (int i = 0; i < 100 && taken; ++i) {
    taken = client.send(packet(1));
    if (taken) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(taken);
  Owner server_owner;
  TCPServerInterface server(server_settings(peer.port));
  server.set_handlers(server_owner.handlers());
  server.start();
  ASSERT_TRUE(server_owner.wait([&] { return server_owner.children.size() == 1; }, 30s));
  for (int i = 0; i < 100 && !client.online(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(packet(2)));
  ASSERT_TRUE(server_owner.wait([&] { return !server_owner.packets.empty(); }));
  EXPECT_EQ(server_owner.packets[0], packet(2));
  client.stop();
}
