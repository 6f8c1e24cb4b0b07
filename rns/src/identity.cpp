/*
 * Builds identities from 64-byte keys whose first 32 bytes serve X25519 agreement and last 32
 * Ed25519 signatures. Both factories end in set_public, which keeps the hash in step with the
 * public key. Encryption agrees a secret between a one-time key and the receiver's key, then
 * derives the Token key with the identity hash as salt. Decryption repeats that agreement from the
 * private side, ratchet keys first and the identity's own key last.
 */
#include "rns/identity.hpp"

#include "atomic_file.hpp"
#include "rns/crypto.hpp"

namespace rns {
namespace {
constexpr std::size_t kHalf = 32;
constexpr std::size_t kDerivedKeyLength = 64;
}  // namespace

Identity Identity::generate() { return from_private_key(crypto::random_bytes(kKeySize)); }

Identity Identity::from_private_key(ByteView private_key) {
  if (private_key.size() != kKeySize) throw IdentityError("an identity private key is 64 bytes");
  Identity id;
  id.private_key_.assign(private_key.begin(), private_key.end());
  id.set_public(concat(crypto::x25519_public_key(private_key.first(kHalf)),
                       crypto::ed25519_public_key(private_key.last(kHalf))));
  return id;
}

// A wrong length gives nullopt here, while from_private_key throws. The private key stays unset in
// the result.
std::optional<Identity> Identity::from_public_key(ByteView public_key) {
  if (public_key.size() != kKeySize) return std::nullopt;
  Identity id;
  id.set_public(public_key);
  return id;
}

Identity Identity::load(const std::filesystem::path& file) {
  auto data = detail::read_file(file);
  if (!data) throw IdentityError("cannot read identity file " + file.string());
  if (data->size() != kKeySize) throw IdentityError("identity file " + file.string() + " is not 64 bytes");
  return from_private_key(*data);
}

void Identity::save(const std::filesystem::path& file) const {
  try {
    // The file holds just the raw private key, which is enough because from_private_key derives
    // the rest on load. Mode 0600 limits it to its owner.
    detail::write_file_atomically(file, private_key(), 0600);
  } catch (const IdentityError&) {
    // The missing-key error from private_key() passes through unchanged; other runtime errors are
    // turned into IdentityError below.
    throw;
  } catch (const std::runtime_error& e) {
    throw IdentityError(e.what());
  }
}

void Identity::set_public(ByteView public_key) {
  public_key_.assign(public_key.begin(), public_key.end());
  hash_ = crypto::truncated_hash(public_key_);
}

const Bytes& Identity::private_key() const {
  if (!has_private_key()) throw IdentityError("identity has no private key");
  return private_key_;
}

Bytes Identity::sign(ByteView message) const {
  return crypto::ed25519_sign(ByteView(private_key()).last(kHalf), message);
}

bool Identity::verify(ByteView signature, ByteView message) const {
  return crypto::ed25519_verify(ByteView(public_key_).last(kHalf), signature, message);
}

Bytes Identity::encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public) const {
  return encrypt_with(plaintext, crypto::random_bytes(kHalf), crypto::random_bytes(16), ratchet_public);
}

// The caller supplies the one-time key and IV, so the result depends on the arguments alone.
// encrypt() passes fresh random values; repeating a one-time key for the same target would repeat
// the derived key.
Bytes Identity::encrypt_with(ByteView plaintext, ByteView ephemeral_private, ByteView iv,
                             std::optional<ByteView> ratchet_public) const {
  // A ratchet replaces the agreement target but not the salt, which remains this identity's hash.
  const ByteView target = ratchet_public ? *ratchet_public : ByteView(public_key_).first(kHalf);
  auto shared = crypto::x25519_shared_secret(ephemeral_private, target);
  if (!shared) throw IdentityError("cannot agree a key with this identity's public key");
  const Bytes key = crypto::hkdf(kDerivedKeyLength, *shared, hash_);
  return concat(crypto::x25519_public_key(ephemeral_private), crypto::Token(key).encrypt_with_iv(plaintext, iv));
}

std::optional<Bytes> Identity::decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_privates,
                                       bool enforce_ratchets) const {
  // At least one token byte must follow the 32-byte one-time public key, so 33 bytes is the
  // minimum.
  if (!has_private_key() || ciphertext.size() <= kHalf) return std::nullopt;
  const ByteView ephemeral = ciphertext.first(kHalf);
  const ByteView token = ciphertext.subspan(kHalf);
  auto attempt = [&](ByteView own_private) -> std::optional<Bytes> {
    if (own_private.size() != kHalf) return std::nullopt;
    auto shared = crypto::x25519_shared_secret(own_private, ephemeral);
    if (!shared) return std::nullopt;
    return crypto::Token(crypto::hkdf(kDerivedKeyLength, *shared, hash_)).decrypt(token);
  };
  // A ratchet of the wrong size or one that does not open the token just leads to the next.
  for (const Bytes& ratchet : ratchet_privates)
    if (auto plain = attempt(ratchet)) return plain;
  // With ratchets enforced, a message encrypted to the long-term key is refused even though it
  // could be opened.
  if (enforce_ratchets) return std::nullopt;
  return attempt(ByteView(private_key_).first(kHalf));
}

Bytes ratchet_id(ByteView ratchet_public) {
  Bytes h = crypto::sha256(ratchet_public);
  h.resize(crypto::kNameHashLength);
  return h;
}

}  // namespace rns
