// Packets on the wire: the flags byte, both header forms, context values, sizes, packet
// hashes, strict parsing of network input, the duplicate filter, and proofs with receipts.
#pragma once

#include "rns/bytes.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"
#include "rns/thread_annotations.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <stdexcept>

namespace rns {

inline constexpr std::size_t kMtu = 500;
inline constexpr std::size_t kHeaderMinSize = 2 + 1 + 16;      // 19
inline constexpr std::size_t kHeaderMaxSize = 2 + 1 + 2 * 16;  // 35
inline constexpr std::size_t kIfacMinSize = 1;
inline constexpr std::size_t kMdu = kMtu - kHeaderMaxSize - kIfacMinSize;  // 464
inline constexpr std::size_t kPlainMdu = kMdu;
inline constexpr std::size_t kEncryptedMdu = (kMdu - 48 - 32) / 16 * 16 - 1;  // 383
inline constexpr std::size_t kLinkMdu = (kMtu - kIfacMinSize - kHeaderMinSize - 48) / 16 * 16 - 1;  // 431
inline constexpr std::size_t kTokenOverhead = 48;
inline constexpr std::uint8_t kPathfinderM = 128;  // on-wire hop counts from here on are malformed

enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };

// Context byte values.
namespace context {
inline constexpr std::uint8_t NONE = 0x00;
inline constexpr std::uint8_t RESOURCE = 0x01;
inline constexpr std::uint8_t RESOURCE_ADV = 0x02;
inline constexpr std::uint8_t RESOURCE_REQ = 0x03;
inline constexpr std::uint8_t RESOURCE_HMU = 0x04;
inline constexpr std::uint8_t RESOURCE_PRF = 0x05;
inline constexpr std::uint8_t RESOURCE_ICL = 0x06;
inline constexpr std::uint8_t RESOURCE_RCL = 0x07;
inline constexpr std::uint8_t CACHE_REQUEST = 0x08;
inline constexpr std::uint8_t REQUEST = 0x09;
inline constexpr std::uint8_t RESPONSE = 0x0A;
inline constexpr std::uint8_t PATH_RESPONSE = 0x0B;
inline constexpr std::uint8_t COMMAND = 0x0C;
inline constexpr std::uint8_t COMMAND_STATUS = 0x0D;
inline constexpr std::uint8_t CHANNEL = 0x0E;
inline constexpr std::uint8_t KEEPALIVE = 0xFA;
inline constexpr std::uint8_t LINKIDENTIFY = 0xFB;
inline constexpr std::uint8_t LINKCLOSE = 0xFC;
inline constexpr std::uint8_t LINKPROOF = 0xFD;
inline constexpr std::uint8_t LRRTT = 0xFE;
inline constexpr std::uint8_t LRPROOF = 0xFF;
}  // namespace context

class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One packet as it travels (after any interface access code has been removed).
struct Packet {
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  TransportType transport_type = TransportType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  Bytes transport_id;  // 16 bytes for HEADER_2, empty for HEADER_1
  Bytes destination_hash;
  std::uint8_t context = context::NONE;
  Bytes data;

  std::uint8_t flags() const;

  // Parses wire bytes. nullopt for anything malformed: shorter than its header, longer than
  // max_size, the access-code bit set, or hops of 128 or more. Never throws.
  static std::optional<Packet> parse(ByteView raw, std::size_t max_size = kMtu);
  // Wire bytes; throws PacketError for wrong field lengths or a result longer than max_size.
  Bytes pack(std::size_t max_size = kMtu) const;

  // (flags & 0x0F) ‖ destination hash ‖ context ‖ data: what the packet hash covers, so the
  // hash survives changes of header form, transport id and hops.
  Bytes hashable_part() const;
  Bytes hash() const;
  Bytes truncated_hash() const;
};

// Whether the data field of such a packet is encrypted with the destination's method.
bool payload_is_encrypted(PacketType type, DestinationType destination_type, std::uint8_t context);

// Rewrites a HEADER_1 packet for sending through the transport node next_hop: HEADER_2,
// transport type TRANSPORT, context flag cleared, same hops, destination, context and data.
// Throws PacketError when raw is not a HEADER_1 packet or next_hop is not 16 bytes.
Bytes insert_into_transport(ByteView raw, ByteView next_hop);

// The duplicate filter: full packet hashes seen recently, in two generations. When the current
// set passes max_entries it becomes the previous one and a new set starts.
// Thread-safe: mutex_ guards both sets.
class PacketHashList {
 public:
  explicit PacketHashList(std::size_t max_entries = 500'000) : max_entries_(max_entries) {}
  // Hashes of another length than 32 bytes are ignored (and never contained).
  void add(ByteView packet_hash);
  bool contains(ByteView packet_hash) const;

 private:
  using Key = std::array<std::uint8_t, 32>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::size_t max_entries_;
  mutable Mutex mutex_;
  std::unordered_set<Key, KeyHash> current_ GUARDED_BY(mutex_);
  std::unordered_set<Key, KeyHash> previous_ GUARDED_BY(mutex_);
};

// A proof for a packet received on a SINGLE destination: PROOF, HEADER_1, context NONE,
// addressed to the proved packet's truncated hash, data = [packet hash ‖] signature of it.
Packet build_proof(const Identity& signer, ByteView proved_packet_hash, bool implicit = true);

// Sender-side record of a packet awaiting its proof.
class PacketReceipt {
 public:
  enum class Status { Sent, Delivered, Failed, Culled };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPerHopTimeout{6};
  static constexpr std::size_t kMaxReceipts = 1024;

  // Whether the sender keeps a receipt for this packet (DATA, not PLAIN, no link-control or
  // resource context).
  static bool wanted_for(const Packet& packet);
  // First-hop time (MTU·8/bitrate + 6 s, or 6 s when the bitrate is unknown) + 6 s per hop.
  static Clock::duration timeout_for(unsigned hops, std::optional<double> next_hop_bitrate = std::nullopt);

  // destination_identity proves delivery; sent is the send time.
  PacketReceipt(Bytes packet_hash, Identity destination_identity, Clock::duration timeout,
                Clock::time_point sent = Clock::now());

  const Bytes& packet_hash() const { return packet_hash_; }
  Bytes truncated_hash() const;
  Status status() const { return status_; }
  bool timed_out(Clock::time_point now = Clock::now()) const;

  // Checks a PROOF packet's data (explicit 96 bytes or implicit 64 bytes); on success marks the
  // receipt delivered. Returns false, changing nothing, for any mismatch or malformed proof.
  bool validate_proof(ByteView proof_data);
  void mark_failed() { status_ = Status::Failed; }
  void mark_culled() { status_ = Status::Culled; }

 private:
  Bytes packet_hash_;
  Identity identity_;
  Clock::time_point sent_;
  Clock::duration timeout_;
  Status status_ = Status::Sent;
};

}  // namespace rns
