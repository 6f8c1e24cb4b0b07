// Identities (an X25519 pair for encryption and an Ed25519 pair for signing), their 64-byte
// file, encryption to SINGLE destinations, and the store of identities learned from announces.
#pragma once

#include "rns/bytes.hpp"
#include "rns/thread_annotations.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace rns {

class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Identity {
 public:
  static constexpr std::size_t kKeySize = 64;   // private and public keys alike
  static constexpr std::size_t kHashLength = 16;
  static constexpr std::size_t kEncryptionOverhead = 32 + 48;  // ephemeral key + Token overhead

  // A fresh identity with new random keys.
  static Identity generate();
  // X25519 private (32) ‖ Ed25519 seed (32); throws IdentityError for another length.
  static Identity from_private_key(ByteView private_key);
  // X25519 public (32) ‖ Ed25519 public (32); nullopt for another length (network input).
  static std::optional<Identity> from_public_key(ByteView public_key);
  // Reads a 64-byte identity file (raw private key); throws IdentityError when missing or malformed.
  static Identity load(const std::filesystem::path& file);

  // Writes the raw private key (mode 0600) through a temporary name and a rename.
  void save(const std::filesystem::path& file) const;

  bool has_private_key() const { return !private_key_.empty(); }
  const Bytes& public_key() const { return public_key_; }
  // Throws IdentityError for a public-only identity.
  const Bytes& private_key() const;
  // Truncated hash of the public key (16 bytes), and its hex form.
  const Bytes& hash() const { return hash_; }
  std::string hexhash() const { return to_hex(hash_); }

  Bytes sign(ByteView message) const;
  bool verify(ByteView signature, ByteView message) const;

  // Encryption to this identity: ephemeral X25519 public key ‖ Token. The target is the given
  // ratchet public key if any, else this identity's X25519 key; the HKDF salt is always hash().
  // Throws IdentityError when no key can be agreed with the target (a malformed public key).
  Bytes encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public = std::nullopt) const;
  // The same with a chosen ephemeral private key and IV, for reproducible known-answer checks.
  Bytes encrypt_with(ByteView plaintext, ByteView ephemeral_private, ByteView iv,
                     std::optional<ByteView> ratchet_public = std::nullopt) const;
  // Tries each ratchet private key in order, then (unless enforce_ratchets) the identity key.
  // nullopt when nothing decrypts or the input is malformed.
  std::optional<Bytes> decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_privates = {},
                               bool enforce_ratchets = false) const;

 private:
  Identity() = default;
  void set_public(ByteView public_key);

  Bytes private_key_;  // empty for a public-only identity
  Bytes public_key_;
  Bytes hash_;
};

// First 10 bytes of SHA-256 of a ratchet public key.
Bytes ratchet_id(ByteView ratchet_public);

// Identities of remote destinations, learned from validated announces, and the ratchets they
// announced. Persisted under a storage directory as "known_destinations" (a MessagePack map
// destination hash → [time heard, announce packet hash, public key, app data or nil, last used])
// and "ratchets/<hex destination hash>" ({"ratchet": key, "received": time}).
// Announces cost their sender nothing, so the store is bounded: past its capacity, trim() forgets
// the least recently used identities that the owner has not pinned and does not use.
// Thread-safe: every member takes mutex_, which guards the tables below; mutex_ is never held
// while calling out or writing files, so the receive path never waits for a save.
class IdentityStore {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kRatchetExpiry{2'592'000};  // 30 days
  static constexpr std::size_t kDefaultCapacity = 16'384;

  // An empty directory keeps everything in memory only.
  explicit IdentityStore(std::filesystem::path storage_dir = {}, std::size_t capacity = kDefaultCapacity);

  // Remembers the identity announced for a destination. Returns false (and changes nothing) when
  // a different public key is already known for it, or the key is malformed.
  bool remember(ByteView destination_hash, ByteView public_key, std::optional<Bytes> app_data, ByteView packet_hash,
                Clock::time_point heard = Clock::now());
  std::optional<Identity> recall(ByteView destination_hash) const;
  std::optional<Bytes> recall_app_data(ByteView destination_hash) const;
  bool knows(ByteView destination_hash) const;
  void forget(ByteView destination_hash);
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  // Destinations the owner must keep (its subscriptions): trim() never forgets them. A pin may
  // be set before the destination is known.
  void pin(ByteView destination_hash);
  void unpin(ByteView destination_hash);
  bool pinned(ByteView destination_hash) const;
  // Over capacity: forgets the least recently used identities (by remember and recall) that are
  // not pinned and for which `in_use` (e.g. "has a path") is false, until the store is back at
  // capacity or nothing more may go. `in_use` runs without the store's lock held. Returns how
  // many were forgotten.
  std::size_t trim(const std::function<bool(ByteView destination_hash)>& in_use = {});

  // Remembers the newest ratchet announced by a destination (replacing an older one).
  void remember_ratchet(ByteView destination_hash, ByteView ratchet_public, Clock::time_point received = Clock::now());
  // The ratchet to encrypt to, unless none is known or it has expired (an expired one is dropped).
  std::optional<Bytes> current_ratchet(ByteView destination_hash, Clock::time_point now = Clock::now());

  // Reads the files under the storage directory (missing files are fine; malformed entries are
  // skipped). Known entries in memory win over stored ones.
  void load();
  // Writes both through temporary names and renames (ratchet files of forgotten destinations
  // are removed). The tables are copied under the lock and written after it is released; saves
  // run one at a time. Throws IdentityError on I/O failure.
  void save() const;

 private:
  struct Entry {
    double heard = 0;  // Unix seconds
    Bytes packet_hash;
    Bytes public_key;
    std::optional<Bytes> app_data;
    double last_used = 0;
    std::uint64_t use = 0;  // key into uses_
  };
  struct Ratchet {
    Bytes key;
    double received = 0;
  };
  void touch(const Bytes& destination, Entry& entry) const REQUIRES(mutex_);

  std::filesystem::path dir_;
  std::size_t capacity_;
  mutable Mutex save_mutex_;  // one save at a time
  mutable Mutex mutex_ ACQUIRED_AFTER(save_mutex_);
  // Mutable: a recall counts as a use, which moves the entry in the use order.
  mutable std::map<Bytes, Entry> entries_ GUARDED_BY(mutex_);
  mutable std::map<std::uint64_t, Bytes> uses_ GUARDED_BY(mutex_);  // use order, oldest first
  mutable std::uint64_t next_use_ GUARDED_BY(mutex_) = 1;
  std::set<Bytes> pinned_ GUARDED_BY(mutex_);
  std::map<Bytes, Ratchet> ratchets_ GUARDED_BY(mutex_);
};

}  // namespace rns
