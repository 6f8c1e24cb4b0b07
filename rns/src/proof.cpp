// Single-packet proofs and the receipts that wait for them.
#include "rns/crypto.hpp"
#include "rns/packet.hpp"

namespace rns {
namespace {
constexpr std::size_t kExplicitProofLength = crypto::kFullHashLength + crypto::kSignatureLength;
}  // namespace

// The proof is addressed to the start of the proved packet's hash, the value
// PacketReceipt::truncated_hash returns for matching. Both forms sign the full hash; the implicit
// one omits it, so the receiver must already know it.
Packet build_proof(const Identity& signer, ByteView proved_packet_hash, bool implicit) {
  if (proved_packet_hash.size() != crypto::kFullHashLength) throw PacketError("a packet hash is 32 bytes");
  Packet p;
  p.packet_type = PacketType::Proof;
  p.destination_type = DestinationType::Single;
  p.destination_hash.assign(proved_packet_hash.begin(), proved_packet_hash.begin() + crypto::kTruncatedHashLength);
  const Bytes signature = signer.sign(proved_packet_hash);
  p.data = implicit ? signature : concat(proved_packet_hash, signature);
  return p;
}

bool PacketReceipt::wanted_for(const Packet& packet) {
  if (packet.packet_type != PacketType::Data || packet.destination_type == DestinationType::Plain) return false;
  if (packet.context >= context::KEEPALIVE) return false;
  // This and the check above rely on the numeric order of the context constants: a new context
  // inside either range gets no receipt.
  if (packet.context >= context::RESOURCE && packet.context <= context::RESOURCE_RCL) return false;
  return true;
}

// Allows one per-hop timeout for each hop plus one more, and the time to send a full MTU at the
// given bitrate. For 2 hops that is three per-hop timeouts plus the sending time. A missing or
// zero bitrate adds nothing and avoids a division by zero.
PacketReceipt::Clock::duration PacketReceipt::timeout_for(unsigned hops, std::optional<double> next_hop_bitrate) {
  using std::chrono::duration;
  duration<double> first_hop = kPerHopTimeout;
  if (next_hop_bitrate && *next_hop_bitrate > 0) first_hop += duration<double>(kMtu * 8 / *next_hop_bitrate);
  return std::chrono::duration_cast<Clock::duration>(first_hop + duration<double>(kPerHopTimeout) * hops);
}

PacketReceipt::PacketReceipt(Bytes packet_hash, Identity destination_identity, Clock::duration timeout,
                             Clock::time_point sent)
    : packet_hash_(std::move(packet_hash)), identity_(std::move(destination_identity)), sent_(sent), timeout_(timeout) {}

Bytes PacketReceipt::truncated_hash() const {
  return Bytes(packet_hash_.begin(), packet_hash_.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(packet_hash_.size(), crypto::kTruncatedHashLength)));
}

bool PacketReceipt::timed_out(Clock::time_point now) const { return status_ == Status::Sent && now - sent_ > timeout_; }

// The length alone selects the explicit or implicit form. A failed check leaves the status
// unchanged, so a later valid proof can still complete the receipt.
bool PacketReceipt::validate_proof(ByteView proof_data) {
  ByteView signature;
  if (proof_data.size() == kExplicitProofLength) {
    if (!crypto::constant_time_equal(proof_data.first(crypto::kFullHashLength), packet_hash_)) return false;
    signature = proof_data.subspan(crypto::kFullHashLength);
  } else if (proof_data.size() == crypto::kSignatureLength) {
    signature = proof_data;
  } else {
    return false;
  }
  // Verifies against the stored hash, which ties even an implicit proof to this packet.
  if (!identity_.verify(signature, packet_hash_)) return false;
  status_ = Status::Delivered;
  return true;
}

}  // namespace rns
