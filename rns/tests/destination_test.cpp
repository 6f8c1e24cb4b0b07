/*
 * Builds destinations from an identity, an app name and aspects, and checks names, hashes and
 * encryption. The hash needs only the public key, so a sender and the owner reach the same address
 * separately. Decrypting needs the private key, which only the owner's side holds.
 */
#include "rns/destination.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace rns;
using rns::testing::core_vectors;
using rns::testing::unhex;

TEST(RnsDestination, HashesAndNamesMatchVectors) {
  const Identity id = Identity::from_private_key(unhex(core_vectors()["identity"]["private_key"]));
  for (const auto& v : core_vectors()["destinations"]) {
    SCOPED_TRACE(v["expanded_name_without_identity"].get<std::string>());
    const auto aspects = v["aspects"].get<std::vector<std::string>>();
    // Any type other than SINGLE is built as Plain, which takes no identity.
    const bool single = v["type"] == "SINGLE";
    Destination d(single ? std::optional<Identity>(id) : std::nullopt, Direction::In,
                  single ? DestinationType::Single : DestinationType::Plain, v["app_name"], aspects);
    EXPECT_EQ(d.name(), v["expanded_name_without_identity"]);
    EXPECT_EQ(d.display_name(), v["expanded_name_with_identity"]);
    EXPECT_EQ(to_hex(d.name_hash()), v["name_hash"]);
    EXPECT_EQ(d.hexhash(), v["destination_hash"]);
    EXPECT_EQ(d.pretty(), v["pretty"]);
    // The free function must agree with the member hash; a null identity stands for a destination
    // without one.
    EXPECT_EQ(to_hex(destination_hash(v["app_name"].get<std::string>(), aspects, single ? &id : nullptr)),
              v["destination_hash"]);
    // An OUT destination built from the public key alone has the same hash.
    if (single) {
      Destination out(Identity::from_public_key(id.public_key()), Direction::Out, DestinationType::Single,
                      v["app_name"], aspects);
      EXPECT_EQ(out.hash(), d.hash());
    }
  }
}

TEST(RnsDestination, RefusesInvalidNamesAndShapes) {
  const Identity id = Identity::generate();
  EXPECT_THROW(expand_name("bad.app", {}), DestinationError);
  EXPECT_THROW(expand_name("app", {"ok", "not.ok"}), DestinationError);
  EXPECT_THROW(expand_name("", {"x"}), DestinationError);
  // Three shapes are refused: Single without an identity, an In destination whose identity lacks
  // the private key, and Plain with an identity.
  EXPECT_THROW(Destination(std::nullopt, Direction::In, DestinationType::Single, "app", {}), DestinationError);
  EXPECT_THROW(Destination(Identity::from_public_key(id.public_key()), Direction::In, DestinationType::Single, "app", {}),
               DestinationError);
  EXPECT_THROW(Destination(id, Direction::In, DestinationType::Plain, "app", {}), DestinationError);
}

TEST(RnsDestination, SinglePayloadsDecryptOnlyAtTheOwner) {
  const Identity id = Identity::generate();
  Destination in(id, Direction::In, DestinationType::Single, "bracken", {"server"});
  Destination out(Identity::from_public_key(id.public_key()), Direction::Out, DestinationType::Single, "bracken",
                  {"server"});
  const Bytes ct = out.encrypt(to_bytes("ping"));
  EXPECT_EQ(in.decrypt(ct), to_bytes("ping"));
  // The sender holds only the public key, so it cannot read back even what it encrypted itself.
  EXPECT_FALSE(out.decrypt(ct));
  Destination plain(std::nullopt, Direction::In, DestinationType::Plain, "rnstransport", {"path", "request"});
  // Plain destinations do not encrypt: the payload comes back unchanged.
  EXPECT_EQ(plain.encrypt(to_bytes("x")), to_bytes("x"));
}
