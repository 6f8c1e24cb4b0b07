#include "interfaces/udp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace rns;
using namespace std::chrono_literals;

TEST(UdpInterface, DatagramsBetweenTwoInterfacesOnLoopback) {
  struct Side {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
    Interface* from = nullptr;
  } a_side, b_side;
  auto handlers = [](Side& side) {
    return Interface::Handlers{[&side](const Bytes& p, Interface& i) {
                                 std::lock_guard l(side.mu);
                                 side.got.push_back(p);
                                 side.from = &i;
                                 side.cv.notify_all();
                               },
                               nullptr, nullptr};
  };
  UdpSettings sa;
  sa.common.name = "A";
  sa.listen_ip = "127.0.0.1";
  UDPInterface a(sa);
  a.set_handlers(handlers(a_side));
  a.start();
  UdpSettings sb = sa;
  sb.common.name = "B";
  sb.forward_ip = "127.0.0.1";
  sb.forward_port = a.bound_port();
  UDPInterface b(sb);
  b.set_handlers(handlers(b_side));
  b.start();
  EXPECT_EQ(a.hw_mtu(), 1064u);

  const Bytes p1(300, 0x7E), p2{1, 2, 3};
  ASSERT_TRUE(b.send(p1));
  ASSERT_TRUE(b.send(p2));
  std::unique_lock l(a_side.mu);
  // The predicate is tested before sleeping, so datagrams that arrived before the wait began are
  // not missed.
  ASSERT_TRUE(a_side.cv.wait_for(l, 10s, [&] { return a_side.got.size() == 2; }));
  EXPECT_EQ(a_side.got[0], p1);
  EXPECT_EQ(a_side.got[1], p2);
  EXPECT_EQ(a_side.from, &a);
  EXPECT_EQ(a.counters().rx_bytes, 303u);

  UdpSettings bad = sa;
  bad.listen_ip = "not-an-address";
  UDPInterface broken(bad);
  EXPECT_THROW(broken.start(), std::runtime_error);
  UdpSettings quiet = sb;
  quiet.common.outgoing = false;
  quiet.listen_port = 0;
  UDPInterface receive_only(quiet);
  receive_only.start();
  EXPECT_FALSE(receive_only.send(p2));
}
