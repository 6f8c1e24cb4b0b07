/*
 * Tests the access codes that keep interfaces with different network names or passphrases apart.
 * The first tests work on bytes alone: deriving a code from the secrets, applying it to a packet
 * and stripping it again, compared with recorded vectors and with damaged frames. Another follows
 * the settings from configuration text into created interfaces. The last ones run a real TCP
 * server and client on loopback, whose handlers fill mutex-guarded inboxes that the test thread
 * waits on.
 */
#include "ifac.hpp"
#include "interfaces/tcp_client.hpp"
#include "interfaces/tcp_server.hpp"
#include "rns/config.hpp"
#include "rns/crypto.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace rns;
using namespace std::chrono_literals;
using rns::testing::unhex;

namespace {

// The vectors store an unset name or passphrase as null, on which get would throw; from_secrets
// expects an empty string for it.
std::string text_or_empty(const nlohmann::json& v) { return v.is_null() ? std::string() : v.get<std::string>(); }

TEST(Ifac, MatchesKnownAnswers) {
  const auto& cases = rns::testing::core_vectors().at("ifac");
  // Pins the number of vectors, since an empty list would let the loop below pass without checking
  // anything.
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump().substr(0, 80));
    const std::string name = text_or_empty(c.at("network_name"));
    const std::string pass = text_or_empty(c.at("passphrase"));
    const std::size_t size = c.at("ifac_size").get<std::size_t>();
    EXPECT_EQ(Bytes(ifac::SALT.begin(), ifac::SALT.end()), unhex(c.at("ifac_salt")));
    const Bytes origin = ifac::origin(name, pass);
    EXPECT_EQ(origin, unhex(c.at("ifac_origin")));
    EXPECT_EQ(crypto::sha256(origin), unhex(c.at("ifac_origin_hash")));

    auto code = ifac::AccessCode::from_secrets(name, pass, size);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->key(), unhex(c.at("ifac_key")));
    EXPECT_EQ(code->public_key(), unhex(c.at("ifac_identity_public_key")));

    const Bytes packet = unhex(c.at("packet_raw"));
    const Bytes wire = unhex(c.at("wire"));
    EXPECT_EQ(code->code(packet), unhex(c.at("ifac")));
    // Recomputes the mask independently of apply: its length is the packet plus the code, and it
    // is derived from the code and the key. If apply breaks, this shows whether the derivation or
    // the framing is at fault.
    EXPECT_EQ(crypto::hkdf(packet.size() + size, unhex(c.at("ifac")), code->key()), unhex(c.at("mask")));
    EXPECT_EQ(code->apply(packet), wire);
    EXPECT_EQ(wire.size(), c.at("wire_length").get<std::size_t>());
    auto back = code->strip(wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, packet);
  }
}

TEST(Ifac, DropsFramesThatDoNotCarryAValidCode) {
  const auto& c = rns::testing::core_vectors().at("ifac").at(0);
  // These have to be the secrets and size behind the first vector; with others, every rejection
  // below would succeed for the wrong reason.
  auto code = ifac::AccessCode::from_secrets("bracken-test", "correct horse", 16);
  auto other = ifac::AccessCode::from_secrets("bracken-test", "wrong horse", 16);
  ASSERT_TRUE(code && other);
  const Bytes wire = unhex(c.at("wire"));
  const Bytes packet = unhex(c.at("packet_raw"));

  struct Case {
    const char* what;
    Bytes frame;
  };
  // With a 16-byte code after the 2 header bytes, 18 bytes end exactly where the code does,
  // leaving no packet content behind it.
  std::vector<Case> cases{{"empty", {}}, {"header only", Bytes(wire.begin(), wire.begin() + 2)},
                          {"no byte after the code", Bytes(wire.begin(), wire.begin() + 18)},
                          {"plain packet", packet}};
  // Indexes 0 and 1 hit the header, 5 falls inside the code (bytes 2 to 17), and 40 and 182 lie
  // behind it. The vector's wire must therefore be at least 183 bytes long.
  for (std::size_t i : {0u, 1u, 5u, 40u, 182u}) {
    Bytes tampered = wire;
    // Neither mask touches the top bit of byte 0, so the frame still claims to carry a code and
    // must fail on the code itself.
    tampered[i] ^= (i == 0 ? 0x01 : 0x40);
    cases.push_back({"tampered byte", tampered});
  }
  Bytes unflagged = wire;
  // Clears the top bit of the first byte, which marks a coded frame, and leaves the rest intact.
  unflagged[0] &= 0x7F;
  cases.push_back({"flag cleared", unflagged});
  for (const auto& k : cases) EXPECT_FALSE(code->strip(k.frame).has_value()) << k.what;
  EXPECT_FALSE(other->strip(wire).has_value());
}

TEST(Ifac, NeedsASecretAndASensibleSize) {
  // Having no secret is a normal state reported as an empty optional, while a size outside 1 to 64
  // bytes throws. Either secret alone is enough.
  EXPECT_FALSE(ifac::AccessCode::from_secrets("", "", 16).has_value());
  EXPECT_TRUE(ifac::AccessCode::from_secrets("", "x", 1).has_value());
  EXPECT_TRUE(ifac::AccessCode::from_secrets("n", "", 64).has_value());
  EXPECT_THROW(ifac::AccessCode::from_secrets("n", "", 0), std::runtime_error);
  EXPECT_THROW(ifac::AccessCode::from_secrets("n", "", 65), std::runtime_error);
}

TEST(Ifac, ConfigurationPassesSettingsToInterfaces) {
  const Config config = Config::parse(
      "[interfaces]\n"
      "  [[Coded]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    port = 0\n"
      "    forward_ip = 127.0.0.1\n    network_name = bracken-test\n    pass_phrase = correct horse\n    ifac_size = 64\n"
      "  [[Plain]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    port = 0\n"
      "    forward_ip = 127.0.0.1\n    networkname = \"\"\n"
      "  [[Tiny]]\n    type = UDPInterface\n    enabled = yes\n    port = 0\n    passphrase = x\n    ifac_size = 4\n");
  CreatedInterfaces created = create_interfaces(config);
  ASSERT_EQ(created.interfaces.size(), 2u);
  const Interface& coded = *created.interfaces[0];
  EXPECT_TRUE(coded.has_access_code());
  // The configuration gives the size in bits and the settings hold bytes: 64 / 8 = 8.
  EXPECT_EQ(coded.settings().ifac_size, 8u);
  EXPECT_EQ(coded.settings().network_name, "bracken-test");
  EXPECT_EQ(coded.settings().passphrase, "correct horse");
  EXPECT_FALSE(created.interfaces[1]->has_access_code());
  // Without an ifac_size entry the size is 16 bytes, even on an interface that has no code.
  EXPECT_EQ(created.interfaces[1]->settings().ifac_size, 16u);
  ASSERT_EQ(created.skipped.size(), 1u);
  // Tiny asks for 4 bits, less than one byte. It is skipped with a message naming the setting, and
  // the other two interfaces are still created.
  EXPECT_NE(created.skipped[0].find("ifac_size"), std::string::npos);
}

// A TCP server and a client on 127.0.0.1, each with its own access code settings.
struct Pair {
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> packets;
    std::vector<std::shared_ptr<Interface>> children;
  };
  // Declared before the interfaces so that they are destroyed after them; the handlers hold
  // references to these inboxes.
  Inbox server_in, client_in;
  std::unique_ptr<TCPServerInterface> server;
  std::unique_ptr<TCPClientInterface> client;

  static Interface::Handlers handlers(Inbox& in) {
    return {[&in](const Bytes& p, Interface&) {
              std::lock_guard l(in.mu);
              in.packets.push_back(p);
              in.cv.notify_all();
            },
            [&in](const std::shared_ptr<Interface>& c) {
              std::lock_guard l(in.mu);
              in.children.push_back(c);
              in.cv.notify_all();
            },
            nullptr};
  }

  Pair(const std::string& server_name, const std::string& server_pass, const std::string& client_name,
       const std::string& client_pass) {
    TcpServerSettings s;
    s.common.name = "Coded Server";
    s.common.network_name = server_name;
    s.common.passphrase = server_pass;
    s.listen_ip = "127.0.0.1";
    server = std::make_unique<TCPServerInterface>(s);
    // Handlers go in before start, so an early connection or packet cannot be missed.
    server->set_handlers(handlers(server_in));
    server->start();
    TcpClientSettings c;
    c.common.name = "Coded Client";
    c.common.network_name = client_name;
    c.common.passphrase = client_pass;
    c.target_host = "127.0.0.1";
    // The port is known once the server has started, which is why the client is built afterwards.
    c.target_port = server->bound_port();
    client = std::make_unique<TCPClientInterface>(c);
    client->set_handlers(handlers(client_in));
    client->start();
  }
  ~Pair() {
    client->stop();
    server->stop();
  }

  std::shared_ptr<Interface> accepted() {
    std::unique_lock l(server_in.mu);
    // The client's start may return before the server has accepted it, hence the wait; after 10 s
    // without a child the result is null.
    server_in.cv.wait_for(l, 10s, [&] { return !server_in.children.empty(); });
    return server_in.children.empty() ? nullptr : server_in.children.front();
  }
  static bool wait_packets(Inbox& in, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(in.mu);
    // Packets are never removed from an inbox, so n counts from the creation of the pair.
    return in.cv.wait_for(l, limit, [&] { return in.packets.size() >= n; });
  }
};

Bytes test_packet(std::uint8_t tag) {
  // The tag fills the body so that packets can be told apart; the zero first byte leaves the
  // access code flag clear.
  Bytes p(40, tag);
  p[0] = 0x00;
  p[1] = 0x00;
  p[7] = 0x7E;
  return p;
}

TEST(Ifac, TcpInterfacesWithTheSameSecretsExchangePackets) {
  Pair pair("bracken-test", "correct horse", "bracken-test", "correct horse");
  auto child = pair.accepted();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->has_access_code());  // spawned clients inherit the server's settings
  ASSERT_TRUE(pair.client->transmit(test_packet(1)));
  ASSERT_TRUE(Pair::wait_packets(pair.server_in, 1, 10s));
  ASSERT_TRUE(child->transmit(test_packet(2)));
  ASSERT_TRUE(Pair::wait_packets(pair.client_in, 1, 10s));
  EXPECT_EQ(pair.server_in.packets[0], test_packet(1));
  EXPECT_EQ(pair.client_in.packets[0], test_packet(2));
}

// As the receiving side would want a frame: coded with its settings, or plain when it has none.
Bytes framed_for(const std::string& name, const std::string& pass, const Bytes& packet) {
  // The size must equal the one the interfaces use, which Pair leaves at its default.
  auto code = ifac::AccessCode::from_secrets(name, pass, 16);
  return code ? code->apply(packet) : packet;
}

TEST(Ifac, TcpInterfacesWithDifferentSecretsDropEachOthersPackets) {
  struct Case {
    const char* server_name;
    const char* server_pass;
    const char* client_name;
    const char* client_pass;
  };
  // In turn: differing passphrases, a coded server with a plain client, the reverse, and a shared
  // name where one side adds a passphrase.
  const Case cases[] = {{"bracken-test", "correct horse", "bracken-test", "wrong horse"},
                        {"bracken-test", "", "", ""},
                        {"", "", "", "correct horse"},
                        {"bracken-test", "", "bracken-test", "correct horse"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.server_name) + "/" + k.server_pass + " vs " + k.client_name + "/" + k.client_pass);
    Pair pair(k.server_name, k.server_pass, k.client_name, k.client_pass);
    auto child = pair.accepted();
    ASSERT_TRUE(child);
    // Each side sends a packet framed its own way, then a marker framed the way the other side
    // expects; the stream keeps their order, so only the marker may arrive.
    ASSERT_TRUE(pair.client->transmit(test_packet(1)));
    // Unlike transmit, send adds no code of its own, so the frame reaches the server exactly as
    // built here.
    ASSERT_TRUE(pair.client->send(framed_for(k.server_name, k.server_pass, test_packet(3))));
    ASSERT_TRUE(child->transmit(test_packet(2)));
    ASSERT_TRUE(child->send(framed_for(k.client_name, k.client_pass, test_packet(4))));
    ASSERT_TRUE(Pair::wait_packets(pair.server_in, 1, 10s));
    ASSERT_TRUE(Pair::wait_packets(pair.client_in, 1, 10s));
    // Had packet 1 been accepted, it would have arrived ahead of 3 and the list would start with
    // it.
    EXPECT_EQ(pair.server_in.packets, std::vector<Bytes>{test_packet(3)});
    EXPECT_EQ(pair.client_in.packets, std::vector<Bytes>{test_packet(4)});
  }
}

}  // namespace
