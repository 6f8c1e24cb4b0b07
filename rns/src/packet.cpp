/*
 * Converts packets between their fields and wire bytes, derives the hash that identifies a packet
 * and remembers hashes already seen. Packet::parse and Packet::pack share one layout: flags, hops,
 * an optional transport id, destination hash, context, data. Bad input makes parse return nullopt,
 * while pack and insert_into_transport throw PacketError. The hash leaves out the fields that
 * relaying changes, so a packet rewritten for its next hop still matches the hash held by its
 * sender or in a PacketHashList, which guards its two sets with its own mutex.
 */
#include "rns/packet.hpp"

#include "rns/crypto.hpp"

#include <algorithm>
#include <cstring>

namespace rns {
namespace {
constexpr std::uint8_t kIfacFlag = 0x80;
constexpr std::size_t kAddressLength = 16;
}  // namespace

std::uint8_t Packet::flags() const {
  // Exactly the fields as they are: a parsed packet keeps its wire flags, so its hash is the
  // sender's. (Whoever builds a link request proof sets destination_type to Link.)
  return static_cast<std::uint8_t>(static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
                                   static_cast<unsigned>(transport_type) << 4 |
                                   static_cast<unsigned>(destination_type) << 2 |
                                   static_cast<unsigned>(packet_type));
}

std::optional<Packet> Packet::parse(ByteView raw, std::size_t max_size) {
  if (raw.size() < kHeaderMinSize || raw.size() > max_size) return std::nullopt;
  const std::uint8_t flags = raw[0];
  if (flags & kIfacFlag) return std::nullopt;  // access codes are removed by the interface first
  Packet p;
  // Shifts bind tighter than &, so each field is moved down first and then masked. For flags 0x51
  // (0101 0001) this gives header type 1, context flag 0, transport type 1, destination type 0 and
  // packet type 1.
  p.header_type = static_cast<HeaderType>(flags >> 6 & 1);
  p.context_flag = (flags >> 5 & 1) != 0;
  p.transport_type = static_cast<TransportType>(flags >> 4 & 1);
  p.destination_type = static_cast<DestinationType>(flags >> 2 & 3);
  p.packet_type = static_cast<PacketType>(flags & 3);
  p.hops = raw[1];
  if (p.hops >= kPathfinderM) return std::nullopt;
  std::size_t offset = 2;
  if (p.header_type == HeaderType::Header2) {
    // The first size check covers the short header; the transport id adds 16 bytes, so the length
    // must be checked again before they are read.
    if (raw.size() < kHeaderMaxSize) return std::nullopt;
    p.transport_id.assign(raw.begin() + 2, raw.begin() + 2 + kAddressLength);
    offset += kAddressLength;
  }
  p.destination_hash.assign(raw.begin() + static_cast<std::ptrdiff_t>(offset),
                            raw.begin() + static_cast<std::ptrdiff_t>(offset + kAddressLength));
  offset += kAddressLength;
  // The context byte sits at offset 18, or at 34 behind a transport id. The data that follows may
  // be empty.
  p.context = raw[offset++];
  p.data.assign(raw.begin() + static_cast<std::ptrdiff_t>(offset), raw.end());
  return p;
}

Bytes Packet::pack(std::size_t max_size) const {
  if (destination_hash.size() != kAddressLength) throw PacketError("destination hash must be 16 bytes");
  const bool h2 = header_type == HeaderType::Header2;
  if (h2 && transport_id.size() != kAddressLength) throw PacketError("HEADER_2 needs a 16-byte transport id");
  // The transport id is appended below without looking at the header type, so a leftover one would
  // shift every later field.
  if (!h2 && !transport_id.empty()) throw PacketError("HEADER_1 carries no transport id");
  if (hops >= kPathfinderM) throw PacketError("hop count out of range");
  Bytes out;
  out.reserve((h2 ? kHeaderMaxSize : kHeaderMinSize) + data.size());
  out.push_back(flags());
  out.push_back(hops);
  out.insert(out.end(), transport_id.begin(), transport_id.end());
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(context);
  out.insert(out.end(), data.begin(), data.end());
  if (out.size() > max_size) throw PacketError("packet size exceeds the MTU");
  return out;
}

// Header type, context flag, transport type, hops and transport id stay out. A change to the
// fields used here changes every packet hash and the proofs signed over it.
Bytes Packet::hashable_part() const {
  Bytes out;
  out.reserve(1 + destination_hash.size() + 1 + data.size());
  out.push_back(flags() & 0x0F);
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(context);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Packet::hash() const { return crypto::sha256(hashable_part()); }
Bytes Packet::truncated_hash() const { return crypto::truncated_hash(hashable_part()); }

bool payload_is_encrypted(PacketType type, DestinationType destination_type, std::uint8_t ctx) {
  if (type == PacketType::Announce || type == PacketType::LinkRequest) return false;
  // Resource and link proofs are plain; single-packet proofs go to a packet hash, which has no keys.
  if (type == PacketType::Proof) return false;
  // Resource parts are slices of a stream that was encrypted as a whole before slicing, so they
  // are not encrypted again per packet.
  if (ctx == context::RESOURCE || ctx == context::KEEPALIVE || ctx == context::CACHE_REQUEST ||
      ctx == context::LRPROOF)
    return false;
  return destination_type != DestinationType::Plain;
}

Bytes insert_into_transport(ByteView raw, ByteView next_hop) {
  if (next_hop.size() != kAddressLength) throw PacketError("next hop must be 16 bytes");
  if (raw.size() < kHeaderMinSize || (raw[0] & 0x40) != 0) throw PacketError("not a HEADER_1 packet");
  Bytes out;
  out.reserve(raw.size() + kAddressLength);
  // Sets header type and transport type and keeps the low four bits, the same ones hashable_part
  // uses: 0x02 becomes 0x52.
  out.push_back(static_cast<std::uint8_t>(0x40 | 0x10 | (raw[0] & 0x0F)));
  out.push_back(raw[1]);
  out.insert(out.end(), next_hop.begin(), next_hop.end());
  out.insert(out.end(), raw.begin() + 2, raw.end());
  return out;
}

std::size_t PacketHashList::KeyHash::operator()(const Key& k) const noexcept {
  // The keys are SHA-256 digests already: any 8 of their bytes are a good hash.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

void PacketHashList::add(ByteView packet_hash) {
  if (packet_hash.size() != std::tuple_size_v<Key>) return;
  Key key;
  std::copy(packet_hash.begin(), packet_hash.end(), key.begin());
  MutexLock lock(mutex_);
  current_.insert(key);
  // Two generations bound the memory without dropping all history at once. With max_entries_ at
  // 100, the 101st hash turns the current set into the previous one and discards the older;
  // between 101 and 201 hashes are then remembered.
  if (current_.size() > max_entries_) {
    previous_ = std::move(current_);
    // A moved-from set has unspecified contents, so it is emptied explicitly.
    current_.clear();
  }
}

bool PacketHashList::contains(ByteView packet_hash) const {
  if (packet_hash.size() != std::tuple_size_v<Key>) return false;
  Key key;
  std::copy(packet_hash.begin(), packet_hash.end(), key.begin());
  MutexLock lock(mutex_);
  return current_.count(key) > 0 || previous_.count(key) > 0;
}

}  // namespace rns
