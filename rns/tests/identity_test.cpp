#include "rns/crypto.hpp"
#include "stack_support.hpp"
#include "rns/identity.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>


using namespace rns;
using rns::testing::core_vectors;
using rns::testing::unhex;

using rns::testing::TempDir;
using rns::testing::free_port;
using rns::testing::write_config;

namespace {

Identity fixed_identity() { return Identity::from_private_key(unhex(core_vectors()["identity"]["private_key"])); }

}  // namespace

TEST(RnsIdentity, KeysHashAndSignatureMatchVector) {
  const auto& v = core_vectors()["identity"];
  const Identity id = fixed_identity();
  EXPECT_EQ(to_hex(id.public_key()), v["public_key"]);
  EXPECT_EQ(to_hex(id.hash()), v["identity_hash"]);
  EXPECT_EQ(id.hexhash(), v["identity_hexhash"]);
  const Bytes message = to_bytes(v["sign_message_ascii"].get<std::string>());
  EXPECT_EQ(to_hex(id.sign(message)), v["signature"]);
  auto pub = Identity::from_public_key(id.public_key());
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->has_private_key());
  EXPECT_EQ(pub->hash(), id.hash());
  EXPECT_TRUE(pub->verify(unhex(v["signature"]), message));
  EXPECT_FALSE(pub->verify(unhex(v["signature"]), to_bytes("tampered")));
  EXPECT_THROW(pub->sign(message), IdentityError);
}

TEST(RnsIdentity, RejectsWrongKeyLengths) {
  EXPECT_FALSE(Identity::from_public_key(Bytes(63, 1)));
  EXPECT_FALSE(Identity::from_public_key(Bytes(65, 1)));
  EXPECT_THROW(Identity::from_private_key(Bytes(32, 1)), IdentityError);
}

TEST(RnsIdentity, FileIsTheRawPrivateKeyWithOwnerOnlyMode) {
  TempDir dir;
  const auto file = dir.path / "identity";
  const Identity id = fixed_identity();
  id.save(file);
  std::ifstream in(file, std::ios::binary);
  const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(to_hex(content), core_vectors()["identity"]["identity_file_bytes"]);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Identity::load(file).public_key(), id.public_key());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);  // no temporary left

  std::ofstream(dir.path / "short", std::ios::binary) << "too short";
  EXPECT_THROW(Identity::load(dir.path / "short"), IdentityError);
  EXPECT_THROW(Identity::load(dir.path / "missing"), IdentityError);
  EXPECT_THROW(Identity::from_public_key(id.public_key())->save(dir.path / "public"), IdentityError);
}

TEST(RnsIdentity, SingleEncryptionMatchesVectors) {
  const Identity id = fixed_identity();
  const auto& cases = core_vectors()["single_encryption"];
  for (const auto& v : cases) {
    SCOPED_TRACE(v["label"].get<std::string>());
    std::optional<Bytes> ratchet;
    if (v.contains("ratchet_public")) ratchet = unhex(v["ratchet_public"]);
    std::optional<ByteView> ratchet_view;
    if (ratchet) ratchet_view = ByteView(*ratchet);
    const Bytes plaintext = unhex(v["plaintext"]);
    const Bytes made = id.encrypt_with(plaintext, unhex(v["ephemeral_private"]), unhex(v["iv"]), ratchet_view);
    EXPECT_EQ(to_hex(made), v["ciphertext_token"]);
    EXPECT_EQ(to_hex(crypto::hkdf(64, unhex(v["shared_secret"]), unhex(v["hkdf_salt"]))), v["derived_key"]);
    // The receiver decrypts with the matching private key, and only with it.
    std::vector<Bytes> ratchets;
    if (v.contains("ratchet_private")) ratchets.push_back(unhex(v["ratchet_private"]));
    EXPECT_EQ(id.decrypt(made, ratchets), plaintext);
    if (!ratchets.empty()) {
      EXPECT_FALSE(id.decrypt(made));                                   // identity key alone fails
      EXPECT_EQ(id.decrypt(made, {Bytes(32, 5), ratchets[0]}), plaintext);  // tried in order
    } else {
      EXPECT_FALSE(id.decrypt(made, {Bytes(32, 5)}, /*enforce_ratchets=*/true));
    }
  }
  EXPECT_EQ(to_hex(ratchet_id(unhex(cases[1]["ratchet_public"]))),
            core_vectors()["announces"][3]["inputs"]["ratchet_id"]);
}

TEST(RnsIdentity, DecryptDropsMalformedCiphertexts) {
  const Identity id = Identity::generate();
  const Bytes good = id.encrypt(to_bytes("hello"));
  EXPECT_EQ(good.size(), 32u + 16u + 16u + 32u);
  EXPECT_EQ(id.decrypt(good), to_bytes("hello"));
  Bytes flipped = good;
  flipped[40] ^= 1;
  EXPECT_FALSE(id.decrypt(flipped));
  EXPECT_FALSE(id.decrypt(ByteView(good).first(32)));
  EXPECT_FALSE(id.decrypt(ByteView(good).first(60)));
  EXPECT_FALSE(id.decrypt({}));
  Bytes zero_key = good;
  std::fill(zero_key.begin(), zero_key.begin() + 32, 0);  // invalid ephemeral key
  EXPECT_FALSE(id.decrypt(zero_key));
  EXPECT_FALSE(Identity::generate().decrypt(good));
  EXPECT_FALSE(Identity::from_public_key(id.public_key())->decrypt(good));
}

TEST(RnsIdentityStore, RemembersRecallsRefusesConflictsAndPersists) {
  TempDir dir;
  const Identity a = fixed_identity();
  const Identity b = Identity::generate();
  const Bytes dest(16, 0xaa), other(16, 0xbb), packet_hash(32, 0x11), ratchet(32, 0x22);
  const auto now = IdentityStore::Clock::now();
  {
    IdentityStore store(dir.path);
    EXPECT_TRUE(store.remember(dest, a.public_key(), to_bytes("node"), packet_hash, now));
    EXPECT_TRUE(store.remember(dest, a.public_key(), std::nullopt, packet_hash, now));  // same key: refresh
    EXPECT_FALSE(store.remember(dest, b.public_key(), std::nullopt, packet_hash, now));  // collision
    EXPECT_TRUE(store.remember(other, b.public_key(), to_bytes("b"), packet_hash, now));
    EXPECT_FALSE(store.remember(Bytes(15, 1), b.public_key(), std::nullopt, packet_hash, now));
    EXPECT_FALSE(store.remember(Bytes(16, 1), Bytes(10, 1), std::nullopt, packet_hash, now));
    store.remember_ratchet(dest, ratchet, now);
    store.save();
  }
  IdentityStore loaded(dir.path);
  EXPECT_FALSE(loaded.knows(dest));
  loaded.load();
  EXPECT_EQ(loaded.size(), 2u);
  ASSERT_TRUE(loaded.recall(dest));
  EXPECT_EQ(loaded.recall(dest)->hash(), a.hash());
  EXPECT_EQ(loaded.recall_app_data(dest), std::nullopt);
  EXPECT_EQ(loaded.recall_app_data(other), to_bytes("b"));
  EXPECT_FALSE(loaded.recall(Bytes(16, 0xcc)));
  EXPECT_EQ(loaded.current_ratchet(dest, now), ratchet);
  EXPECT_FALSE(loaded.current_ratchet(dest, now + IdentityStore::kRatchetExpiry + std::chrono::seconds(1)));
  EXPECT_FALSE(loaded.current_ratchet(dest, now));  // expired ratchets are dropped
  loaded.forget(other);
  EXPECT_FALSE(loaded.knows(other));
}

namespace {

std::string repeat(const std::string& hex_byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}

Bytes read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& file, const Bytes& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Storage directories written by earlier versions of this node load, and what is saved again is
// the same bytes: map of bin(16) → [heard, bin packet hash, bin(64) public key, bin app data or
// nil, last used]; a ratchet file is {"ratchet": bin(32), "received": time}. Times are written as
// float64, but a whole number of seconds as an integer (0 and -1 for "last used" are one byte).
TEST(RnsIdentityStore, StorageFilesKeepTheirBytes) {
  const std::string a_key = to_hex(fixed_identity().public_key());
  const std::string b_key = to_hex(Identity::generate().public_key());
  const std::string known =
      "82"
      "c410" + repeat("aa", 16) + "95" "cb41d954fc40200000" "c420" + repeat("11", 32) + "c440" + a_key +
      "c4046e6f6465" "00"
      "c410" + repeat("bb", 16) + "95" "ce6553f164" "c420" + repeat("22", 32) + "c440" + b_key +
      "c0" "ff";
  const std::string ratchet =
      "82" "a7" "72617463686574" "c420" + repeat("33", 32) + "a8" "7265636569766564" "cb41d954fc40200000";
  TempDir dir;
  write_bytes(dir.path / "known_destinations", unhex(known));
  write_bytes(dir.path / "ratchets" / repeat("aa", 16), unhex(ratchet));
  {
    IdentityStore store(dir.path);
    store.load();
    EXPECT_EQ(store.size(), 2u);
    ASSERT_TRUE(store.recall(Bytes(16, 0xaa)));
    EXPECT_EQ(store.recall(Bytes(16, 0xaa))->hash(), fixed_identity().hash());
    EXPECT_EQ(store.recall_app_data(Bytes(16, 0xaa)), to_bytes("node"));
    EXPECT_EQ(store.recall_app_data(Bytes(16, 0xbb)), std::nullopt);
    std::filesystem::remove_all(dir.path);
    store.save();
  }
  EXPECT_EQ(to_hex(read_bytes(dir.path / "known_destinations")), known);
  EXPECT_EQ(to_hex(read_bytes(dir.path / "ratchets" / repeat("aa", 16))), ratchet);
}

// Older or foreign writers: integer times, no "last used", entries of other shapes (skipped alone).
TEST(RnsIdentityStore, LoadsLenientEntriesAndSkipsMalformedOnes) {
  const std::string key = to_hex(fixed_identity().public_key());
  const std::string entry_tail = "c420" + repeat("11", 32) + "c440" + key;
  const std::string known = "85"
      "c410" + repeat("01", 16) + "94" "ce6553f100" + entry_tail + "c0" +                    // int time, 4 fields
      "c410" + repeat("02", 16) + "94" "ca4f4a5f04" + entry_tail + "a46e6f6465" +            // float32, str app data
      "a3616263" "94" "00" + entry_tail + "c0" +                                              // key not bin(16)
      "c410" + repeat("04", 16) + "93" "00" + entry_tail +                                  // too few fields
      "c410" + repeat("05", 16) + "94" "c0" + entry_tail + "c0";                             // time not a number
  TempDir dir;
  write_bytes(dir.path / "known_destinations", unhex(known));
  IdentityStore store(dir.path);
  store.load();
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.knows(Bytes(16, 0x01)));
  EXPECT_TRUE(store.knows(Bytes(16, 0x02)));
  EXPECT_EQ(store.recall_app_data(Bytes(16, 0x02)), std::nullopt);  // app data is bytes or nothing
}

TEST(RnsIdentityStore, LoadSkipsGarbage) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "ratchets");
  std::ofstream(dir.path / "known_destinations", std::ios::binary) << "\xc1not msgpack";
  std::ofstream(dir.path / "ratchets" / "zz", std::ios::binary) << "x";
  std::ofstream(dir.path / "ratchets" / std::string(32, 'a'), std::ios::binary) << "\x92\x01";
  IdentityStore store(dir.path);
  EXPECT_NO_THROW(store.load());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.current_ratchet(Bytes(16, 0xaa)));
  IdentityStore memory_only;
  EXPECT_NO_THROW(memory_only.load());
  EXPECT_NO_THROW(memory_only.save());
}

// Past its capacity the store forgets the least recently used identities, never a pinned one or
// one its owner still uses; the owner is asked without the store's lock held.
TEST(RnsIdentityStore, TrimForgetsLeastRecentlyUsedUnpinnedUnused) {
  IdentityStore store({}, 3);
  const Bytes packet_hash(32, 0x11);
  auto dest = [](char c) { return Bytes(16, static_cast<std::uint8_t>(c)); };
  auto remember = [&](char c) { ASSERT_TRUE(store.remember(dest(c), Identity::generate().public_key(), std::nullopt, packet_hash)); };
  for (char c : {'a', 'b', 'c'}) remember(c);
  EXPECT_EQ(store.trim(), 0u);  // at capacity: nothing goes
  store.pin(dest('b'));
  ASSERT_TRUE(store.recall(dest('a')));  // a recall is a use: a is now the newest
  remember('d');
  remember('e');
  // Use order: b (pinned), c (in use), a, d, e. Two must go: a and d.
  std::vector<char> asked;
  const auto forgotten = store.trim([&](ByteView h) {
    asked.push_back(static_cast<char>(h[0]));
    store.knows(h);  // the store's lock is not held here
    return h[0] == 'c';
  });
  EXPECT_EQ(forgotten, 2u);
  for (char c : {'b', 'c', 'e'}) EXPECT_TRUE(store.knows(dest(c))) << c;
  for (char c : {'a', 'd'}) EXPECT_FALSE(store.knows(dest(c))) << c;
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 'b'), 0);  // pinned: not even asked

  // Nothing may go: the store stays over capacity rather than forget what is kept.
  IdentityStore full({}, 1);
  full.pin(dest('x'));
  for (char c : {'x', 'y'}) full.remember(dest(c), Identity::generate().public_key(), std::nullopt, packet_hash);
  EXPECT_EQ(full.trim([](ByteView) { return true; }), 0u);
  EXPECT_EQ(full.size(), 2u);
  full.unpin(dest('x'));
  EXPECT_FALSE(full.pinned(dest('x')));
  EXPECT_EQ(full.trim(), 1u);
  EXPECT_TRUE(full.knows(dest('y')));  // x was used least recently
}

TEST(RnsIdentityStore, RatchetsGoWithTheirIdentity) {
  TempDir dir;
  IdentityStore store(dir.path);
  const Bytes dest(16, 0xaa), packet_hash(32, 0x11), ratchet(32, 0x22);
  store.remember_ratchet(dest, ratchet);  // no identity known: not kept
  EXPECT_FALSE(store.current_ratchet(dest));
  ASSERT_TRUE(store.remember(dest, Identity::generate().public_key(), std::nullopt, packet_hash));
  store.remember_ratchet(dest, ratchet);
  store.save();
  const auto file = dir.path / "ratchets" / to_hex(dest);
  EXPECT_TRUE(std::filesystem::exists(file));
  store.forget(dest);
  store.save();
  EXPECT_FALSE(std::filesystem::exists(file));
}
