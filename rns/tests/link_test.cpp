// Link handshake, keys and link packets against the known-answer vectors, and hostile link input.
#include "rns/crypto.hpp"
#include "stack_support.hpp"
#include "rns/link.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace rns;
using rns::testing::link_vectors;
using rns::testing::unhex;

using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::LOOPBACK_TCP_SERVER;
using rns::testing::tcp_server_port;
using rns::testing::write_config;

namespace {

// Checks links at two levels. The first tests rebuild requests, proofs, keys and encrypted packets
// from fixed inputs and compare them with the stored vectors; the later ones run two complete
// stacks in one process, joined by loopback TCP. Those start from Pair, whose find_path() must
// succeed before Link::open can be given its destination. The two ends change state on their own
// threads, so tests poll the far side with a bounded loop before asserting on it. The last tests
// stop stacks and close links while other threads are still using them.
const nlohmann::json& V(const char* key) { return link_vectors().at(key); }
Bytes H(const nlohmann::json& j) { return unhex(j.get<std::string>()); }

Packet link_packet(PacketType type, std::uint8_t ctx, Bytes data) {
  Packet p;
  p.destination_type = DestinationType::Link;
  p.packet_type = type;
  // Link packets carry the link id where other packets carry a destination hash. It is fixed to
  // the "link_request" vector, so this helper cannot rebuild packets of the "link_request_mtu8192"
  // link.
  p.destination_hash = H(V("link_request")["link_id"]);
  p.context = ctx;
  p.data = std::move(data);
  return p;
}

// Takes the key from the vector and not from the HKDF result, so an error in key derivation shows
// up in its own check and leaves the packet checks meaningful.
crypto::Token link_token() { return crypto::Token(H(V("key_derivation")["derived_key"])); }

}  // namespace

TEST(LinkVectors, LinkRequestAndId) {
  const auto& keys = V("keys");
  // Both vectors use the same keys and destination and differ in the signalled MTU, which shows
  // how that value changes the packet.
  for (const char* name : {"link_request", "link_request_mtu8192"}) {
    const auto& v = V(name);
    const Bytes x_pub = crypto::x25519_public_key(H(keys["initiator_ephemeral_x25519_private"]));
    const Bytes ed_pub = crypto::ed25519_public_key(H(keys["initiator_ephemeral_ed25519_seed"]));
    EXPECT_EQ(x_pub, H(v["initiator_x25519_public"]));
    EXPECT_EQ(ed_pub, H(v["initiator_ed25519_public"]));
    EXPECT_EQ(signalling_bytes(v["signalled_mtu"].get<std::size_t>()), H(v["signalling_bytes"]));
    // The three bytes hold the mode in the top three bits and the MTU below them: 0x20 0x01 0xf4
    // reads as mode 1 (0x20 >> 5) and MTU 500 (0x01f4).
    auto sig = parse_signalling(H(v["signalling_bytes"]));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->mtu, v["signalled_mtu"].get<std::size_t>());
    EXPECT_EQ(sig->mode, kLinkModeAes256Cbc);
    Packet p;
    p.packet_type = PacketType::LinkRequest;
    p.destination_hash = H(keys["destination_hash"]);
    // The order is fixed: X25519 key, Ed25519 key, signalling bytes, so 32 + 32 + 3 = 67 bytes.
    p.data = concat(x_pub, ed_pub, H(v["signalling_bytes"]));
    EXPECT_EQ(p.pack(), H(v["link_request_packet"])) << name;
    EXPECT_EQ(p.hashable_part(), H(v["link_request_hashable_part"]));
    EXPECT_EQ(link_id_of(p), H(v["link_id"])) << name;
    auto parsed = Packet::parse(H(v["link_request_packet"]));
    ASSERT_TRUE(parsed);
    // The id taken from the parsed wire bytes must equal the one from the packet built above,
    // because both ends address the link by it without ever sending it in the request.
    EXPECT_EQ(link_id_of(*parsed), H(v["link_id"]));
  }
}

TEST(LinkVectors, ProofKeysAndLinkPackets) {
  const auto& keys = V("keys");
  const auto& proof = V("link_proof");
  const Identity responder = Identity::from_private_key(H(keys["responder_identity_private_key"]));
  const Bytes link_id = H(V("link_request")["link_id"]);
  const Bytes resp_x_pub = crypto::x25519_public_key(H(keys["responder_ephemeral_x25519_private"]));
  EXPECT_EQ(resp_x_pub, H(proof["responder_x25519_public"]));
  // The signature covers the link id, the fresh X25519 key, the Ed25519 half of the responder's
  // identity key and the signalling bytes, in that order. Covering the signalling bytes means the
  // MTU cannot be changed without breaking the signature.
  const Bytes signed_data = concat(link_id, resp_x_pub, ByteView(responder.public_key()).last(32), signalling_bytes(500));
  EXPECT_EQ(signed_data, H(proof["signed_data"]));
  // Ed25519 signatures are deterministic, so the bytes can be compared directly instead of only
  // being verified.
  EXPECT_EQ(responder.sign(signed_data), H(proof["signature"]));
  EXPECT_EQ(link_packet(PacketType::Proof, context::LRPROOF, H(proof["proof_payload"])).pack(), H(proof["proof_packet"]));

  const auto& kd = V("key_derivation");
  auto shared = crypto::x25519_shared_secret(H(keys["initiator_ephemeral_x25519_private"]), resp_x_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, H(kd["shared_secret_x25519"]));
  // The link id goes into the derivation beside the shared secret, which ties the 64 bytes of key
  // material to this one link.
  EXPECT_EQ(crypto::hkdf(64, *shared, link_id), H(kd["derived_key"]));

  const auto token = link_token();
  struct Case {
    const char* name;
    std::uint8_t ctx;
    Bytes plaintext;
  };
  const auto& ident = V("link_identify");
  const Identity initiator = Identity::from_private_key(H(ident["initiator_identity_private_key"]));
  // Each name is also the key of its vector. The identify plaintext signs the link id together
  // with the public key, so the signature is of no use on another link; the close plaintext is
  // simply the link id.
  const std::vector<Case> cases = {
      {"rtt_packet", context::LRRTT, pack(Value(V("rtt_packet")["rtt_seconds"].get<double>()))},
      {"link_data_packet", context::NONE, H(V("link_data_packet")["plaintext"])},
      {"link_close", context::LINKCLOSE, link_id},
      {"link_identify", context::LINKIDENTIFY,
       concat(initiator.public_key(), initiator.sign(concat(link_id, initiator.public_key())))},
  };
  for (const auto& c : cases) {
    const auto& v = V(c.name);
    // The IV comes from the vector because the ciphertext would otherwise differ on each run and
    // could not be compared.
    const Bytes t = token.encrypt_with_iv(c.plaintext, H(v["iv"]));
    EXPECT_EQ(link_packet(PacketType::Data, c.ctx, t).pack(), H(v["packet"])) << c.name;
    EXPECT_EQ(token.decrypt(t), c.plaintext);
  }
  // The encoded round-trip time is also compared before encryption, so a wrong number encoding can
  // be told apart from a wrong cipher result.
  EXPECT_EQ(to_hex(pack(Value(V("rtt_packet")["rtt_seconds"].get<double>()))),
            V("rtt_packet")["plaintext_msgpack"].get<std::string>());
  EXPECT_EQ(initiator.hash(), H(ident["initiator_identity_hash"]));
  // The keepalive byte goes out as it is, without passing through the token.
  EXPECT_EQ(link_packet(PacketType::Data, context::KEEPALIVE, {0xFF}).pack(), H(V("keepalive_packet_from_initiator")));

  // The responder's packet proof for the data packet.
  const auto& data = V("link_data_packet");
  auto packet = Packet::parse(H(data["packet"]));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->hash(), H(data["packet_full_hash"]));
  // The payload is the full packet hash followed by a signature over that same hash, made with the
  // responder's identity key and not with a link key.
  const Bytes proof_payload = concat(packet->hash(), responder.sign(packet->hash()));
  EXPECT_EQ(proof_payload, H(data["packet_proof_payload"]));
  EXPECT_EQ(link_packet(PacketType::Proof, context::NONE, proof_payload).pack(), H(data["packet_proof_packet"]));
}

TEST(LinkVectors, Constants) {
  const auto& c = V("constants");
  EXPECT_EQ(kMtu, c["MTU"].get<std::size_t>());
  // Both size functions take the MTU as an argument, so they are checked at the small and at the
  // large link size; a constant left inside one of them would fail at 8192.
  EXPECT_EQ(link_mdu(500), c["link_MDU_at_mtu500"].get<std::size_t>());
  EXPECT_EQ(link_mdu(8192), c["link_MDU_at_mtu8192"].get<std::size_t>());
  EXPECT_EQ(resource_sdu(500), c["resource_sdu_at_mtu500"].get<std::size_t>());
  EXPECT_EQ(resource_sdu(8192), c["resource_sdu_at_mtu8192"].get<std::size_t>());
}

TEST(LinkTimers, KeepaliveAndStale) {
  using namespace std::chrono;
  struct Case {
    double rtt;
    double keepalive;
  };
  // The keepalive is the RTT times 360 / 1.75, held between 5 and 360 seconds. An RTT of 0.001
  // gives about 0.2 and is raised to 5, 0.1 gives about 20.57, 1.75 gives exactly 360, and 30 is
  // cut to 360. The stale time is twice the result.
  for (const auto& c : std::vector<Case>{{0.001, 5}, {0.1, 0.1 * 360 / 1.75}, {1.75, 360}, {30, 360}}) {
    const auto t = link_timers(c.rtt);
    EXPECT_NEAR(duration<double>(t.keepalive).count(), c.keepalive, 1e-6);
    EXPECT_NEAR(duration<double>(t.stale_time).count(), 2 * c.keepalive, 1e-6);
  }
}

TEST(LinkSignalling, RejectsWrongLengths) {
  // Two bytes and four bytes both fail; parsing wants exactly three and neither pads nor ignores a
  // surplus.
  EXPECT_FALSE(parse_signalling(Bytes{0x20, 0x01}));
  EXPECT_FALSE(parse_signalling(Bytes{0x20, 0x01, 0xf4, 0x00}));
  auto s = parse_signalling(Bytes{0x40, 0x01, 0xf4});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, 2);  // parsed; refused by the responder
}

// ---- two whole stacks over loopback TCP ----

#include "interfaces/tcp_server.hpp"
#include "rns/reticulum.hpp"
#include "rns/resource.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are destroyed in reverse order: the listener goes before the stacks, the client before
// the server it connects to, and the temporary directory last, when neither stack uses it any
// more.
struct Pair {
  TempDir dir;
  std::unique_ptr<Reticulum> server, client;
  std::shared_ptr<Destination> in;
  std::shared_ptr<LinkListener> listener;
  std::optional<Destination> out;

  Pair() {
    write_config(dir.path / "s", LOOPBACK_TCP_SERVER);
    server = std::make_unique<Reticulum>(dir.path / "s");
    // The client's configuration needs the port the server really listens on, so the server has to
    // be running before that file is written.
    const std::uint16_t port = tcp_server_port(*server);
    write_config(dir.path / "c", "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                 "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n");
    client = std::make_unique<Reticulum>(dir.path / "c");
    in = std::make_shared<Destination>(Identity::generate(), Direction::In, DestinationType::Single, "bracken",
                                       std::vector<std::string>{"server"});
    // The identity is generated for each Pair, so the server must register the destination before
    // it can announce it or accept links to it.
    server->transport().register_destination(in);
    listener = Link::listen(server->transport(), in);
  }

  bool find_path() {
    // An announcement may go out before the client's TCP connection is up, so it is repeated: up
    // to 50 rounds of 200 ms, about 10 seconds in all.
    for (int i = 0; i < 50 && !client->transport().has_path(in->hash()); ++i) {
      server->transport().announce(in->hash());
      client->transport().await_path(in->hash(), 200ms);
    }
    if (!client->transport().has_path(in->hash())) return false;
    // The client learns the server's public identity from the announcement, so recall() has
    // something to return only once the path is known. The name parts must match those of the
    // server's destination, because its hash depends on them. When this function returns false,
    // the optional stays empty and must not be dereferenced.
    out.emplace(client->transport().identities().recall(in->hash()), Direction::Out, DestinationType::Single,
                "bracken", std::vector<std::string>{"server"});
    return true;
  }
};

}  // namespace

TEST(LinkStacks, EstablishRequestAndClose) {
  Pair pair;
  RequestHandler ok;
  ok.path = "/bracken";
  ok.policy = AllowPolicy::All;
  ok.generator = [](const RequestContext& c) -> std::optional<Value> {
    Value r;
    r.set("status", 200).set("echo", c.data);
    return r;
  };
  pair.listener->register_request_handler(ok);
  RequestHandler forbidden;
  forbidden.path = "/forbidden";
  forbidden.policy = AllowPolicy::All;
  forbidden.generator = [](const RequestContext&) -> std::optional<Value> {
    Value r;
    r.set("status", 403).set("body", "Forbidden");
    return r;
  };
  pair.listener->register_request_handler(forbidden);
  // Copies the echo handler, so that only the path and the access policy differ and a missing
  // answer can be put down to the policy.
  RequestHandler listed = ok;
  listed.path = "/listed";
  listed.policy = AllowPolicy::List;
  const Identity me = Identity::generate();
  listed.allowed = {me.hash()};
  pair.listener->register_request_handler(listed);
  ASSERT_TRUE(pair.find_path());

  std::atomic<int> established{0};
  std::atomic<int> server_closed{0};
  LinkCallbacks cb;
  cb.established = [&](Link&) { ++established; };
  auto link = Link::open(pair.client->transport(), *pair.out, cb);
  ASSERT_TRUE(link->await_established(10s));
  // The callback may run a little after await_established() has returned, so it gets up to 200 x
  // 10 ms = 2 seconds. The count is then compared with 1 to catch a second call as well.
  for (int i = 0; i < 200 && established.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(established.load(), 1);
  // No LinkOptions were given, and the link then stays at 500 even over TCP.
  EXPECT_EQ(link->mtu(), 500u);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      auto links = pair.listener->links();
      // The responder can list a link that is not Active yet, so being present in the list is not
      // enough.
      if (!links.empty() && links[0]->status() == LinkStatus::Active) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  auto server_link = pair.listener->links().at(0);
  EXPECT_EQ(server_link->link_id(), link->link_id());

  Value data;
  data.set("method", "GET").set("path", "/api/sites");
  auto receipt = link->request("/bracken", data);
  ASSERT_EQ(receipt->wait(10s), RequestReceipt::Status::Ready);
  EXPECT_EQ(*receipt->response()->find("echo"), data);

  auto refused = link->request("/forbidden");
  // A 403 is ordinary response data, so the receipt is Ready. Failed is kept for requests that got
  // no response at all.
  ASSERT_EQ(refused->wait(10s), RequestReceipt::Status::Ready);
  EXPECT_EQ(refused->response()->find("status")->as_int(), 403);

  // Not allowed before identifying: no answer, so our own deadline fails it.
  auto unlisted = link->request("/listed", Value(), {}, 1s);
  EXPECT_EQ(unlisted->wait(5s), RequestReceipt::Status::Failed);
  // The request's own limit of 1 second is well below the 5 second wait, so Failed comes from the
  // request and not from the wait running out.
  auto unknown = link->request("/nowhere", Value(), {}, 1s);
  EXPECT_EQ(unknown->wait(5s), RequestReceipt::Status::Failed);
  ASSERT_TRUE(link->identify(me));
  // identify() returns before the server has handled the packet. A request to the listed path sent
  // too early would be judged as coming from an unknown peer and get no answer.
  for (int i = 0; i < 200 && !server_link->remote_identity(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server_link->remote_identity());
  EXPECT_EQ(server_link->remote_identity()->hash(), me.hash());
  auto listed_receipt = link->request("/listed", Value(1));
  EXPECT_EQ(listed_receipt->wait(10s), RequestReceipt::Status::Ready);

  link->teardown();
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  // The reason names the end that closed the link, seen from neither side in particular, so both
  // ends report InitiatorClosed here.
  EXPECT_EQ(link->teardown_reason(), TeardownReason::InitiatorClosed);
  for (int i = 0; i < 200 && server_link->status() != LinkStatus::Closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_link->status(), LinkStatus::Closed);
  EXPECT_EQ(server_link->teardown_reason(), TeardownReason::InitiatorClosed);
  // On a closed link request() throws, while send() reports the failure through its return value.
  EXPECT_THROW(link->request("/bracken"), std::logic_error);
}

TEST(LinkStacks, StaleThenClosedWithoutTraffic) {
  Pair pair;
  ASSERT_TRUE(pair.find_path());
  auto link = Link::open(pair.client->transport(), *pair.out);
  ASSERT_TRUE(link->await_established(10s));
  for (int i = 0; i < 200 && pair.listener->links().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto server_link = pair.listener->links().at(0);
  for (int i = 0; i < 200 && server_link->status() != LinkStatus::Active; ++i) std::this_thread::sleep_for(10ms);
  // The responder's clock jumps: no inbound for 2 K makes the link stale, then it closes. K
  // follows the measured RTT (5 s up to an RTT of 24 ms; more on a busy machine).
  const auto now = std::chrono::steady_clock::now();
  const auto stale = link_timers(server_link->rtt()).stale_time;
  // Time is passed in as an argument, so nothing has to wait. With an RTT of 1 ms the stale time
  // is 10 seconds and this tick stands at now + 11 s, just past it.
  server_link->tick(now + stale + 1s);
  EXPECT_EQ(server_link->status(), LinkStatus::Stale);
  // Going stale and closing take separate ticks. With the same 1 ms RTT this one adds 4 x 0.001 +
  // 6 = 6.004 seconds. The cast is needed because a duration in floating-point seconds does not
  // convert implicitly to the clock's own unit.
  server_link->tick(now + stale + 1s + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(server_link->rtt() * 4 + 6)));
  EXPECT_EQ(server_link->status(), LinkStatus::Closed);
  EXPECT_EQ(server_link->teardown_reason(), TeardownReason::Timeout);
  // Its LINKCLOSE reaches the initiator.
  for (int i = 0; i < 200 && link->status() != LinkStatus::Closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::DestinationClosed);
}

TEST(LinkStacks, TimesOutWhenNobodyAnswers) {
  Pair pair;
  ASSERT_TRUE(pair.find_path());
  // The path and the destination stay known to the client, so the request is really sent and only
  // the answer is missing.
  pair.listener.reset();  // links are no longer accepted
  std::atomic<int> closed{0};
  LinkCallbacks cb;
  cb.closed = [&](Link&, TeardownReason r) {
    // Counting this reason alone makes the final check for 1 cover both the reason and a single
    // call.
    if (r == TeardownReason::Timeout) ++closed;
  };
  LinkOptions options;
  options.establishment_timeout = 500ms;
  auto link = Link::open(pair.client->transport(), *pair.out, cb, options);
  // The 5 second wait is far longer than the 500 ms limit, so the false result reflects the link
  // giving up.
  EXPECT_FALSE(link->await_established(5s));
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(closed.load(), 1);
}

TEST(LinkStacks, MalformedLinkTrafficIsDropped) {
  Pair pair;
  ASSERT_TRUE(pair.find_path());
  Transport& server = pair.server->transport();
  auto iface = server.interfaces().at(0);
  // The key part is well formed, so a case built on it fails for its signalling bytes and nothing
  // else.
  const Bytes valid_keys = concat(crypto::x25519_public_key(crypto::random_bytes(32)), Bytes(32, 7));
  struct Case {
    const char* name;
    Bytes data;
  };
  // The lengths sit just outside the two valid ones: 63 is one below 64 (keys alone) and 68 one
  // above 67 (keys with signalling). In "tiny mtu" the mode is the accepted one, but the MTU reads
  // as 0x0010 = 16.
  const std::vector<Case> bad = {
      {"short", Bytes(63, 1)},
      {"long", Bytes(68, 1)},
      {"mode 2", concat(valid_keys, Bytes{0x40, 0x01, 0xf4})},
      {"tiny mtu", concat(valid_keys, Bytes{0x20, 0x00, 0x10})},
      {"zero key", concat(Bytes(32, 0), Bytes(32, 7))},
  };
  for (const auto& c : bad) {
    Packet p;
    p.packet_type = PacketType::LinkRequest;
    p.destination_hash = pair.in->hash();
    p.data = c.data;
    // Handing the packet straight to receive() leaves out the socket, so its content is exactly
    // what the case describes.
    server.receive(p.pack(), *iface);
    EXPECT_TRUE(pair.listener->links().empty()) << c.name;
  }
  // A proof with a forged signature leaves the initiator pending until its time-out.
  LinkOptions options;
  options.establishment_timeout = 2s;
  // Without a listener no genuine proof can arrive and turn the link Active, which would hide the
  // effect of the forged one.
  pair.listener.reset();
  auto link = Link::open(pair.client->transport(), *pair.out, {}, options);
  Packet forged;
  forged.destination_type = DestinationType::Link;
  forged.packet_type = PacketType::Proof;
  forged.context = context::LRPROOF;
  forged.destination_hash = link->link_id();
  // 64 + 32 + 3 = 99 bytes, the full layout of a proof, so the length gives no ground for refusal
  // and the signature has to decide.
  forged.data = concat(Bytes(64, 9), crypto::x25519_public_key(crypto::random_bytes(32)), signalling_bytes(500));
  auto client_iface = pair.client->transport().interfaces().at(0);
  pair.client->transport().receive(forged.pack(), *client_iface);
  // Cut to 50 bytes, the proof no longer even holds a whole signature, so this one tests the
  // length handling.
  forged.data.resize(50);
  pair.client->transport().receive(forged.pack(), *client_iface);
  EXPECT_EQ(link->status(), LinkStatus::Pending);
  // Garbage on the link id is ignored too.
  Packet junk = forged;
  junk.packet_type = PacketType::Data;
  junk.context = context::NONE;
  junk.data = Bytes(80, 3);
  pair.client->transport().receive(junk.pack(), *client_iface);
  EXPECT_EQ(link->status(), LinkStatus::Pending);
}

// Links outlive the stack in their users' hands (HTTP and sync threads): stopping the stack
// closes them, and anything done with them afterwards fails without touching the stack.
TEST(LinkStacks, StoppingTheStackClosesLinksAndLaterUseFailsCleanly) {
  Pair pair;
  ASSERT_TRUE(pair.find_path());
  std::atomic<int> closed{0};
  LinkCallbacks cb;
  // Counts closing for whatever reason; the total must still be 1 after the later tick() and
  // teardown() calls.
  cb.closed = [&](Link&, TeardownReason) { ++closed; };
  auto link = Link::open(pair.client->transport(), *pair.out, cb);
  ASSERT_TRUE(link->await_established(10s));
  for (int i = 0; i < 200 && pair.listener->links().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto server_link = pair.listener->links().at(0);
  for (int i = 0; i < 200 && server_link->status() != LinkStatus::Active; ++i) std::this_thread::sleep_for(10ms);
  // Nobody answers this path: the receipt stays pending until the stack stops.
  auto pending = link->request("/nowhere", Value(), {}, 60s);

  // Another thread keeps using the link while the stack stops and is destroyed.
  std::atomic<bool> done{false};
  // Until the join below, checks must be EXPECT and not ASSERT: an early return would destroy a
  // thread that is still joinable, which ends the whole process.
  std::thread user([&] {
    while (!done) {
      link->send(Bytes{1, 2, 3});
      link->status();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The link is checked without polling right after this call, so stop() has to finish closing
  // links before it returns.
  pair.client->stop();
  EXPECT_EQ(link->status(), LinkStatus::Closed);
  EXPECT_EQ(link->teardown_reason(), TeardownReason::InitiatorClosed);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(pending->wait(1s), RequestReceipt::Status::Failed);
  // The LINKCLOSE went out before the interfaces stopped.
  for (int i = 0; i < 1000 && server_link->status() != LinkStatus::Closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_link->teardown_reason(), TeardownReason::InitiatorClosed);

  // Destroys the stack while the user thread is still calling the link, which goes further than
  // stopping it: the link must not reach into memory that is gone.
  pair.client.reset();
  done = true;
  user.join();
  // One hour is beyond any timer of a link, as the longest stale time is 2 x 360 = 720 seconds. A
  // closed link must ignore even that.
  const auto later = std::chrono::steady_clock::now() + 1h;
  EXPECT_FALSE(link->send(Bytes{1}));
  EXPECT_FALSE(link->send_packet(context::NONE, Bytes{1}));
  EXPECT_FALSE(link->identify(Identity::generate()));
  EXPECT_THROW(link->request("/bracken"), std::logic_error);
  link->tick(later);
  link->teardown();
  EXPECT_EQ(closed.load(), 1);

  // The responder's side: an active link held past its stack's end, and a link opened on a
  // stopped transport.
  pair.server->transport().stop();
  // Opening on a stopped transport still yields a link object, already closed, so callers can test
  // its status and need no null check.
  EXPECT_EQ(Link::open(pair.server->transport(), *pair.out)->status(), LinkStatus::Closed);
  // The server's link is now held by this test alone, and the calls below run with neither
  // listener nor stack behind it.
  pair.listener.reset();
  pair.server.reset();
  EXPECT_FALSE(server_link->send(Bytes{1}));
  server_link->tick(later);
  server_link->teardown();
}

namespace {

// A resource layer that records whether it is ever called during or after its close().
struct ProbeLayer final : ResourceLayer {
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::atomic<int> violations{0};
  void enter() {
    // Catches a call that begins after close().
    if (closed) ++violations;
    ++inside;
    ++calls;
  }
  void leave() {
    --inside;
    // Catches a call that was already running when close() went through, which the check on entry
    // cannot see.
    if (closed) ++violations;
  }
  void on_packet(std::uint8_t, const Bytes&, const Packet&) override {
    enter();
    // Keeps the call open for a while, so that a close() that does not wait for it is likely to
    // overlap.
    std::this_thread::sleep_for(200us);
    leave();
  }
  // Reports failure at once, so a sender is not left waiting for a transfer that this layer never
  // makes.
  void send(Bytes, const ResourceSendOptions&, std::function<void(bool)> done) override { done(false); }
  void tick(std::chrono::steady_clock::time_point) override {
    enter();
    leave();
  }
  void close() override {
    // Must be read before the flag is set: a call still inside at this moment means the closing
    // side did not wait.
    if (inside > 0) ++violations;
    closed = true;
  }
};

}  // namespace

// Resource packets keep arriving on an interface thread while the link closes on another: the
// layer's close() waits for the call in progress, and nothing calls the layer after it.
TEST(LinkStacks, ResourceLayerIsNeverCalledDuringOrAfterClose) {
  Pair pair;
  ASSERT_TRUE(pair.find_path());
  std::mutex probes_mutex;
  std::vector<ProbeLayer*> probes;  // owned by their links, which the test keeps
  // Set before the link is opened so that both ends get a probe, as the two stacks share this
  // process. The ends may create theirs on different threads, hence the lock.
  set_resource_layer_factory([&](ResourceLink&) {
    auto probe = std::make_unique<ProbeLayer>();
    std::lock_guard lock(probes_mutex);
    probes.push_back(probe.get());
    return probe;
  });
  auto link = Link::open(pair.client->transport(), *pair.out);
  ASSERT_TRUE(link->await_established(10s));
  for (int i = 0; i < 200 && pair.listener->links().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto server_link = pair.listener->links().at(0);
  for (int i = 0; i < 200 && server_link->status() != LinkStatus::Active; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_link->status(), LinkStatus::Active);

  Transport& server = pair.server->transport();
  auto iface = server.interfaces().at(0);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    Packet p;
    p.destination_type = DestinationType::Link;
    p.packet_type = PacketType::Data;
    p.context = context::RESOURCE;
    p.destination_hash = server_link->link_id();
    for (std::uint32_t n = 0; !done; ++n) {
      // The counter makes each payload different from the last, so repeated packets are not
      // dropped as duplicates before they reach the layer. Its three bytes repeat only after 2^24
      // packets.
      p.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
      server.receive(p.pack(), *iface);
    }
  });
  std::this_thread::sleep_for(50ms);
  server_link->teardown();
  // The feeder keeps running after the close, which gives late packets time to reach the layer if
  // anything still lets them through.
  std::this_thread::sleep_for(50ms);
  done = true;
  feeder.join();
  // Closes the initiator's end too, since both probes are expected to be closed below.
  link->teardown();
  set_resource_layer_factory(resource_layer_factory());

  std::lock_guard lock(probes_mutex);
  ASSERT_EQ(probes.size(), 2u);
  for (ProbeLayer* probe : probes) {
    EXPECT_TRUE(probe->closed);
    EXPECT_EQ(probe->violations.load(), 0);
  }
  // Guards against an empty success: with hardly any calls made, zero violations would prove
  // nothing.
  EXPECT_GT(probes[0]->calls.load() + probes[1]->calls.load(), 10);
}
