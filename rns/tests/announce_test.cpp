/*
 * Checks the announce and path request formats against the reference vectors in both directions:
 * packets built from fixed inputs must match byte for byte, and the raw bytes must split back into
 * the same fields. An announce goes through Packet::parse and validate_announce, and
 * remember_announce then puts the result in an IdentityStore, which supplies the identity and
 * ratchet for encrypting. Bad incoming bytes give an empty optional, while misuse of a builder
 * throws. Each test that needs a store makes its own.
 */
#include "rns/announce.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace rns;
using rns::testing::core_vectors;
using rns::testing::unhex;

namespace {

// Holds the private key, so tests can decrypt with it; a test that needs the remote side's view
// rebuilds one from public_key() alone.
Identity fixed_identity() { return Identity::from_private_key(unhex(core_vectors()["identity"]["private_key"])); }

// A packet that does not parse and one that fails validation both come back as nullopt. Without a
// store the announce is judged on its own contents; with one, its key must also agree with the key
// already known for that destination.
std::optional<ValidatedAnnounce> validate_raw(ByteView raw, const IdentityStore* store = nullptr) {
  auto p = Packet::parse(raw);
  if (!p) return std::nullopt;
  return validate_announce(*p, store);
}

}  // namespace

// Key, random bytes and time all come from the vector, so the whole packet can be compared
// exactly, signature included. build_announce could not be used here, as it picks its own random
// bytes and time.
TEST(RnsAnnounce, BuildsTheVectorAnnouncesByteForByte) {
  for (const auto& v : core_vectors()["announces"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    const auto& in = v["inputs"];
    Destination d(Identity::from_private_key(unhex(in["private_key"])), Direction::In, DestinationType::Single,
                  in["app_name"], in["aspects"].get<std::vector<std::string>>());
    std::optional<Bytes> app_data, ratchet;
    if (!in["app_data"].is_null()) app_data = unhex(in["app_data"]);
    if (in.contains("ratchet_public")) ratchet = unhex(in["ratchet_public"]);
    // The views point into the named optionals above, which outlive the build call; a view of a
    // temporary would dangle.
    auto view = [](const std::optional<Bytes>& b) { return b ? std::optional<ByteView>(*b) : std::nullopt; };
    const bool path_response = v["fields"]["context"] == "0b";
    // Only the first five bytes of the random hash are given. The time supplies the rest in whole
    // seconds, since the cast drops any fraction.
    const Packet p = build_announce_with(d, view(app_data), path_response, view(ratchet),
                                         unhex(in["random_hash_first5"]),
                                         static_cast<std::uint64_t>(in["time"].get<double>()));
    EXPECT_EQ(to_hex(p.pack()), v["raw"]);
    EXPECT_EQ(p.pack().size(), v["raw_length"].get<std::size_t>());
  }
}

TEST(RnsAnnounce, ValidatesAndSplitsTheVectorAnnounces) {
  for (const auto& v : core_vectors()["announces"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    const auto& a = v["announce"];
    auto valid = validate_raw(unhex(v["raw"]));
    ASSERT_TRUE(valid);
    EXPECT_TRUE(a["validates_in_reference"].get<bool>());
    EXPECT_EQ(to_hex(valid->fields.public_key), a["public_key"]);
    EXPECT_EQ(to_hex(valid->fields.name_hash), a["name_hash"]);
    EXPECT_EQ(to_hex(valid->fields.random_hash), a["random_hash"]);
    EXPECT_EQ(to_hex(valid->fields.signature), a["signature"]);
    // An absent field and a JSON null both become the empty string, so one comparison serves
    // vectors with and without the field.
    EXPECT_EQ(valid->fields.ratchet ? to_hex(*valid->fields.ratchet) : "", a["ratchet"].is_null() ? "" : a["ratchet"]);
    EXPECT_EQ(valid->fields.app_data ? to_hex(*valid->fields.app_data) : "",
              a["app_data"].is_null() ? "" : a["app_data"]);
    // The signature also covers the destination hash, which travels in the packet header and not
    // in the announce payload, so it has to be passed in to rebuild the signed bytes.
    EXPECT_EQ(to_hex(valid->fields.signed_data(valid->destination_hash)), a["signed_data"]);
    EXPECT_EQ(valid->fields.emission_timestamp(), a["emission_timestamp"].get<std::uint64_t>());
    EXPECT_EQ(to_hex(valid->packet_hash), v["fields"]["packet_hash"]);
    EXPECT_EQ(valid->identity.hash(), fixed_identity().hash());
    EXPECT_EQ(valid->path_response, v["fields"]["context"] == "0b");
  }
}

TEST(RnsAnnounce, ReceptionAsSentAndAsRebroadcastByATransportNode) {
  const auto& v = core_vectors()["announce_reception"];
  // Shared by both passes: the second packet is validated against what the first one recorded, and
  // must still be accepted and remembered.
  IdentityStore store;
  for (const char* raw_key : {"received_raw", "rebroadcast_by_transport_node_raw"}) {
    SCOPED_TRACE(raw_key);
    const std::string entry_key = std::string(raw_key) == "received_raw" ? "path_entry_after_direct_reception"
                                                                         : "path_entry_after_header2_reception";
    const auto& entry = v[entry_key];
    auto p = Packet::parse(unhex(v[raw_key]));
    ASSERT_TRUE(p);
    auto valid = validate_announce(*p, &store);
    ASSERT_TRUE(valid);
    EXPECT_EQ(to_hex(valid->packet_hash), entry["packet_hash"]);
    // What the path table records: hops after the receiver's increment, and the next hop.
    EXPECT_EQ(p->hops + 1, entry["hops"].get<int>());
    // A Header2 packet names the node that relayed it, and that is the next hop. Otherwise the
    // destination's own hash is recorded.
    const Bytes next_hop = p->header_type == HeaderType::Header2 ? p->transport_id : p->destination_hash;
    EXPECT_EQ(to_hex(next_hop), entry["next_hop"]);
    if (entry.contains("random_blob")) {
      EXPECT_EQ(to_hex(valid->fields.random_hash), entry["random_blob"]);
    }
    EXPECT_TRUE(remember_announce(store, *valid));
  }
  const Bytes dest = Packet::parse(unhex(v["received_raw"]))->destination_hash;
  ASSERT_TRUE(store.recall(dest));
  const Identity second = Identity::from_private_key(unhex(
      "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
      "404142434445464748494a4b4c4d4e4f"));
  EXPECT_EQ(store.recall(dest)->hash(), second.hash());
}

// Follows a ratchet from the announce into the store and out again as the encryption key, then
// decrypts with the matching private ratchet to prove that both halves belong together.
TEST(RnsAnnounce, RatchetFromAnAnnounceBecomesTheEncryptionTarget) {
  const auto& v = core_vectors()["announces"][3];
  IdentityStore store;
  auto valid = validate_raw(unhex(v["raw"]));
  ASSERT_TRUE(valid);
  ASSERT_TRUE(remember_announce(store, *valid));
  auto ratchet = store.current_ratchet(valid->destination_hash);
  ASSERT_TRUE(ratchet);
  EXPECT_EQ(to_hex(*ratchet), v["inputs"]["ratchet_public"]);
  const Identity remote = *store.recall(valid->destination_hash);
  const Bytes ct = remote.encrypt(to_bytes("to the ratchet"), ByteView(*ratchet));
  EXPECT_EQ(fixed_identity().decrypt(ct, {unhex(v["inputs"]["ratchet_private"])}), to_bytes("to the ratchet"));
}

TEST(RnsAnnounce, RefusesForgedAndMalformedAnnounces) {
  const auto& announces = core_vectors()["announces"];
  const Bytes plain = unhex(announces[1]["raw"]);    // with app data
  const Bytes ratchet = unhex(announces[3]["raw"]);  // with ratchet
  // Takes the packet by value, so each case changes one place in a fresh copy and the original
  // stays valid for the next.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  auto set = [](Bytes b, std::size_t i, std::uint8_t value) {
    b[i] = value;
    return b;
  };
  struct Case {
    const char* name;
    Bytes raw;
  };
  // Byte 0 holds the flags, bytes 2 to 17 the destination hash, and the payload starts at 19:
  // public key 64 bytes, name hash 10, random blob 10, then the signature at 84, or a 32-byte
  // ratchet there and the signature after it. So 19 + 90 hits the signature's seventh byte. A
  // wrong ratchet flag (0x20) makes the signature be read 32 bytes off. The shortest payload is 64
  // + 10 + 10 + 64 = 148 bytes, so 147 is one too few.
  const std::vector<Case> cases = {
      {"destination hash altered", flip(plain, 2)},
      {"public key altered", flip(plain, 19 + 40)},
      {"name hash altered", flip(plain, 19 + 64)},
      {"random blob altered", flip(plain, 19 + 74)},
      {"signature altered", flip(plain, 19 + 90)},
      {"app data altered", flip(plain, plain.size() - 1)},
      {"app data cut", Bytes(plain.begin(), plain.end() - 1)},
      {"ratchet altered", flip(ratchet, 19 + 84)},
      {"ratchet flag cleared", set(ratchet, 0, 0x01)},
      {"ratchet flag set without a ratchet", set(plain, 0, 0x21)},
      {"too short for the layout", Bytes(plain.begin(), plain.begin() + 19 + 147)},
      {"addressed to a PLAIN destination", set(plain, 0, 0x09)},
      {"not an announce", set(plain, 0, 0x00)},
  };
  for (const auto& c : cases) EXPECT_FALSE(validate_raw(c.raw)) << c.name;

  // A different key announced for a destination already known is refused.
  IdentityStore store;
  // The store first learns an unrelated key under this destination. The packet is otherwise valid,
  // so the refusal below comes from the key comparison alone.
  EXPECT_TRUE(store.remember(Packet::parse(plain)->destination_hash, Identity::generate().public_key(), std::nullopt,
                             Bytes(32, 0)));
  EXPECT_FALSE(validate_raw(plain, &store));
  // Truncations never crash.
  for (std::size_t n = 0; n <= ratchet.size(); ++n) (void)validate_raw(ByteView(ratchet).first(n));
}

TEST(RnsAnnounce, FreshAnnouncesValidateAndOnlySingleInCanBeAnnounced) {
  const Identity id = Identity::generate();
  Destination d(id, Direction::In, DestinationType::Single, "bracken", {"server"});
  const Packet a = build_announce(d, to_bytes("hi"));
  const Packet b = build_announce(d, std::nullopt, /*path_response=*/true);
  auto va = validate_raw(a.pack());
  auto vb = validate_raw(b.pack());
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(va->fields.app_data, to_bytes("hi"));
  EXPECT_FALSE(vb->fields.app_data);
  EXPECT_TRUE(vb->path_response);
  // Both announces may carry the same second, so the random part has to make them differ.
  EXPECT_NE(va->fields.random_hash, vb->fields.random_hash);
  // Read after building, so the stamp cannot lie ahead of it; the 60 seconds of slack below allow
  // for a slow run.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(va->fields.emission_timestamp(), now);
  EXPECT_GE(va->fields.emission_timestamp() + 60, now);

  // An Out destination made from a public key has nothing to sign with, and the PLAIN one below
  // has no identity at all.
  Destination out(Identity::from_public_key(id.public_key()), Direction::Out, DestinationType::Single, "bracken",
                  {"server"});
  EXPECT_THROW(build_announce(out), DestinationError);
  Destination plain(std::nullopt, Direction::In, DestinationType::Plain, "bracken", {"plain"});
  EXPECT_THROW(build_announce(plain), DestinationError);
}

TEST(RnsAnnounce, DataPacketVectorFromTheDestination) {
  const auto& v = core_vectors()["data_packets"];
  Destination out(Identity::from_public_key(fixed_identity().public_key()), Direction::Out, DestinationType::Single,
                  "bracken", {"server"});
  Packet p;
  p.destination_hash = out.hash();
  // The ephemeral key and IV are passed in because an ordinary encrypt would give different bytes
  // each time, and the packet could not be compared with the vector.
  p.data = out.identity()->encrypt_with(to_bytes(v["plaintext_ascii"].get<std::string>()), unhex(v["ephemeral_private"]),
                                        unhex(v["iv"]));
  EXPECT_EQ(to_hex(p.pack()), v["variants"][0]["packed_raw_before_transport"]);
  Destination in(fixed_identity(), Direction::In, DestinationType::Single, "bracken", {"server"});
  EXPECT_EQ(in.decrypt(p.data), to_bytes("ping"));
}

TEST(RnsPathRequest, BuildsAndParsesTheVectorRequests) {
  EXPECT_EQ(to_hex(path_request_destination_hash()), "6b9f66014d9853faab220fba47d02761");
  for (const auto& v : core_vectors()["path_request"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    std::optional<Bytes> transport_id;
    if (v.contains("transport_id")) transport_id = unhex(v["transport_id"]);
    const Bytes tag = unhex(v["tag"]);
    const Packet p = build_path_request(unhex(v["requested_destination"]), ByteView(tag),
                                        transport_id ? std::optional<ByteView>(*transport_id) : std::nullopt);
    EXPECT_EQ(to_hex(p.pack()), v["raw"]);
    // The parser takes the packet's payload, not the raw packet, so the header is stripped first.
    auto parsed = parse_path_request(Packet::parse(unhex(v["raw"]))->data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_hex(parsed->destination_hash), v["requested_destination"]);
    EXPECT_EQ(parsed->transport_id, transport_id);
    EXPECT_EQ(to_hex(parsed->tag), v["tag"]);
  }
  // A fresh request carries a fresh 16-byte tag.
  const Packet a = build_path_request(Bytes(16, 1)), b = build_path_request(Bytes(16, 1));
  // 16 bytes of destination hash plus 16 of tag, with no transport id between them.
  EXPECT_EQ(a.data.size(), 32u);
  EXPECT_NE(a.data, b.data);
}

TEST(RnsPathRequest, ParsingFollowsTheLengthRules) {
  const Bytes dest(16, 0xd0);
  struct Case {
    std::size_t extra;  // bytes after the destination hash
    bool valid;
    bool has_transport_id;
    std::size_t tag_length;
  };
  // Up to 16 extra bytes are all tag. From 17 on, the first 16 are the transport id and the
  // remainder is the tag, cut to 16: 40 extra bytes leave 24, of which 16 are kept. With no extra
  // byte there is no tag, and the request is refused.
  const Case cases[] = {{0, false, false, 0},  {1, true, false, 1},   {16, true, false, 16},
                        {17, true, true, 1},   {32, true, true, 16},  {40, true, true, 16}};
  for (const auto& c : cases) {
    Bytes data = dest;
    for (std::size_t i = 0; i < c.extra; ++i) data.push_back(static_cast<std::uint8_t>(i));
    auto r = parse_path_request(data);
    ASSERT_EQ(r.has_value(), c.valid) << c.extra;
    if (!r) continue;
    EXPECT_EQ(r->destination_hash, dest);
    EXPECT_EQ(r->transport_id.has_value(), c.has_transport_id) << c.extra;
    EXPECT_EQ(r->tag.size(), c.tag_length) << c.extra;
  }
  EXPECT_FALSE(parse_path_request(Bytes(5, 1)));
  EXPECT_THROW(build_path_request(Bytes(15, 1)), PacketError);
}
