// Announces (a destination's public key, name hash, random blob, optional ratchet, signature and
// application data) and path requests to the rnstransport.path.request destination.
#pragma once

#include "rns/bytes.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"
#include "rns/packet.hpp"

#include <cstdint>
#include <optional>

namespace rns {

inline constexpr std::size_t kRandomHashLength = 10;  // 5 random bytes ‖ 5-byte emission time
inline constexpr std::size_t kRatchetLength = 32;
inline constexpr std::size_t kAnnounceMinDataLength = 64 + 10 + 10 + 64;  // 148

// The fields of an announce's data, split by the layout (with or without a ratchet).
struct AnnounceData {
  Bytes public_key;   // 64
  Bytes name_hash;    // 10
  Bytes random_hash;  // 10
  std::optional<Bytes> ratchet;  // 32 when the packet's context flag is set
  Bytes signature;    // 64
  std::optional<Bytes> app_data;  // absent when nothing follows the signature

  // nullopt when the data is too short for the layout.
  static std::optional<AnnounceData> parse(ByteView data, bool has_ratchet);
  Bytes pack() const;
  // destination hash ‖ public key ‖ name hash ‖ random hash ‖ [ratchet] ‖ [app data].
  Bytes signed_data(ByteView destination_hash) const;
  // The emission time carried in the last 5 bytes of the random hash (Unix seconds).
  std::uint64_t emission_timestamp() const;
};

// The emission time in a random blob (its last 5 bytes, big-endian); 0 if it is too short.
std::uint64_t emission_timestamp(ByteView random_blob);

// An announce of a SINGLE, IN destination, with a fresh random blob and the current time.
// Throws DestinationError for any other destination.
Packet build_announce(const Destination& destination, std::optional<ByteView> app_data = std::nullopt,
                      bool path_response = false, std::optional<ByteView> ratchet_public = std::nullopt);
// The same with chosen random bytes (5) and emission time, for reproducible known-answer checks.
Packet build_announce_with(const Destination& destination, std::optional<ByteView> app_data, bool path_response,
                           std::optional<ByteView> ratchet_public, ByteView random5, std::uint64_t emission_time);

// An announce that passed validation.
struct ValidatedAnnounce {
  Bytes destination_hash;
  Identity identity;
  AnnounceData fields;
  Bytes packet_hash;
  bool path_response = false;
};

// Checks a received announce: type ANNOUNCE to SINGLE, layout, signature, and that the
// announced identity owns the destination hash. With a store, also refuses a public key that
// differs from the one already known for the destination. nullopt for anything invalid.
std::optional<ValidatedAnnounce> validate_announce(const Packet& packet, const IdentityStore* known = nullptr);

// Records a validated announce's identity and ratchet in the store; false on a key conflict.
bool remember_announce(IdentityStore& store, const ValidatedAnnounce& announce,
                       IdentityStore::Clock::time_point now = IdentityStore::Clock::now());

// The PLAIN destination "rnstransport.path.request".
const Bytes& path_request_destination_hash();

inline constexpr std::size_t kPathRequestTagLength = 16;

struct PathRequest {
  Bytes destination_hash;            // the destination whose path is asked for
  std::optional<Bytes> transport_id;  // the requester's, when a transport node asks
  Bytes tag;                          // 1-16 bytes
};

// A DATA packet, HEADER_1, BROADCAST, context NONE, to the path request destination, carrying
// destination hash ‖ [transport id] ‖ tag (a fresh random tag when none is given).
Packet build_path_request(ByteView destination_hash, std::optional<ByteView> tag = std::nullopt,
                          std::optional<ByteView> transport_id = std::nullopt);
// Splits a received path request's data; nullopt when it has no destination or no tag.
std::optional<PathRequest> parse_path_request(ByteView data);

}  // namespace rns
