// Two stacks on the simulated LoRa radio: a link and a request over it, and each packet of the
// exchange lost once on the air, which the stack recovers from within the waits it set itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "rns/link.hpp"
#include "rns/reticulum.hpp"
#include "support/simulated_radio.hpp"
#include "support/temp_dir.hpp"

namespace bracken::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stack whose only interface is one modem of the radio.
struct RadioStack {
  TempDir dir;
  std::unique_ptr<rns::Reticulum> stack;

  explicit RadioStack(const SimulatedRadio& radio) {
    std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[interfaces]\n"
                                  << radio.config_section("Radio");
    stack = std::make_unique<rns::Reticulum>(dir.path());
  }
  rns::Transport& transport() { return stack->transport(); }
  bool online() {
    for (const auto& iface : transport().interfaces())
      if (!iface->online()) return false;
    return !transport().interfaces().empty();
  }
};

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  return done();
}

// A answers "/echo" with what it was sent; B is the one asking.
struct Pair {
  SimulatedRadio radio{SimulatedRadio::Options{}};
  RadioStack a{radio};
  RadioStack b{radio};
  rns::Identity identity = rns::Identity::generate();
  std::shared_ptr<rns::Destination> inbound =
      std::make_shared<rns::Destination>(identity, rns::Direction::In, rns::DestinationType::Single, "bracken_test", std::vector<std::string>{"radio"});
  std::shared_ptr<rns::LinkListener> listener;

  Pair() {
    a.transport().register_destination(inbound);
    listener = rns::Link::listen(a.transport(), inbound);
    rns::RequestHandler echo;
    echo.path = "/echo";
    echo.policy = rns::AllowPolicy::All;
    echo.generator = [](const rns::RequestContext& c) { return std::optional<rns::Value>(c.data); };
    listener->register_request_handler(echo);
  }
  rns::Destination outbound() {
    return rns::Destination(b.transport().identities().recall(inbound->hash()).value(), rns::Direction::Out,
                            rns::DestinationType::Single, "bracken_test", {"radio"});
  }
};

TEST(SimulatedRadio, CarriesAPathRequestMadeBeforeTheInterfacesAreOnline) {
  Pair p;
  // Asked at once: B's modem is still being set up, and nothing goes on the air yet.
  p.b.transport().request_path(p.inbound->hash());
  EXPECT_TRUE(p.b.transport().await_path(p.inbound->hash(), 60s));
  EXPECT_GE(p.radio.stats().frames, 2u);
}

// Which frame of the exchange the air loses once: the link request, its proof, the RTT packet,
// the request, the response.
class LostOnTheAir : public ::testing::TestWithParam<int> {};

TEST_P(LostOnTheAir, LinkAndRequestStillComplete) {
  Pair p;
  ASSERT_TRUE(wait_until([&] { return p.a.online() && p.b.online(); }, 60s));
  p.a.transport().announce(p.inbound->hash());
  ASSERT_TRUE(p.b.transport().await_path(p.inbound->hash(), 60s));
  ASSERT_TRUE(wait_until([&] { return p.radio.stats().frames == 1; }, 5s)) << "only the announce went out";

  p.radio.lose_next(1, GetParam());
  const auto link = rns::Link::open(p.b.transport(), p.outbound());
  ASSERT_TRUE(link->await_established(60s)) << "link status " << static_cast<int>(link->status());
  const auto receipt = link->request("/echo", rns::Value("over the air"));
  EXPECT_EQ(receipt->wait(60s), rns::RequestReceipt::Status::Ready);
  const auto response = receipt->take_response();
  ASSERT_TRUE(response && response->as_text());
  EXPECT_EQ(*response->as_text(), "over the air");
  EXPECT_EQ(p.radio.stats().lost, 1u);
  link->teardown();
}

std::string frame_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"LinkRequest", "Proof", "RttPacket", "Request", "Response"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachFrame, LostOnTheAir, ::testing::Values(0, 1, 2, 3, 4), frame_name);

}  // namespace
}  // namespace bracken::testing
