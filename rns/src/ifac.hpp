// Interface access codes: a shared network name and/or passphrase gives every interface of a
// network one signing key; each frame carries a short signature of the packet and is masked, so
// frames from outside the network are dropped on arrival.
#pragma once

#include "rns/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rns::ifac {

// Fixed salt of the key derivation.
inline constexpr std::array<std::uint8_t, 32> SALT{
    0xad, 0xf5, 0x4d, 0x88, 0x2c, 0x9a, 0x9b, 0x80, 0x77, 0x1e, 0xb4, 0x99, 0x5d, 0x70, 0x2d, 0x4a,
    0x3e, 0x73, 0x33, 0x91, 0xb2, 0xa0, 0xf5, 0x3f, 0x41, 0x6d, 0x9f, 0x90, 0x7e, 0x55, 0xcf, 0xf8};

// The flag bit that marks a frame carrying an access code.
inline constexpr std::uint8_t FLAG = 0x80;
// Access codes are the tail of an Ed25519 signature: 1 to 64 bytes.
inline constexpr std::size_t MIN_SIZE = 1;
inline constexpr std::size_t MAX_SIZE = 64;

// SHA-256(network name) ‖ SHA-256(passphrase), each part only when given (empty counts as absent).
Bytes origin(std::string_view network_name, std::string_view passphrase);

// The key and size one interface uses for its access codes.
class AccessCode {
 public:
  // nullopt when neither a network name nor a passphrase is given. Throws std::runtime_error
  // for a size outside MIN_SIZE..MAX_SIZE bytes.
  static std::optional<AccessCode> from_secrets(std::string_view network_name, std::string_view passphrase,
                                                std::size_t size_bytes);

  // The 64-byte key: X25519 private ‖ Ed25519 seed; only the seed signs.
  const Bytes& key() const { return key_; }
  std::size_t size() const { return size_; }
  // X25519 public ‖ Ed25519 public of the key, as an identity would show it.
  Bytes public_key() const;

  // The access code of a packet: the last size() bytes of its signature.
  Bytes code(ByteView packet) const;
  // The frame to send for a packet: flag set, code inserted after the two header bytes, masked.
  Bytes apply(ByteView packet) const;
  // The packet inside a received frame, or nullopt when the flag is missing, the frame is too
  // short or the code does not match.
  std::optional<Bytes> strip(ByteView frame) const;

 private:
  AccessCode(Bytes key, std::size_t size) : key_(std::move(key)), size_(size) {}
  Bytes key_;
  std::size_t size_;
};

}  // namespace rns::ifac
