// X25519 key agreement and Ed25519 signatures with raw key import and export (OpenSSL 3 EVP).
#include "rns/crypto.hpp"

#include <openssl/evp.h>

#include <memory>

namespace rns::crypto {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on each return and throw.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Gives empty input a valid address, so signing or verifying an empty message does not hand
// OpenSSL a null pointer.
const unsigned char* ptr(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

// Loads 32 raw bytes as an X25519 or Ed25519 key, depending on `type`. Bad input throws, because
// it is the caller's own key and not data from a peer.
Pkey private_key(int type, ByteView raw) {
  if (raw.size() != kKeyLength) throw CryptoError("private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) throw CryptoError("cannot load private key");
  return key;
}

// OpenSSL computes the public half when it loads the private key, so this just reads it out. `len`
// goes in as the buffer size and comes back as the bytes written.
Bytes raw_public(const Pkey& key) {
  Bytes out(kKeyLength);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != kKeyLength)
    throw CryptoError("cannot export public key");
  return out;
}

}  // namespace

Bytes x25519_public_key(ByteView private_key_bytes) { return raw_public(private_key(EVP_PKEY_X25519, private_key_bytes)); }

// The two keys fail differently: a bad key of our own throws, a bad peer key gives nullopt, so a
// caller can drop the peer's message without handling an exception.
std::optional<Bytes> x25519_shared_secret(ByteView private_key_bytes, ByteView peer_public_key) {
  if (peer_public_key.size() != kKeyLength) return std::nullopt;
  Pkey own = private_key(EVP_PKEY_X25519, private_key_bytes);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes secret(kKeyLength);
  std::size_t len = secret.size();
  // OpenSSL refuses peers that give the all-zero secret (small-order points): that is a drop.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kKeyLength)
    return std::nullopt;
  return secret;
}

// The seed is the 32-byte Ed25519 private key, from which the signing key is derived.
Bytes ed25519_public_key(ByteView seed) { return raw_public(private_key(EVP_PKEY_ED25519, seed)); }

Bytes ed25519_sign(ByteView seed, ByteView message) {
  Pkey key = private_key(EVP_PKEY_ED25519, seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureLength);
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing; for the same reason the message is
  // signed in one call, not fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != kSignatureLength)
    throw CryptoError("Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView signature, ByteView message) {
  // Wrong lengths count as a failed verification, not as an error, so no input makes this function
  // throw a CryptoError.
  if (public_key.size() != kKeyLength || signature.size() != kSignatureLength) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The call gives 0 for a mismatch and may give a negative value for other errors, which a plain
  // truth test would take for success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
}

}  // namespace rns::crypto
