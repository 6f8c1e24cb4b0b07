/*
 * Checks that packets are parsed, packed, hashed and proved byte for byte as the recorded vectors
 * say, and that inconsistent input is refused. Vector packets of several kinds are gathered into
 * one list of raw hex and expected fields, and each goes through parse, the field and hash checks,
 * and pack back to the same bytes. Refusal takes two forms: parse returns an empty result for bad
 * wire bytes, while pack and insert_into_transport throw PacketError for a caller's mistake.
 * Proofs follow the path from build_proof through the wire to a receipt, which changes state only
 * on a valid one.
 */
#include "rns/packet.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace rns;
using rns::testing::core_vectors;
using rns::testing::unhex;

namespace {

// Every packet the vectors spell out field by field, with its raw bytes.
std::vector<std::pair<std::string, const nlohmann::json*>> packets_with_fields() {
  // The list returned holds pointers into this document, so it has to be bound by reference to one
  // that outlives the call; a local copy would leave them dangling.
  const auto& v = core_vectors();
  std::vector<std::pair<std::string, const nlohmann::json*>> out;
  for (const auto& a : v["announces"]) out.emplace_back(a["raw"], &a["fields"]);
  for (const auto& p : v["path_request"]) out.emplace_back(p["raw"], &p["fields"]);
  // Data packets are taken as they travel, from `wire`, after any transport insertion; the bytes
  // before it have a test of their own below.
  for (const auto& d : v["data_packets"]["variants"]) out.emplace_back(d["wire"], &d["fields"]);
  out.emplace_back(v["proofs"]["implicit"]["raw"], &v["proofs"]["implicit"]["fields"]);
  out.emplace_back(v["proofs"]["explicit"]["raw"], &v["proofs"]["explicit"]["fields"]);
  return out;
}

}  // namespace

TEST(RnsPacket, ParsesPacksAndHashesEveryVectorPacket) {
  for (const auto& [raw_hex, fields] : packets_with_fields()) {
    const auto& f = *fields;
    SCOPED_TRACE(raw_hex.substr(0, 40));
    const Bytes raw = unhex(raw_hex);
    auto p = Packet::parse(raw);
    ASSERT_TRUE(p);
    // One-byte values are wrapped in Bytes so that to_hex gives the two digits the vectors store.
    EXPECT_EQ(to_hex(Bytes{p->flags()}), f["flags"]);
    EXPECT_EQ(static_cast<int>(p->header_type), f["header_type"].get<int>());
    EXPECT_EQ(p->context_flag, f["context_flag"].get<int>() == 1);
    EXPECT_EQ(static_cast<int>(p->transport_type), f["transport_type"].get<int>());
    EXPECT_EQ(static_cast<int>(p->destination_type), f["destination_type"].get<int>());
    EXPECT_EQ(static_cast<int>(p->packet_type), f["packet_type"].get<int>());
    EXPECT_EQ(p->hops, f["hops"].get<int>());
    // A null in the vector stands for a packet without a transport id, which must parse to an
    // empty one and so to empty hex.
    EXPECT_EQ(to_hex(p->transport_id), f["transport_id"].is_null() ? "" : f["transport_id"].get<std::string>());
    EXPECT_EQ(to_hex(p->destination_hash), f["destination_hash"]);
    EXPECT_EQ(to_hex(Bytes{p->context}), f["context"]);
    EXPECT_EQ(to_hex(p->data), f["data"]);
    EXPECT_EQ(to_hex(p->hashable_part()), f["hashable_part"]);
    EXPECT_EQ(to_hex(p->hash()), f["packet_hash"]);
    EXPECT_EQ(to_hex(p->truncated_hash()), f["truncated_packet_hash"]);
    // Packing the parsed fields must give the input back, so no bit may be lost or normalised in
    // between.
    EXPECT_EQ(p->pack(), raw);
  }
}

TEST(RnsPacket, TransportInsertionMatchesDataPacketVectors) {
  for (const auto& v : core_vectors()["data_packets"]["variants"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    const Bytes before = unhex(v["packed_raw_before_transport"]);
    // Without a next hop nothing is inserted and the packed bytes go out as they are.
    if (v["next_hop"].is_null()) {
      EXPECT_EQ(to_hex(before), v["wire"]);
      continue;
    }
    const Bytes wire = insert_into_transport(before, unhex(v["next_hop"]));
    EXPECT_EQ(to_hex(wire), v["wire"]);
    EXPECT_EQ(Packet::parse(wire)->hash(), Packet::parse(before)->hash());  // the hash survives the route
  }
  // This packet already has a HEADER_2, so a second insertion must throw although the id has a
  // valid length. The next call is refused for its id of 15 bytes instead of 16.
  const Bytes h2 = unhex(core_vectors()["data_packets"]["variants"][2]["wire"]);
  EXPECT_THROW(insert_into_transport(h2, Bytes(16, 1)), PacketError);
  EXPECT_THROW(insert_into_transport(Bytes(19, 0), Bytes(15, 1)), PacketError);
}

TEST(RnsPacket, RejectsMalformedWireBytes) {
  const Bytes h1 = unhex(core_vectors()["data_packets"]["variants"][0]["wire"]);
  const Bytes h2 = unhex(core_vectors()["data_packets"]["variants"][2]["wire"]);
  // Takes the bytes by value, so h1 stays intact for the other cases.
  auto with = [](Bytes b, std::size_t i, std::uint8_t value) {
    b[i] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes raw;
  };
  // The cut lengths are one byte short of a complete header: flags, hops, a 16-byte hash and the
  // context make 19, and a transport id of 16 more makes 35. Byte 1 is the hop count, byte 0 the
  // flags with the access code bit on top.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"two bytes", Bytes{0x00, 0x00}},
      {"header 1 cut short", Bytes(h1.begin(), h1.begin() + 18)},
      {"header 2 cut short", Bytes(h2.begin(), h2.begin() + 34)},
      {"hops 128", with(h1, 1, 128)},
      {"hops 255", with(h1, 1, 255)},
      {"access code bit set", with(h1, 0, static_cast<std::uint8_t>(h1[0] | 0x80))},
      {"longer than the MTU", Bytes(kMtu + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Packet::parse(c.raw)) << c.name;
  // 127 hops are accepted where 128 are refused above, which fixes the bound exactly.
  EXPECT_TRUE(Packet::parse(with(h1, 1, 127)));
  EXPECT_TRUE(Packet::parse(Bytes(kHeaderMinSize, 0)));  // a complete header with empty data
  // The same bytes were refused above under the default limit; the second argument raises it by
  // the one byte needed.
  EXPECT_TRUE(Packet::parse(Bytes(kMtu + 1, 0), kMtu + 1));
  // Every truncation of a valid packet parses or is refused, never crashes.
  for (std::size_t n = 0; n <= h2.size(); ++n) (void)Packet::parse(ByteView(h2).first(n));
}

TEST(RnsPacket, PackRefusesInconsistentFields) {
  // One packet is changed step by step, so each check relies on what the earlier lines left in it:
  // first a hash one byte short, then a HEADER_2 without transport id, then a valid packet, then
  // data that leaves no room for the header.
  Packet p;
  p.destination_hash = Bytes(15, 0);
  EXPECT_THROW(p.pack(), PacketError);
  p.destination_hash = Bytes(16, 0);
  p.header_type = HeaderType::Header2;
  EXPECT_THROW(p.pack(), PacketError);
  p.transport_id = Bytes(16, 1);
  EXPECT_NO_THROW(p.pack());
  p.data = Bytes(kMtu, 0);
  EXPECT_THROW(p.pack(), PacketError);
  // The data is cleared so that size can't be the reason any more; the transport id left from
  // above is.
  p.header_type = HeaderType::Header1;
  p.data.clear();
  EXPECT_THROW(p.pack(), PacketError);  // HEADER_1 with a transport id
}

TEST(RnsPacket, FlagsOfOddPacketsSurviveARoundTrip) {
  // Found by fuzzing: a PLAIN packet with context LRPROOF must keep its wire flags and hash.
  const Bytes raw = from_hex("08006b9f66014d9853faab220fba47d0ffffff");
  // The 19 bytes are flags 08, hops 00, a 16-byte destination hash and context ff, with no data
  // after them.
  auto p = Packet::parse(raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pack(), raw);
  EXPECT_EQ(p->hashable_part()[0], 0x08);
}

TEST(RnsPacket, ConstantsMatchVectors) {
  const auto& c = core_vectors()["constants"];
  EXPECT_EQ(kMtu, c["MTU"].get<std::size_t>());
  EXPECT_EQ(kHeaderMinSize, c["HEADER_MINSIZE"].get<std::size_t>());
  EXPECT_EQ(kHeaderMaxSize, c["HEADER_MAXSIZE"].get<std::size_t>());
  EXPECT_EQ(kIfacMinSize, c["IFAC_MIN_SIZE"].get<std::size_t>());
  EXPECT_EQ(kMdu, c["MDU"].get<std::size_t>());
  EXPECT_EQ(kPlainMdu, c["PLAIN_MDU"].get<std::size_t>());
  EXPECT_EQ(kEncryptedMdu, c["ENCRYPTED_MDU"].get<std::size_t>());
  EXPECT_EQ(kLinkMdu, c["LINK_MDU_at_MTU_500"].get<std::size_t>());
  EXPECT_EQ(kTokenOverhead, c["TOKEN_OVERHEAD"].get<std::size_t>());
  EXPECT_EQ(kPathfinderM, c["PATHFINDER_M"].get<int>());
  // The vector counts bits: 16 bytes × 8 = 128.
  EXPECT_EQ(16u * 8, c["TRUNCATED_HASHLENGTH_bits"].get<std::size_t>());
}

TEST(RnsPacket, WhichPayloadsAreEncrypted) {
  struct Case {
    PacketType type;
    DestinationType dest;
    std::uint8_t ctx;
    bool encrypted;
  };
  // For a Data packet on a link the context decides: a request is encrypted, while a keepalive is
  // not and neither is a resource part, which is cut from a stream already encrypted as a whole.
  // Announces, link requests and proofs go in clear.
  const Case cases[] = {
      {PacketType::Data, DestinationType::Single, context::NONE, true},
      {PacketType::Data, DestinationType::Link, context::REQUEST, true},
      {PacketType::Data, DestinationType::Plain, context::NONE, false},
      {PacketType::Announce, DestinationType::Single, context::NONE, false},
      {PacketType::LinkRequest, DestinationType::Single, context::NONE, false},
      {PacketType::Proof, DestinationType::Single, context::NONE, false},
      {PacketType::Proof, DestinationType::Link, context::RESOURCE_PRF, false},
      {PacketType::Data, DestinationType::Link, context::RESOURCE, false},
      {PacketType::Data, DestinationType::Link, context::KEEPALIVE, false},
      {PacketType::Data, DestinationType::Single, context::CACHE_REQUEST, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(payload_is_encrypted(c.type, c.dest, c.ctx), c.encrypted)
        << static_cast<int>(c.type) << "/" << static_cast<int>(c.dest) << "/" << int(c.ctx);
}

TEST(RnsPacket, DuplicateFilterKeepsTwoGenerations) {
  // With a limit of 2 the third hash triggers the rotation, so a generation holds three here. A
  // hash is forgotten when the generation after its own fills up, not by age.
  PacketHashList list(2);
  const Bytes a(32, 1), b(32, 2), c(32, 3), d(32, 4);
  list.add(a);
  list.add(b);
  EXPECT_TRUE(list.contains(a));
  list.add(c);  // passes the limit: {a,b,c} becomes the previous generation
  EXPECT_TRUE(list.contains(a) && list.contains(c));
  list.add(d);
  list.add(Bytes(32, 5));
  list.add(Bytes(32, 6));  // rotates again: a, b, c are gone
  EXPECT_FALSE(list.contains(a));
  EXPECT_TRUE(list.contains(d));
  // Packet hashes have 32 bytes; one of 16 is ignored without an error.
  list.add(Bytes(16, 9));  // not a packet hash
  EXPECT_FALSE(list.contains(Bytes(16, 9)));
}

TEST(RnsPacketProof, ProofsMatchVectorsAndValidateReceipts) {
  const auto& v = core_vectors()["proofs"];
  const Identity id = Identity::from_private_key(unhex(core_vectors()["identity"]["private_key"]));
  const Bytes proved = unhex(v["proved_packet_hash"]);
  EXPECT_EQ(to_hex(build_proof(id, proved, true).pack()), v["implicit"]["raw"]);
  EXPECT_EQ(to_hex(build_proof(id, proved, false).pack()), v["explicit"]["raw"]);

  // Built from the public key alone, which is what the sender of a packet has to check a proof
  // with.
  const Identity remote = *Identity::from_public_key(id.public_key());
  for (const char* kind : {"implicit", "explicit"}) {
    // Each kind gets a fresh receipt, because a valid proof moves it to Delivered for good.
    PacketReceipt receipt(proved, remote, PacketReceipt::timeout_for(1));
    EXPECT_EQ(to_hex(receipt.truncated_hash()), v["proof_destination"]);
    const Bytes data = Packet::parse(unhex(v[kind]["raw"]))->data;
    // Flipping one bit keeps the length right, so the signature check has to catch it; the
    // shortened copy below tests the length. Both come before the valid proof to show that a bad
    // one leaves the receipt open.
    Bytes forged = data;
    forged.back() ^= 1;
    EXPECT_FALSE(receipt.validate_proof(forged)) << kind;
    EXPECT_FALSE(receipt.validate_proof(ByteView(data).first(data.size() - 1))) << kind;
    EXPECT_EQ(receipt.status(), PacketReceipt::Status::Sent);
    EXPECT_TRUE(receipt.validate_proof(data)) << kind;
    EXPECT_EQ(receipt.status(), PacketReceipt::Status::Delivered);
  }
  // An explicit proof for another packet, correctly signed, proves nothing here.
  Bytes other = proved;
  other[0] ^= 1;
  PacketReceipt receipt(other, remote, PacketReceipt::timeout_for(1));
  EXPECT_FALSE(receipt.validate_proof(Packet::parse(unhex(v["explicit"]["raw"]))->data));
}

TEST(RnsPacketProof, ReceiptRulesAndTimeouts) {
  auto data_to = [](DestinationType t, std::uint8_t ctx) {
    Packet p;
    p.destination_type = t;
    p.context = ctx;
    return p;
  };
  EXPECT_TRUE(PacketReceipt::wanted_for(data_to(DestinationType::Single, context::NONE)));
  EXPECT_TRUE(PacketReceipt::wanted_for(data_to(DestinationType::Link, context::REQUEST)));
  EXPECT_FALSE(PacketReceipt::wanted_for(data_to(DestinationType::Plain, context::NONE)));
  EXPECT_FALSE(PacketReceipt::wanted_for(data_to(DestinationType::Link, context::KEEPALIVE)));
  EXPECT_FALSE(PacketReceipt::wanted_for(data_to(DestinationType::Link, context::RESOURCE_ADV)));
  // The same as the first accepted packet except for its type, so the type alone rules out a
  // receipt.
  Packet announce = data_to(DestinationType::Single, context::NONE);
  announce.packet_type = PacketType::Announce;
  EXPECT_FALSE(PacketReceipt::wanted_for(announce));

  using namespace std::chrono;
  // The time-out is 6 s plus 6 s for each hop: 3 hops give 6 + 18 = 24 s. The second argument
  // below adds 1 s to the 12 s of one hop.
  EXPECT_EQ(PacketReceipt::timeout_for(0), seconds(6));
  EXPECT_EQ(PacketReceipt::timeout_for(3), seconds(24));
  EXPECT_EQ(duration_cast<milliseconds>(PacketReceipt::timeout_for(1, 4000.0)), milliseconds(13000));
  // Time is passed in as a value, so the test need not wait. At exactly 6 s the receipt is still
  // open; it times out only after that.
  const auto start = PacketReceipt::Clock::time_point{};
  PacketReceipt r(Bytes(32, 1), Identity::generate(), seconds(6), start);
  EXPECT_FALSE(r.timed_out(start + seconds(6)));
  EXPECT_TRUE(r.timed_out(start + seconds(7)));
}
