/*
 * Turns a destination into a signed announce packet, and a received packet back into checked
 * fields. When sending, build_announce supplies the clock and random bytes to build_announce_with,
 * which fills an AnnounceData, signs it and packs it as the packet body. When receiving,
 * validate_announce parses and checks that body, and remember_announce stores what passed. The
 * body has no marker for a ratchet, so the packet's context flag must travel with it for the
 * fields to be cut correctly.
 */
#include "rns/announce.hpp"

#include "rns/crypto.hpp"

#include <chrono>

namespace rns {
namespace {
constexpr std::size_t kPublicKeyLength = Identity::kKeySize;
constexpr std::size_t kRandomPartLength = 5;
constexpr std::size_t kTimePartLength = 5;

// Copies the range, so the result does not depend on the packet's buffer. Bounds are not checked
// here; the caller must have compared sizes first.
Bytes slice(ByteView data, std::size_t offset, std::size_t length) {
  auto part = data.subspan(offset, length);
  return Bytes(part.begin(), part.end());
}
}  // namespace

std::optional<AnnounceData> AnnounceData::parse(ByteView data, bool has_ratchet) {
  // The fixed-length slices below rely on this one length check, which adds the ratchet's length
  // only when the flag announces one.
  const std::size_t needed = kAnnounceMinDataLength + (has_ratchet ? kRatchetLength : 0);
  if (data.size() < needed) return std::nullopt;
  AnnounceData a;
  std::size_t offset = 0;
  a.public_key = slice(data, offset, kPublicKeyLength);
  offset += kPublicKeyLength;
  a.name_hash = slice(data, offset, kNameHashLength);
  offset += kNameHashLength;
  a.random_hash = slice(data, offset, kRandomHashLength);
  offset += kRandomHashLength;
  if (has_ratchet) {
    a.ratchet = slice(data, offset, kRatchetLength);
    offset += kRatchetLength;
  }
  a.signature = slice(data, offset, crypto::kSignatureLength);
  offset += crypto::kSignatureLength;
  // With no bytes left over, app_data stays nullopt, so an announce built with empty app data
  // parses back as one without any.
  if (offset < data.size()) a.app_data = slice(data, offset, data.size() - offset);
  return a;
}

Bytes AnnounceData::pack() const {
  Bytes out = concat(public_key, name_hash, random_hash);
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  out.insert(out.end(), signature.begin(), signature.end());
  if (app_data) out.insert(out.end(), app_data->begin(), app_data->end());
  return out;
}

// Takes the destination hash as an argument because it is signed but not part of the body: the
// packet carries it separately. Signer and verifier must join the fields in this same order.
Bytes AnnounceData::signed_data(ByteView destination_hash) const {
  Bytes out = concat(destination_hash, public_key, name_hash, random_hash);
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  if (app_data) out.insert(out.end(), app_data->begin(), app_data->end());
  return out;
}

std::uint64_t AnnounceData::emission_timestamp() const { return rns::emission_timestamp(random_hash); }

std::uint64_t emission_timestamp(ByteView random_blob) {
  if (random_blob.size() < kTimePartLength) return 0;
  std::uint64_t t = 0;
  // Reads the last five bytes as a big-endian number: 00 00 00 01 02 gives 1 << 8 | 2 = 258.
  for (std::uint8_t b : random_blob.last(kTimePartLength)) t = t << 8 | b;
  return t;
}

Packet build_announce(const Destination& destination, std::optional<ByteView> app_data, bool path_response,
                      std::optional<ByteView> ratchet_public) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const Bytes random = crypto::random_hash();
  return build_announce_with(destination, app_data, path_response, ratchet_public,
                             ByteView(random).first(kRandomPartLength), static_cast<std::uint64_t>(now.count()));
}

Packet build_announce_with(const Destination& destination, std::optional<ByteView> app_data, bool path_response,
                           std::optional<ByteView> ratchet_public, ByteView random5, std::uint64_t emission_time) {
  if (destination.type() != DestinationType::Single || destination.direction() != Direction::In)
    throw DestinationError("only SINGLE IN destinations can be announced");
  // The parser cuts fields at fixed offsets, so a part of another length would shift everything
  // after it.
  if (random5.size() != kRandomPartLength) throw DestinationError("announce random part must be 5 bytes");
  if (ratchet_public && ratchet_public->size() != kRatchetLength) throw DestinationError("a ratchet key is 32 bytes");
  AnnounceData a;
  a.public_key = destination.identity()->public_key();
  a.name_hash = destination.name_hash();
  a.random_hash.assign(random5.begin(), random5.end());
  // Appends the low 40 bits of the time, highest byte first, as emission_timestamp reads them: 258
  // becomes 00 00 00 01 02.
  for (std::size_t i = kTimePartLength; i-- > 0;) a.random_hash.push_back(static_cast<std::uint8_t>(emission_time >> (8 * i)));
  if (ratchet_public) a.ratchet = Bytes(ratchet_public->begin(), ratchet_public->end());
  if (app_data) a.app_data = Bytes(app_data->begin(), app_data->end());
  // Signing comes after every other field is set, since signed_data leaves out an absent ratchet
  // or app_data and the signature would not cover one added later.
  a.signature = destination.identity()->sign(a.signed_data(destination.hash()));

  Packet p;
  p.packet_type = PacketType::Announce;
  p.destination_type = DestinationType::Single;
  p.context_flag = a.ratchet.has_value();
  p.destination_hash = destination.hash();
  p.context = path_response ? context::PATH_RESPONSE : context::NONE;
  p.data = a.pack();
  return p;
}

std::optional<ValidatedAnnounce> validate_announce(const Packet& packet, const IdentityStore* known) {
  if (packet.packet_type != PacketType::Announce || packet.destination_type != DestinationType::Single) return std::nullopt;
  if (packet.destination_hash.size() != kDestinationHashLength) return std::nullopt;
  auto fields = AnnounceData::parse(packet.data, packet.context_flag);
  if (!fields) return std::nullopt;
  auto identity = Identity::from_public_key(fields->public_key);
  if (!identity) return std::nullopt;
  // The key comes from the announce itself, so this only proves that its holder signed these
  // fields for this destination hash. The address check below ties the key to the destination.
  if (!identity->verify(fields->signature, fields->signed_data(packet.destination_hash))) return std::nullopt;
  const Bytes expected = destination_hash(fields->name_hash, ByteView(identity->hash()));
  if (expected != packet.destination_hash) return std::nullopt;
  // A destination already known under another public key is refused, even with a valid signature.
  // Without a store, or for a destination it cannot recall, this check is skipped.
  if (known) {
    auto remembered = known->recall(packet.destination_hash);
    if (remembered && remembered->public_key() != fields->public_key) return std::nullopt;
  }
  return ValidatedAnnounce{packet.destination_hash, std::move(*identity), std::move(*fields), packet.hash(),
                           packet.context == context::PATH_RESPONSE};
}

bool remember_announce(IdentityStore& store, const ValidatedAnnounce& announce, IdentityStore::Clock::time_point now) {
  if (!store.remember(announce.destination_hash, announce.fields.public_key, announce.fields.app_data,
                      announce.packet_hash, now))
    return false;
  // Reached only once the store has accepted the announce, so a refused one leaves no ratchet
  // behind.
  if (announce.fields.ratchet) store.remember_ratchet(announce.destination_hash, *announce.fields.ratchet, now);
  return true;
}

}  // namespace rns
