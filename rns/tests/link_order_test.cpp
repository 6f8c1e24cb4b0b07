// Link establishment as seen by a user who polls the link: whatever the link lets them do once it
// reports ACTIVE must reach the responder after the RTT packet that makes the responder's side
// ACTIVE, however slowly that packet leaves.
#include "rns/link.hpp"
#include "rns/resource.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

using namespace rns;
using namespace std::chrono_literals;

namespace {

// One end of an in-memory wire: frames sent here arrive at the peer in order, on the peer's own
// delivery thread (as a TCP interface hands them over). `before_send` runs on the sender's thread
// first, so a test can make one packet slow to leave.
class Pipe final : public Interface {
 public:
  Pipe() : Interface(settings(), kMtu) {
    set_online(true);
    thread_ = std::thread([this] { run(); });
  }
  ~Pipe() override { stop(); }
  std::string_view type() const override { return "Pipe"; }
  void start() override {}
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  bool send(ByteView raw) override {
    if (before_send) {
      if (auto packet = Packet::parse(raw)) before_send(*packet);
    }
    peer->enqueue(Bytes(raw.begin(), raw.end()));
    return true;
  }

  Pipe* peer = nullptr;
  std::function<void(const Packet&)> before_send;  // set before traffic starts

 private:
  static InterfaceSettings settings() {
    InterfaceSettings s;
    s.name = "pipe";
    return s;
  }
  void enqueue(Bytes frame) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
      if (stopping_) return;
      Bytes frame = std::move(inbox_.front());
      inbox_.pop_front();
      lock.unlock();
      deliver(frame);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> inbox_;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  std::thread thread_;
};

// Two leaves joined by a pipe; the responder answers "/echo" with the request data. Pipes are
// declared first so they outlive both transports.
struct Wire {
  std::shared_ptr<Pipe> to_server = std::make_shared<Pipe>();  // the client's end
  std::shared_ptr<Pipe> to_client = std::make_shared<Pipe>();  // the server's end
  Transport server{std::make_shared<IdentityStore>()};
  Transport client{std::make_shared<IdentityStore>()};
  std::shared_ptr<Destination> in = std::make_shared<Destination>(
      Identity::generate(), Direction::In, DestinationType::Single, "bracken", std::vector<std::string>{"server"});
  std::shared_ptr<LinkListener> listener;

  Wire() {
    to_server->peer = to_client.get();
    to_client->peer = to_server.get();
    server.add_interface(to_client);
    client.add_interface(to_server);
    server.register_destination(in);
    listener = Link::listen(server, in);
    RequestHandler echo;
    echo.path = "/echo";
    echo.policy = AllowPolicy::All;
    echo.generator = [](const RequestContext& c) -> std::optional<Value> { return c.data; };
    listener->register_request_handler(echo);
  }

  Destination out() {
    server.announce(in->hash());
    EXPECT_TRUE(client.await_path(in->hash(), 5s));
    return Destination(client.identities().recall(in->hash()), Direction::Out, DestinationType::Single, "bracken",
                       std::vector<std::string>{"server"});
  }
};

// Polls like a command-line user would, but without pause.
bool poll_until_active(const Link& link, std::chrono::steady_clock::duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const LinkStatus s = link.status();
    if (s == LinkStatus::Active) return true;
    if (s == LinkStatus::Closed) return false;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

// The RTT packet is slow to leave the initiator (a loaded machine, a busy interface): a request
// made the moment the link reports ACTIVE is still answered, whether it and its response fit in
// one packet or go as resources.
TEST(LinkOrder, RequestOnAFreshLinkIsAnsweredWhenTheRttPacketIsSlow) {
  set_resource_layer_factory(resource_layer_factory());
  struct Case {
    const char* name;
    Value data;
  };
  const Case cases[] = {
      {"one packet each way", Value(7)},
      {"request and response as resources", Value(std::string(3000, 'x'))},
  };
  Wire wire;
  const Destination out = wire.out();
  wire.to_server->before_send = [](const Packet& p) {
    if (p.packet_type == PacketType::Data && p.context == context::LRRTT) std::this_thread::sleep_for(300ms);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = Link::open(wire.client, out);
    ASSERT_TRUE(poll_until_active(*link, 10s));
    auto receipt = link->request("/echo", c.data, {}, 5s);
    EXPECT_EQ(receipt->wait(10s), RequestReceipt::Status::Ready);
    const auto response = receipt->response();
    EXPECT_TRUE(response && *response == c.data);
    link->teardown();
  }
}
