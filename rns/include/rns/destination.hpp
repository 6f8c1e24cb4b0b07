// Destinations: named endpoints (application name + aspects), their name and destination
// hashes, and the encryption each type applies to packet payloads.
#pragma once

#include "rns/bytes.hpp"
#include "rns/identity.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rns {

// Values as carried in bits 3-2 of a packet's flags byte.
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };
enum class ProofStrategy : std::uint8_t { None = 0x21, App = 0x22, All = 0x23 };

class DestinationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t kDestinationHashLength = 16;
inline constexpr std::size_t kNameHashLength = 10;

// "app.aspect1.aspect2"; throws DestinationError when a part contains "." or the app name is empty.
std::string expand_name(std::string_view app_name, const std::vector<std::string>& aspects);
// First 10 bytes of SHA-256 of the UTF-8 full name.
Bytes name_hash(std::string_view full_name);
// Truncated hash of name hash ‖ identity hash, or of the name hash alone without an identity.
Bytes destination_hash(ByteView name_hash, std::optional<ByteView> identity_hash);
// Convenience: the hash of a named destination, with or without an identity.
Bytes destination_hash(std::string_view app_name, const std::vector<std::string>& aspects,
                       const Identity* identity = nullptr);

class Destination {
 public:
  // SINGLE needs an identity (IN: with its private key); PLAIN and GROUP take none.
  // Throws DestinationError otherwise, or for an invalid name.
  Destination(std::optional<Identity> identity, Direction direction, DestinationType type, std::string app_name,
              std::vector<std::string> aspects);

  const Bytes& hash() const { return hash_; }
  std::string hexhash() const { return to_hex(hash_); }
  std::string pretty() const { return pretty_hex(hash_); }
  const Bytes& name_hash() const { return name_hash_; }
  // The full name without the identity part ("bracken.server"), as hashed.
  const std::string& name() const { return name_; }
  // The display name: with the identity's hex hash appended when there is one.
  std::string display_name() const;
  DestinationType type() const { return type_; }
  Direction direction() const { return direction_; }
  const std::optional<Identity>& identity() const { return identity_; }

  ProofStrategy proof_strategy() const { return proof_strategy_; }
  void set_proof_strategy(ProofStrategy s) { proof_strategy_ = s; }

  // Payload encryption for this destination: SINGLE encrypts to the identity (to the ratchet if
  // one is given), PLAIN passes through. GROUP and LINK belong to other layers and throw.
  Bytes encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public = std::nullopt) const;
  // nullopt when the payload does not decrypt (dropped silently by the caller).
  std::optional<Bytes> decrypt(ByteView ciphertext) const;

 private:
  std::optional<Identity> identity_;
  Direction direction_;
  DestinationType type_;
  std::string name_;
  Bytes name_hash_;
  Bytes hash_;
  ProofStrategy proof_strategy_ = ProofStrategy::None;
};

}  // namespace rns
