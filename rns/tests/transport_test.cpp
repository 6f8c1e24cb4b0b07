// Leaf transport: path table decisions, the outbound decision, the packet filter, announces,
// path requests and delivery to local destinations, over in-memory interfaces.
#include "rns/announce.hpp"
#include "rns/crypto.hpp"
#include "rns/transport.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

using namespace rns;
using namespace std::chrono_literals;

namespace {

// An interface that keeps what is sent through it and, when wired to a peer, hands it over.
class FakeInterface final : public Interface {
 public:
  // start() does nothing here, so the constructor sets the online flag itself.
  explicit FakeInterface(std::string name, InterfaceMode mode = InterfaceMode::Full)
      : Interface(settings(std::move(name), mode), kMtu) {
    set_online(true);
  }
  std::string_view type() const override { return "FakeInterface"; }
  void start() override {}
  void stop() override {}
  // Records the packet, then passes it to the peer on the calling thread, so a whole exchange
  // between two wired nodes can finish before send() returns.
  bool send(ByteView packet) override {
    Bytes copy(packet.begin(), packet.end());
    FakeInterface* to = nullptr;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(copy);
      to = peer;
    }
    // mu_ is already released here. The peer's side may answer straight back through inject() and
    // a further send() on this same interface and thread, and std::mutex must not be locked twice
    // by one thread.
    if (to) to->inject(copy);
    return true;
  }
  void inject(const Bytes& raw) { deliver(raw); }
  // Returns what was sent since the last call and empties the record, so a test can clear earlier
  // traffic and then count only its own packets.
  std::vector<Bytes> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  // Not owned. The test that uses it wires both ends before any packet is sent and keeps both
  // nodes until it ends.
  FakeInterface* peer = nullptr;

 private:
  // Static because it runs while the base class is being constructed, before any member of this
  // class exists.
  static InterfaceSettings settings(std::string name, InterfaceMode mode) {
    InterfaceSettings s;
    s.name = std::move(name);
    s.mode = mode;
    return s;
  }
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

// Ten bytes: the tag five times, then the low 40 bits of the emission time, highest byte first.
// blob(1, 1000) is 01 01 01 01 01 00 00 00 03 e8.
Bytes blob(std::uint8_t tag, std::uint64_t emitted) {
  Bytes b(5, tag);
  for (int i = 4; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(emitted >> (8 * i)));
  return b;
}

std::shared_ptr<Destination> server_destination(const Identity& id, std::string aspect = "server") {
  return std::make_shared<Destination>(id, Direction::In, DestinationType::Single, "bracken",
                                       std::vector<std::string>{std::move(aspect)});
}

// An announce as it arrives through a transport node: HEADER_2 with its transport id.
Bytes via_transport(Packet p, ByteView transport_id, std::uint8_t hops) {
  p.header_type = HeaderType::Header2;
  p.transport_type = TransportType::Transport;
  p.transport_id.assign(transport_id.begin(), transport_id.end());
  // This is the count on the wire, one less than the receiver stores: a 2 written here is reported
  // by hops_to() as 3.
  p.hops = hops;
  return p.pack();
}

// The test keeps its own handles to the interfaces it gave to the transport. The transport is
// declared last and so destroyed first, while the node still holds both interfaces.
struct Node {
  std::shared_ptr<FakeInterface> a = std::make_shared<FakeInterface>("a");
  std::shared_ptr<FakeInterface> b = std::make_shared<FakeInterface>("b");
  Transport transport{std::make_shared<IdentityStore>()};
  Node() {
    transport.add_interface(a);
    transport.add_interface(b);
  }
};

}  // namespace

// Each case meets a stored path of 2 hops whose blob is blob(1, 1000). An announce with equal or
// fewer hops needs an unseen blob and a later emission time. With more hops an older or equal time
// can also win, if the path has expired or is unresponsive, but a blob seen before loses even
// against an expired path.
TEST(PathTable, ReplaceDecisions) {
  struct Case {
    const char* name;
    unsigned hops;
    std::uint8_t tag;  // 1 = the stored blob
    std::uint64_t emitted;
    bool expired;
    bool unresponsive;
    bool expect;
  };
  const Case cases[] = {
      {"fewer hops, newer", 1, 2, 1001, false, false, true},
      {"same hops, newer", 2, 2, 1001, false, false, true},
      {"same hops, same blob", 2, 1, 1000, false, false, false},
      {"same hops, older", 2, 2, 999, false, false, false},
      {"same hops, same time", 2, 2, 1000, false, false, false},
      {"more hops, newer", 3, 2, 1001, false, false, true},
      {"more hops, same time", 3, 2, 1000, false, false, false},
      {"more hops, same time, unresponsive", 3, 2, 1000, false, true, true},
      {"more hops, older, expired", 3, 2, 999, true, false, true},
      {"more hops, same blob, expired", 3, 1, 1000, true, false, false},
  };
  const Bytes dest(16, 0xd1);
  const auto now = PathTable::Clock::now();
  // Held for the whole test because an entry does not own its interface; the culling test below
  // relies on the same fact.
  auto iface = std::make_shared<FakeInterface>("a");
  for (const Case& c : cases) {
    // A new table for each case, so the first check sees no path and the second sees only the
    // entry stored here.
    PathTable table;
    EXPECT_TRUE(table.should_update(dest, c.hops, blob(c.tag, c.emitted), now)) << "no path: always add";
    PathEntry e;
    e.timestamp = now;
    e.hops = 2;
    // Expiry is judged against the `now` passed in, so the expired case needs no sleeping.
    e.expires = c.expired ? now - 1s : now + 1h;
    e.random_blobs = {blob(1, 1000)};
    e.interface = iface;
    e.state = c.unresponsive ? PathEntry::State::Unresponsive : PathEntry::State::Unknown;
    table.update(dest, e);
    EXPECT_EQ(table.should_update(dest, c.hops, blob(c.tag, c.emitted), now), c.expect) << c.name;
  }
}

TEST(PathTable, KeepsBlobsAndCulls) {
  PathTable table;
  const Bytes dest(16, 0xd1);
  const auto now = PathTable::Clock::now();
  auto iface = std::make_shared<FakeInterface>("a");
  // Each update brings a single blob, yet the entry gathers them over updates up to
  // kMaxRandomBlobs. The newest survive the limit: the last time is 1000 + 69 = 1069.
  for (std::uint64_t i = 0; i < 70; ++i) {
    PathEntry e;
    e.timestamp = now;
    e.hops = 1;
    e.expires = now + 1h;
    e.random_blobs = {blob(7, 1000 + i)};
    e.interface = iface;
    table.update(dest, e);
  }
  ASSERT_NE(table.find(dest), nullptr);
  EXPECT_EQ(table.find(dest)->random_blobs.size(), PathEntry::kMaxRandomBlobs);
  EXPECT_EQ(table.find(dest)->latest_emission(), 1069u);
  EXPECT_EQ(table.cull(now), 0u);
  // The entry ends at now + 1h, so culling at now removes nothing and culling at now + 2h removes
  // it. The table is empty again for the next step.
  EXPECT_EQ(table.cull(now + 2h), 1u) << "expired";

  PathEntry e;
  e.timestamp = now;
  e.hops = 1;
  // Still valid at `now`, so only the missing interface can explain the cull below.
  e.expires = now + 1h;
  e.interface = iface;
  table.update(dest, e);
  // Drops the last owner. If `e` or the table's copy shared ownership, the interface would stay
  // alive and cull(now) would return 0.
  iface.reset();
  EXPECT_EQ(table.cull(now), 1u) << "interface gone";
  EXPECT_EQ(path_lifetime(InterfaceMode::Roaming), 6h);
  EXPECT_EQ(path_lifetime(InterfaceMode::AccessPoint), 24h);
  EXPECT_EQ(path_lifetime(InterfaceMode::Full), 168h);
}

// A path is used only for the data packet and only while its interface exists. In the other cases
// the plan falls back to broadcast and names no interface, even though a path was passed in.
TEST(Outbound, Decisions) {
  auto iface = std::make_shared<FakeInterface>("a");
  const Bytes dest(16, 0xd1), next_hop(16, 0x7a);
  Packet data;
  data.destination_hash = dest;
  data.data = to_bytes("payload");
  Packet plain = data;
  plain.destination_type = DestinationType::Plain;
  Packet announce = data;
  announce.packet_type = PacketType::Announce;

  PathEntry neighbour;
  neighbour.hops = 1;
  // With no transport node in between, the next hop is the destination itself.
  neighbour.next_hop = dest;
  neighbour.interface = iface;
  PathEntry distant = neighbour;
  distant.hops = 3;
  distant.next_hop = next_hop;
  PathEntry orphaned = distant;
  orphaned.interface.reset();

  struct Case {
    const char* name;
    const Packet* packet;
    const PathEntry* path;
    OutboundPlan::Route route;
    bool on_path_interface;
  };
  const Case cases[] = {
      {"no path", &data, nullptr, OutboundPlan::Route::Broadcast, false},
      {"announce ignores paths", &announce, &distant, OutboundPlan::Route::Broadcast, false},
      {"plain ignores paths", &plain, &distant, OutboundPlan::Route::Broadcast, false},
      {"neighbour", &data, &neighbour, OutboundPlan::Route::Direct, true},
      {"through transport", &data, &distant, OutboundPlan::Route::Transport, true},
      {"interface gone", &data, &orphaned, OutboundPlan::Route::Broadcast, false},
  };
  for (const Case& c : cases) {
    const Bytes wire = c.packet->pack();
    const OutboundPlan plan = plan_outbound(*c.packet, wire, c.path);
    EXPECT_EQ(plan.route, c.route) << c.name;
    EXPECT_EQ(plan.interface == iface, c.on_path_interface) << c.name;
    // Only the transport route rewrites the packet; the direct and broadcast plans carry the
    // packed bytes as they were.
    if (c.route != OutboundPlan::Route::Transport) {
      EXPECT_EQ(plan.wire, wire) << c.name << ": sent unchanged";
      continue;
    }
    // The 16 extra bytes are the next hop's transport id, inserted between the two leading bytes
    // and the destination hash.
    ASSERT_EQ(plan.wire.size(), wire.size() + 16);
    // The low four bits are kept and the high four are replaced, so a first byte of 0x01 would
    // become 0x51.
    EXPECT_EQ(plan.wire[0], 0x50 | (wire[0] & 0x0F)) << "HEADER_2, TRANSPORT";
    EXPECT_EQ(plan.wire[1], wire[1]) << "hops unchanged";
    EXPECT_EQ(Bytes(plan.wire.begin() + 2, plan.wire.begin() + 18), next_hop);
    EXPECT_EQ(Bytes(plan.wire.begin() + 18, plan.wire.end()), Bytes(wire.begin() + 2, wire.end()));
    auto parsed = Packet::parse(plan.wire);
    ASSERT_TRUE(parsed);
    // The direct and the rewritten form must count as the same packet, so the hash may not depend
    // on the header type or the transport id.
    EXPECT_EQ(parsed->hash(), c.packet->hash()) << "hash survives the rewrite";
  }
}

// Runs in two halves: announces arriving on a and b teach the transport two paths and two
// identities, then packets are sent using just what was learned. inject() is expected to finish
// the processing before it returns, so nothing waits.
TEST(Transport, LearnsPathsAndIdentitiesFromAnnounces) {
  Node node;
  std::vector<std::pair<Bytes, unsigned>> heard;
  node.transport.add_announce_handler(
      {"bracken.server", false, [&](const ValidatedAnnounce& a, unsigned hops) { heard.emplace_back(a.destination_hash, hops); }});
  int other_aspect = 0;
  node.transport.add_announce_handler({"bracken.other", false, [&](const ValidatedAnnounce&, unsigned) { ++other_aspect; }});

  const Identity near_id = Identity::generate(), far_id = Identity::generate();
  auto near_dest = server_destination(near_id), far_dest = server_destination(far_id);
  node.a->inject(build_announce(*near_dest, to_bytes("hello")).pack());
  const Bytes transport_node(16, 0x7a);
  node.b->inject(via_transport(build_announce(*far_dest), transport_node, 2));

  // Reception adds one hop: the announce packed with 0 hops is stored as 1, and the one packed
  // with 2 is stored as 3.
  EXPECT_EQ(node.transport.hops_to(near_dest->hash()), 1u);
  EXPECT_EQ(node.transport.hops_to(far_dest->hash()), 3u);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1], std::make_pair(far_dest->hash(), 3u));
  EXPECT_EQ(other_aspect, 0);
  auto recalled = node.transport.identities().recall(near_dest->hash());
  ASSERT_TRUE(recalled);
  EXPECT_EQ(recalled->public_key(), near_id.public_key());
  EXPECT_EQ(node.transport.identities().recall_app_data(near_dest->hash()), to_bytes("hello"));
  // The next hop is taken from the transport id in the HEADER_2 packet, not from the announced
  // destination.
  EXPECT_EQ(node.transport.path(far_dest->hash())->next_hop, transport_node);

  // Sending: the neighbour directly on its interface, the distant one as HEADER_2 via the next hop.
  Destination near_out(*recalled, Direction::Out, DestinationType::Single, "bracken", {"server"});
  Destination far_out(*node.transport.identities().recall(far_dest->hash()), Direction::Out, DestinationType::Single,
                      "bracken", {"server"});
  // Empties both records, so the counts below cover only what send_data() sends.
  node.a->take();
  node.b->take();
  ASSERT_TRUE(node.transport.send_data(near_out, to_bytes("hi")));
  auto on_a = node.a->take();
  ASSERT_EQ(on_a.size(), 1u);
  // Silence on b shows that the packet followed the path and was not broadcast.
  EXPECT_TRUE(node.b->take().empty());
  EXPECT_EQ(Packet::parse(on_a[0])->header_type, HeaderType::Header1);

  ASSERT_TRUE(node.transport.send_data(far_out, to_bytes("hi")));
  EXPECT_TRUE(node.a->take().empty());
  auto on_b = node.b->take();
  ASSERT_EQ(on_b.size(), 1u);
  auto sent = Packet::parse(on_b[0]);
  EXPECT_EQ(sent->header_type, HeaderType::Header2);
  EXPECT_EQ(sent->transport_id, transport_node);
  // The HEADER_2 rewrite leaves the payload alone: it is still encrypted for the far destination,
  // not for the transport node.
  EXPECT_EQ(far_id.decrypt(sent->data), to_bytes("hi"));

  // A repeat of a seen announce passes the filter but does not rewrite the path.
  const Bytes random5(5, 0x55);
  // Ten seconds ahead, so that this announce is newer than the first one, which may have been
  // built within the same second.
  const auto later = static_cast<std::uint64_t>(std::time(nullptr)) + 10;
  const Packet again = build_announce_with(*near_dest, std::nullopt, false, std::nullopt, random5, later);
  node.a->inject(again.pack());
  node.a->inject(again.pack());
  // Two announces were heard before. The first injection adds one and the identical second adds
  // none, giving 3.
  EXPECT_EQ(heard.size(), 3u);
}

// Each case must leave no trace at all: no path, no stored identity and no call to a handler.
TEST(Transport, DropsForgedAnnounces) {
  const Identity owner = Identity::generate(), thief = Identity::generate();
  auto dest = server_destination(owner);

  Packet bad_signature = build_announce(*dest);
  // Flips one bit inside the signature, which starts at byte 84 of this announce's data. The
  // length stays right, so the signature check has to catch it.
  bad_signature.data[84 + 3] ^= 0x01;
  // The thief's key, signed by the thief, under the owner's destination hash.
  Packet wrong_hash = build_announce(*server_destination(thief));
  wrong_hash.destination_hash = dest->hash();
  {
    auto fields = AnnounceData::parse(wrong_hash.data, false);
    // Signed again over the owner's hash, so the signature itself verifies. What must refuse this
    // announce is the check that the destination hash belongs to the public key.
    fields->signature = thief.sign(fields->signed_data(dest->hash()));
    wrong_hash.data = fields->pack();
  }
  Packet to_plain = build_announce(*dest);
  to_plain.destination_type = DestinationType::Plain;
  Packet truncated = build_announce(*dest);
  // 100 bytes end inside the signature, which starts at byte 84.
  truncated.data.resize(100);

  // The hops case changes only byte 1 of a valid announce. The signature does not cover the hop
  // count, so the count itself has to be the ground for refusal.
  const std::pair<const char*, Bytes> cases[] = {
      {"bad signature", bad_signature.pack()}, {"wrong destination hash", wrong_hash.pack()},
      {"plain announce", to_plain.pack()},     {"truncated", truncated.pack()},
      {"two bytes", Bytes{0x01, 0x00}},        {"header only", Bytes(18, 0x01)},
      {"hops 128", [&] { Bytes w = build_announce(*dest).pack(); w[1] = 128; return w; }()},
  };
  for (const auto& [name, wire] : cases) {
    // A new node for each case, so nothing learned in one case can show up in the next.
    Node node;
    int heard = 0;
    node.transport.add_announce_handler({std::nullopt, true, [&](const ValidatedAnnounce&, unsigned) { ++heard; }});
    node.a->inject(wire);
    EXPECT_FALSE(node.transport.has_path(dest->hash())) << name;
    EXPECT_FALSE(node.transport.identities().knows(dest->hash())) << name;
    EXPECT_EQ(heard, 0) << name;
  }

}

TEST(Transport, AnswersPathRequestsForOwnDestinationsOnly) {
  Node node;
  const Identity id = Identity::generate();
  auto own = server_destination(id);
  node.transport.register_destination(own);
  // Goes out on both interfaces, and the app data is remembered: the path response further down
  // carries "app" although the request never mentions it.
  node.transport.announce(own->hash(), to_bytes("app"));
  EXPECT_EQ(node.a->take().size(), 1u);
  EXPECT_EQ(node.b->take().size(), 1u);

  // A fixed tag lets the test send the same request twice; the second copy must stay unanswered.
  const Bytes tag(16, 0x42);
  node.a->inject(build_path_request(own->hash(), ByteView(tag)).pack());
  EXPECT_TRUE(node.b->take().empty()) << "answered only where the request came in";
  auto answers = node.a->take();
  ASSERT_EQ(answers.size(), 1u);
  auto response = Packet::parse(answers[0]);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->context, context::PATH_RESPONSE);
  EXPECT_EQ(response->header_type, HeaderType::Header1);
  auto valid = validate_announce(*response);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->destination_hash, own->hash());
  EXPECT_EQ(valid->fields.app_data, to_bytes("app"));

  node.a->inject(build_path_request(own->hash(), ByteView(tag)).pack());
  EXPECT_TRUE(node.a->take().empty()) << "repeated tag";

  // Requests for others' destinations (even known ones) are not answered by a leaf.
  auto other = server_destination(Identity::generate());
  // Gives the node a known path to `other`, so the silence that follows is not caused by lack of
  // knowledge.
  node.b->inject(build_announce(*other).pack());
  node.a->inject(build_path_request(other->hash()).pack());
  node.a->inject(build_path_request(Bytes(16, 0x99)).pack());
  EXPECT_TRUE(node.a->take().empty());

  // A path request that travelled more than one hop is dropped by the filter.
  Packet far = build_path_request(own->hash());
  // A request straight from a neighbour carries 0 on the wire. This one is built without the tag
  // used above, so the repeated tag is not what stops it.
  far.hops = 1;
  node.a->inject(far.pack());
  EXPECT_TRUE(node.a->take().empty());
}

// Nothing is known about the wanted hash, so the request has to go out once on each interface.
TEST(Transport, SendsPathRequests) {
  Node node;
  const Bytes wanted(16, 0x33);
  node.transport.request_path(wanted);
  for (auto* iface : {node.a.get(), node.b.get()}) {
    auto sent = iface->take();
    ASSERT_EQ(sent.size(), 1u);
    auto p = Packet::parse(sent[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->destination_hash, path_request_destination_hash());
    EXPECT_EQ(p->destination_type, DestinationType::Plain);
    // The wanted hash fills the first 16 bytes of the 32.
    ASSERT_EQ(p->data.size(), 32u);
    EXPECT_EQ(Bytes(p->data.begin(), p->data.begin() + 16), wanted);
  }
  EXPECT_TRUE(node.transport.path_requested_at(wanted));
  // Nobody is there to answer, so the wait has to run out and report false.
  EXPECT_FALSE(node.transport.await_path(wanted, 10ms));
}

// With the peers wired, the exchange runs inside send_data(): alice's send() delivers to bob,
// bob's proof goes back through his send(), and alice's delivery callback fires. A transport must
// therefore cope with receiving a packet while it is still sending one.
TEST(Transport, DeliversToLocalDestinationsWithFilterAndProofs) {
  // Two transports wired back to back.
  Node alice, bob;
  alice.a->peer = bob.a.get();
  bob.a->peer = alice.a.get();
  const Identity bob_id = Identity::generate();
  auto bob_dest = server_destination(bob_id);
  // Without this strategy bob need not send the proof that the `delivered` check depends on.
  bob_dest->set_proof_strategy(ProofStrategy::All);
  std::vector<Bytes> received;
  bob.transport.register_destination(bob_dest, [&](const Bytes& plain, const Packet&, Interface&) { received.push_back(plain); });
  // Has to follow the wiring and come before the recall below, because alice learns both the path
  // and bob's identity from this announce.
  bob.transport.announce(bob_dest->hash());
  ASSERT_EQ(alice.transport.hops_to(bob_dest->hash()), 1u);

  Destination out(*alice.transport.identities().recall(bob_dest->hash()), Direction::Out, DestinationType::Single,
                  "bracken", {"server"});
  std::vector<Bytes> delivered;
  auto hash = alice.transport.send_data(out, to_bytes("ping"), context::NONE,
                                        [&](const Bytes& h) { delivered.push_back(h); });
  ASSERT_TRUE(hash);
  ASSERT_EQ(received, std::vector<Bytes>{to_bytes("ping")});
  ASSERT_EQ(delivered, std::vector<Bytes>{*hash}) << "proved by bob's implicit proof";

  // The same packet again is a duplicate; HEADER_2 for another transport node is dropped; a
  // payload that does not decrypt is dropped silently.
  auto wire = alice.a->take().back();
  bob.a->inject(wire);
  bob.a->inject(insert_into_transport(Packet::parse(Bytes(wire))->pack(), Bytes(16, 0x01)));
  Packet garbage = *Packet::parse(wire);
  // New random data changes the packet hash, so the packet is not taken for a duplicate and gets
  // as far as decryption, which fails.
  garbage.data = crypto::random_bytes(100);
  bob.a->inject(garbage.pack());
  EXPECT_EQ(received.size(), 1u);

  // HEADER_2 addressed to bob's own transport id is accepted.
  auto fresh = alice.transport.send_data(out, to_bytes("again"));
  ASSERT_TRUE(fresh);
  Packet resend = *Packet::parse(alice.a->take().back());
  // Bob already received the "again" packet when it was sent. Encrypting a new payload gives this
  // copy a different hash; otherwise it would be dropped as a duplicate.
  resend.data = out.encrypt(to_bytes("via"));
  bob.a->inject(insert_into_transport(resend.pack(), bob.transport.transport_id()));
  EXPECT_EQ(received.back(), to_bytes("via"));
}
