// Cryptographic primitives of the stack on OpenSSL 3: hashes, HMAC, HKDF, AES-CBC,
// X25519, Ed25519, secure random, and the Token (Fernet without version and timestamp).
#pragma once

#include "rns/bytes.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>

namespace rns::crypto {

inline constexpr std::size_t kFullHashLength = 32;       // SHA-256
inline constexpr std::size_t kTruncatedHashLength = 16;  // identities, destinations, link ids
inline constexpr std::size_t kNameHashLength = 10;
inline constexpr std::size_t kKeyLength = 32;            // X25519 keys, Ed25519 seed/public key
inline constexpr std::size_t kSignatureLength = 64;
inline constexpr std::size_t kTokenOverhead = 48;        // IV + HMAC

// Thrown for misuse at the API (bad key lengths, library failures); network input never throws.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
// First 16 bytes of SHA-256.
Bytes truncated_hash(ByteView data);
// Truncated hash of 16 fresh random bytes.
Bytes random_hash();
Bytes random_bytes(std::size_t n);

Bytes hmac_sha256(ByteView key, ByteView message);
// Compares in time independent of where the inputs differ (lengths are not secret).
bool constant_time_equal(ByteView a, ByteView b);

// HKDF-SHA256 (extract then expand); an empty salt means 32 zero bytes. Throws CryptoError
// for an empty IKM or a length of 0 or beyond 255 blocks.
Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info = {});

// AES-CBC with PKCS#7 padding; the key length (16 or 32) picks AES-128 or AES-256.
Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// nullopt when the ciphertext is not whole blocks or the padding byte is out of range.
std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// X25519: public key of a raw 32-byte private scalar, and the shared secret
// (nullopt for an invalid peer key, e.g. one that gives the all-zero secret).
Bytes x25519_public_key(ByteView private_key);
std::optional<Bytes> x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// Ed25519 (pure): public key of a 32-byte seed, signature of a message, verification
// (false for any malformed key or signature).
Bytes ed25519_public_key(ByteView seed);
Bytes ed25519_sign(ByteView seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView signature, ByteView message);

// Authenticated encryption: IV (16) ‖ AES-CBC ciphertext ‖ HMAC-SHA256(IV ‖ ciphertext).
// A 64-byte key is HMAC key (32) ‖ AES-256 key (32); a 32-byte key is 16 ‖ 16 with AES-128.
class Token {
 public:
  // Throws CryptoError for any other key length.
  explicit Token(ByteView key);

  Bytes encrypt(ByteView plaintext) const;
  // Encryption with a caller-chosen IV (16 bytes), for reproducible known-answer checks.
  Bytes encrypt_with_iv(ByteView plaintext, ByteView iv) const;
  // nullopt unless the token is long enough, its HMAC matches and it decrypts.
  std::optional<Bytes> decrypt(ByteView token) const;

 private:
  Bytes signing_key_;
  Bytes encryption_key_;
};

}  // namespace rns::crypto
