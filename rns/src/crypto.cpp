// Hashes, HMAC, HKDF, AES-CBC and secure random on OpenSSL 3.
#include "rns/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace rns::crypto {
namespace {

// OpenSSL treats a null pointer differently from an empty buffer in places; never pass one.
const unsigned char* ptr(ByteView v) {
  // Static, so the address remains valid after the return. The length passed beside it is still 0,
  // so this byte is not read as data.
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

// The buffer takes its size from the chosen algorithm, so one function serves both SHA-256 and
// SHA-512.
Bytes digest(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1) throw CryptoError("digest failed");
  out.resize(len);
  return out;
}

// Lets unique_ptr release the context on each way out, including the throws and early returns
// below.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key length selects the cipher, and 24-byte keys are refused. Calling this first also
// guarantees that the key has the length OpenSSL will read through the bare pointer.
const EVP_CIPHER* aes_cbc_for(ByteView key) {
  if (key.size() == 16) return EVP_aes_128_cbc();
  if (key.size() == 32) return EVP_aes_256_cbc();
  throw CryptoError("AES key must be 16 or 32 bytes");
}

// The AES block size, which is also the length of a CBC IV and the largest PKCS#7 pad.
constexpr std::size_t kBlock = 16;

}  // namespace

Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }
Bytes sha512(ByteView data) { return digest(EVP_sha512(), data); }

// Keeps the leading bytes of the SHA-256 digest.
Bytes truncated_hash(ByteView data) {
  Bytes h = sha256(data);
  h.resize(kTruncatedHashLength);
  return h;
}

// Throws when the generator fails, so callers never receive the zero-filled buffer as if it were
// random. A request for 0 bytes gives an empty result.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw CryptoError("no secure random bytes available");
  return out;
}

Bytes random_hash() { return truncated_hash(random_bytes(kTruncatedHashLength)); }

// The buffer starts at the size of the largest digest OpenSSL has and is cut to the 32 bytes
// written.
Bytes hmac_sha256(ByteView key, ByteView message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(message), message.size(), out.data(), &len) ==
      nullptr)
    throw CryptoError("HMAC failed");
  out.resize(len);
  return out;
}

// Different lengths return at once; for equal lengths the time taken does not show where the
// contents differ.
bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

// Extracts a fixed-size key from the input with the salt, then expands it block by block until
// enough bytes exist.
Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
  // The block counter is a single byte, so the output is limited to 255 blocks and the counter
  // cannot wrap.
  if (length == 0 || length > 255 * kFullHashLength) throw CryptoError("invalid HKDF output length");
  if (ikm.empty()) throw CryptoError("HKDF needs input key material");
  const Bytes zero_salt(kFullHashLength, 0);
  const Bytes prk = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
  Bytes out;
  // Room for one extra block, as the last round may overshoot: 40 bytes need two rounds, which
  // make 64, and the tail is cut off.
  out.reserve(length + kFullHashLength);
  Bytes block;
  for (std::size_t i = 1; out.size() < length; ++i) {
    // Each block is chained to the one before it. In the first round `block` is still empty, so
    // that message is just info followed by 1.
    Bytes message = concat(block, info);
    message.push_back(static_cast<std::uint8_t>(i % 256));
    block = hmac_sha256(prk, message);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  const EVP_CIPHER* cipher = aes_cbc_for(key);
  if (iv.size() != kBlock) throw CryptoError("AES-CBC IV must be 16 bytes");
  // PKCS#7: always 1..16 bytes of padding, each holding the pad length.
  const std::size_t pad = kBlock - plaintext.size() % kBlock;
  // 20 bytes get 12 bytes of padding and become 32; 16 bytes get a whole extra block and also
  // become 32.
  Bytes padded(plaintext.begin(), plaintext.end());
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(padded.size());
  int len = 0;
  // With OpenSSL's own padding off and whole blocks as input, the update call delivers all the
  // output, so no final call is needed; the length check confirms it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, padded.data(), static_cast<int>(padded.size())) != 1 ||
      static_cast<std::size_t>(len) != padded.size())
    throw CryptoError("AES-CBC encryption failed");
  return out;
}

// A wrong key or IV length is the caller's mistake and throws, while ciphertext that cannot be
// decrypted gives nullopt.
std::optional<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  const EVP_CIPHER* cipher = aes_cbc_for(key);
  if (iv.size() != kBlock) throw CryptoError("AES-CBC IV must be 16 bytes");
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(ciphertext.size());
  int len = 0;
  // Padding is off here too; otherwise OpenSSL would hold back the last block until a final call.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      static_cast<std::size_t>(len) != ciphertext.size())
    return std::nullopt;
  // Strict PKCS#7 check (callers authenticate the ciphertext before this, so being strict costs nothing).
  const std::size_t pad = out.back();
  // Also keeps the subtraction below from going under zero, as the output has at least 16 bytes. A
  // last byte of 3 requires the last three bytes to be 3.
  if (pad == 0 || pad > kBlock) return std::nullopt;
  for (std::size_t i = out.size() - pad; i < out.size(); ++i)
    if (out[i] != pad) return std::nullopt;
  // A message made of nothing but padding gives an empty result, which is distinct from nullopt.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace rns::crypto
