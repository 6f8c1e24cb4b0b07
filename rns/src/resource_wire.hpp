// Wire forms of resource messages other than the advertisement: part requests and hashmap
// updates. Their MessagePack, and the advertisement's, goes through rns::Value.
#pragma once

#include "rns/bytes.hpp"
#include "rns/value.hpp"

#include <cstdint>
#include <optional>

namespace rns::resource_wire {

// A byte string field as the peers send it: bin, or (leniently) str taken as its UTF-8 bytes.
std::optional<Bytes> field_bytes(const Value& field);

// RESOURCE_REQ plaintext: exhausted flag, last known map hash if exhausted, h, map hashes.
struct PartRequest {
  bool hashmap_exhausted = false;
  Bytes last_map_hash;  // 4 bytes when exhausted
  Bytes resource_hash;  // 32
  Bytes map_hashes;     // 4 × k
  Bytes pack() const;
  static std::optional<PartRequest> parse(ByteView plaintext);
};

// RESOURCE_HMU plaintext: h ‖ msgpack [segment, bin(map hashes)].
struct HashmapUpdate {
  Bytes resource_hash;
  std::uint64_t segment = 0;
  Bytes map_hashes;
  Bytes pack() const;
  static std::optional<HashmapUpdate> parse(ByteView plaintext);
};

}  // namespace rns::resource_wire
