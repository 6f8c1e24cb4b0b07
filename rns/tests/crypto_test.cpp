/*
 * Runs the crypto functions against the known answers in core_vectors(), then feeds them bad
 * input. Two kinds of failure are kept apart: a caller's own bad argument, such as a wrong key
 * length, throws CryptoError, while bad data from a peer gives false or an empty result. Random
 * keys and IVs have no fixed answer, so those cases check a round trip or agreement between both
 * sides.
 */
#include "rns/crypto.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace rns;
using rns::testing::core_vectors;
using rns::testing::unhex;

TEST(RnsCrypto, HashesMatchVectors) {
  const auto& v = core_vectors()["hashes"];
  const Bytes input = to_bytes(v["input_ascii"].get<std::string>());
  EXPECT_EQ(to_hex(crypto::sha256(input)), v["sha256"]);
  EXPECT_EQ(to_hex(crypto::sha512(input)), v["sha512"]);
  EXPECT_EQ(to_hex(crypto::truncated_hash(input)), v["truncated_hash_16"]);
}

TEST(RnsCrypto, HkdfMatchesVectors) {
  for (const auto& v : core_vectors()["hkdf"]) {
    EXPECT_EQ(to_hex(crypto::hkdf(v["length"], unhex(v["ikm"]), unhex(v["salt"]), unhex(v["info"]))), v["okm"]);
  }
}

TEST(RnsCrypto, HkdfRefusesBadArguments) {
  EXPECT_THROW(crypto::hkdf(32, {}, {}), crypto::CryptoError);
  EXPECT_THROW(crypto::hkdf(0, Bytes{1}, {}), crypto::CryptoError);
  // HKDF with SHA-256 can expand to at most 255 blocks of 32 bytes, 8160 in all, so 8161 is the
  // first length that must be refused.
  EXPECT_THROW(crypto::hkdf(255 * 32 + 1, Bytes{1}, {}), crypto::CryptoError);
}

TEST(RnsCrypto, HmacMatchesVector) {
  const auto& v = core_vectors()["hmac_sha256"];
  EXPECT_EQ(to_hex(crypto::hmac_sha256(unhex(v["key"]), to_bytes(v["message_ascii"].get<std::string>()))), v["mac"]);
}

TEST(RnsCrypto, TokenMatchesVectorsAndRoundTrips) {
  for (const auto& v : core_vectors()["token"]) {
    SCOPED_TRACE(v["mode"].get<std::string>());
    crypto::Token token(unhex(v["key"]));
    const Bytes plaintext = unhex(v["plaintext"]);
    // Passing the IV in makes the output repeatable, which is what lets it be compared with the
    // vector byte for byte.
    const Bytes made = token.encrypt_with_iv(plaintext, unhex(v["iv"]));
    EXPECT_EQ(to_hex(made), v["token"]);
    EXPECT_EQ(made.size(), v["token_length"].get<std::size_t>());
    EXPECT_EQ(token.decrypt(unhex(v["token"])), plaintext);
    // Random IVs: different bytes, same plaintext back.
    const Bytes fresh = token.encrypt(plaintext);
    EXPECT_NE(fresh, made);
    EXPECT_EQ(token.decrypt(fresh), plaintext);
  }
}

TEST(RnsCrypto, TokenRejectsTamperingAndShortInput) {
  const auto& v = core_vectors()["token"][0];
  crypto::Token token(unhex(v["key"]));
  const Bytes good = unhex(v["token"]);
  // One flipped bit at the start, inside or at the end of the token must be enough to make decrypt
  // return nothing.
  for (std::size_t i : {0ul, 20ul, good.size() - 1}) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(token.decrypt(bad)) << "flipped byte " << i;
  }
  // Even an empty plaintext gives a 64-byte token, so 32 and 47 bytes can never be a whole one.
  EXPECT_FALSE(token.decrypt(ByteView(good).first(32)));
  EXPECT_FALSE(token.decrypt(ByteView(good).first(47)));
  EXPECT_FALSE(token.decrypt({}));
  EXPECT_FALSE(crypto::Token(Bytes(64, 7)).decrypt(good));  // wrong key
  EXPECT_THROW(crypto::Token(Bytes(48, 0)), crypto::CryptoError);
}

TEST(RnsCrypto, EmptyPlaintextGetsAFullPaddingBlock) {
  crypto::Token token(Bytes(64, 1));
  const Bytes t = token.encrypt({});
  // 16 bytes of IV, one 16-byte block that is all padding, and a 32-byte MAC.
  EXPECT_EQ(t.size(), 16u + 16u + 32u);
  // An empty plaintext is a success: a failed decrypt holds no value and would not equal Bytes{}.
  EXPECT_EQ(token.decrypt(t), Bytes{});
}

TEST(RnsCrypto, KeysAndSignaturesMatchIdentityVector) {
  const auto& v = core_vectors()["identity"];
  EXPECT_EQ(to_hex(crypto::x25519_public_key(unhex(v["x25519_private"]))), v["x25519_public"]);
  EXPECT_EQ(to_hex(crypto::ed25519_public_key(unhex(v["ed25519_seed"]))), v["ed25519_public"]);
  const Bytes message = to_bytes(v["sign_message_ascii"].get<std::string>());
  // Ed25519 signing uses no randomness, so the signature can be compared with a stored one.
  EXPECT_EQ(to_hex(crypto::ed25519_sign(unhex(v["ed25519_seed"]), message)), v["signature"]);
  EXPECT_TRUE(crypto::ed25519_verify(unhex(v["ed25519_public"]), unhex(v["signature"]), message));
}

TEST(RnsCrypto, VerifyRejectsMalformedInput) {
  const auto& v = core_vectors()["identity"];
  const Bytes pub = unhex(v["ed25519_public"]);
  const Bytes sig = unhex(v["signature"]);
  const Bytes message = to_bytes(v["sign_message_ascii"].get<std::string>());
  Bytes forged = sig;
  forged[10] ^= 0x40;
  EXPECT_FALSE(crypto::ed25519_verify(pub, forged, message));
  EXPECT_FALSE(crypto::ed25519_verify(pub, sig, to_bytes("another message")));
  // Wrong lengths for the key (31) or the signature (63) give false here and do not throw.
  EXPECT_FALSE(crypto::ed25519_verify(ByteView(pub).first(31), sig, message));
  EXPECT_FALSE(crypto::ed25519_verify(pub, ByteView(sig).first(63), message));
  // The length is right, so this key has to be refused for its content.
  EXPECT_FALSE(crypto::ed25519_verify(Bytes(32, 0xff), sig, message));
}

TEST(RnsCrypto, SharedSecretAgreesAndRefusesBadPeers) {
  const Bytes a = crypto::random_bytes(32), b = crypto::random_bytes(32);
  auto ab = crypto::x25519_shared_secret(a, crypto::x25519_public_key(b));
  auto ba = crypto::x25519_shared_secret(b, crypto::x25519_public_key(a));
  // Two empty results would compare equal, so without this check the next line would pass if both
  // sides failed.
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(crypto::x25519_shared_secret(a, Bytes(32, 0)));  // small-order point: all-zero secret
  EXPECT_FALSE(crypto::x25519_shared_secret(a, Bytes(31, 9)));
  // A private key of the wrong length throws, unlike the peer keys above, which only give an empty
  // result.
  EXPECT_THROW(crypto::x25519_public_key(Bytes(16, 1)), crypto::CryptoError);
}

TEST(RnsCrypto, ConstantTimeEqualAndHex) {
  EXPECT_TRUE(crypto::constant_time_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(crypto::constant_time_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(crypto::constant_time_equal(Bytes{1, 2}, Bytes{1}));
  EXPECT_EQ(from_hex("00FFa0"), (Bytes{0x00, 0xff, 0xa0}));
  // An odd number of digits is refused, as are characters that are not hex digits.
  EXPECT_THROW(from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
  EXPECT_EQ(pretty_hex(Bytes{0x7f, 0x01}), "<7f01>");
}
