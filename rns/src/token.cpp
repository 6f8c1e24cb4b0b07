// The Token: AES-CBC encryption authenticated with HMAC-SHA256 over IV ‖ ciphertext.
#include "rns/crypto.hpp"

namespace rns::crypto {
namespace {
constexpr std::size_t kIvLength = 16;
constexpr std::size_t kMacLength = 32;
}  // namespace

// The first half of the key signs, the second encrypts: 64 bytes give two 32-byte keys, 32 bytes
// two 16-byte keys.
Token::Token(ByteView key) {
  if (key.size() != 64 && key.size() != 32) throw CryptoError("Token key must be 32 or 64 bytes");
  const std::size_t half = key.size() / 2;
  signing_key_.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(half));
  encryption_key_.assign(key.begin() + static_cast<std::ptrdiff_t>(half), key.end());
}

Bytes Token::encrypt(ByteView plaintext) const { return encrypt_with_iv(plaintext, random_bytes(kIvLength)); }

// Produces IV, ciphertext, MAC in that order. decrypt takes the IV to be the first 16 bytes, so
// pass exactly that many, and a new random IV for each message under a key.
Bytes Token::encrypt_with_iv(ByteView plaintext, ByteView iv) const {
  Bytes signed_part = concat(iv, aes_cbc_encrypt(encryption_key_, iv, plaintext));
  Bytes mac = hmac_sha256(signing_key_, signed_part);
  signed_part.insert(signed_part.end(), mac.begin(), mac.end());
  return signed_part;
}

std::optional<Bytes> Token::decrypt(ByteView token) const {
  // IV, at least one block and the MAC; anything shorter cannot be a token.
  if (token.size() < kIvLength + 16 + kMacLength) return std::nullopt;
  const ByteView signed_part = token.first(token.size() - kMacLength);
  const ByteView mac = token.last(kMacLength);
  // Checked before decrypting, so data whose MAC does not match never reaches the AES step; the
  // constant-time compare gives no timing hint about matching bytes.
  if (!constant_time_equal(hmac_sha256(signing_key_, signed_part), mac)) return std::nullopt;
  return aes_cbc_decrypt(encryption_key_, signed_part.first(kIvLength), signed_part.subspan(kIvLength));
}

}  // namespace rns::crypto
