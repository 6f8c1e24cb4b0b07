/*
 * Turns shared secrets into one 64-byte key that both signs packets and masks them. apply() signs
 * the packet, then masks everything but the code; strip() reads the code, unmasks with it, and
 * signs the result again to compare. The code travels in the clear because the receiver needs it
 * to derive the same mask.
 */
#include "ifac.hpp"

#include "rns/crypto.hpp"

#include <stdexcept>
#include <string>

namespace rns::ifac {

namespace {
ByteView text_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
}  // namespace

Bytes origin(std::string_view network_name, std::string_view passphrase) {
  Bytes out;
  if (!network_name.empty()) {
    Bytes h = crypto::sha256(text_bytes(network_name));
    out.insert(out.end(), h.begin(), h.end());
  }
  if (!passphrase.empty()) {
    Bytes h = crypto::sha256(text_bytes(passphrase));
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

std::optional<AccessCode> AccessCode::from_secrets(std::string_view network_name, std::string_view passphrase,
                                                   std::size_t size_bytes) {
  if (network_name.empty() && passphrase.empty()) return std::nullopt;
  if (size_bytes < MIN_SIZE || size_bytes > MAX_SIZE) {
    throw std::runtime_error("access code size must be " + std::to_string(MIN_SIZE) + " to " +
                                std::to_string(MAX_SIZE) + " bytes, not " + std::to_string(size_bytes));
  }
  // The two hashes joined by origin() are hashed once more and stretched to 64 bytes: 32 for
  // X25519 and 32 for the Ed25519 seed.
  const Bytes origin_hash = crypto::sha256(origin(network_name, passphrase));
  return AccessCode(crypto::hkdf(64, origin_hash, SALT), size_bytes);
}

Bytes AccessCode::public_key() const {
  const ByteView key(key_);
  Bytes out = crypto::x25519_public_key(key.first(32));
  Bytes ed = crypto::ed25519_public_key(key.subspan(32));
  out.insert(out.end(), ed.begin(), ed.end());
  return out;
}

Bytes AccessCode::code(ByteView packet) const {
  Bytes signature = crypto::ed25519_sign(ByteView(key_).subspan(32), packet);
  // With a size of 8, this returns bytes 56 to 63 of the 64-byte signature.
  return Bytes(signature.end() - static_cast<std::ptrdiff_t>(size_), signature.end());
}

Bytes AccessCode::apply(ByteView packet) const {
  if (packet.size() < 2) return Bytes(packet.begin(), packet.end());  // not a packet; never sent
  const Bytes ifac = code(packet);
  const Bytes mask = crypto::hkdf(packet.size() + size_, ifac, key_);
  Bytes wire;
  wire.reserve(packet.size() + size_);
  // The flag is set again after masking because the mask may have cleared it, and strip() rejects
  // a frame without it.
  wire.push_back(static_cast<std::uint8_t>(((packet[0] | FLAG) ^ mask[0]) | FLAG));
  wire.push_back(static_cast<std::uint8_t>(packet[1] ^ mask[1]));
  wire.insert(wire.end(), ifac.begin(), ifac.end());
  for (std::size_t i = 2; i < packet.size(); ++i) {
    // The mask is indexed by position in the frame. With an 8-byte code, packet byte 2 is sent at
    // position 10 and uses mask[10].
    wire.push_back(static_cast<std::uint8_t>(packet[i] ^ mask[i + size_]));
  }
  return wire;
}

std::optional<Bytes> AccessCode::strip(ByteView frame) const {
  // With an 8-byte code the shortest accepted frame is 11 bytes.
  if (frame.size() <= 2 + size_ || !(frame[0] & FLAG)) return std::nullopt;
  const ByteView ifac = frame.subspan(2, size_);
  const Bytes mask = crypto::hkdf(frame.size(), ifac, key_);
  Bytes packet;
  packet.reserve(frame.size() - size_);
  // The flag is cleared before code() runs, so the comparison below is over a packet without it.
  packet.push_back(static_cast<std::uint8_t>((frame[0] ^ mask[0]) & ~FLAG));
  packet.push_back(static_cast<std::uint8_t>(frame[1] ^ mask[1]));
  for (std::size_t i = 2 + size_; i < frame.size(); ++i) packet.push_back(static_cast<std::uint8_t>(frame[i] ^ mask[i]));
  if (!crypto::constant_time_equal(code(packet), ifac)) return std::nullopt;
  return packet;
}

}  // namespace rns::ifac
