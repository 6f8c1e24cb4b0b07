// Path requests: DATA packets to the PLAIN destination rnstransport.path.request.
#include "rns/announce.hpp"
#include "rns/crypto.hpp"

namespace rns {

const Bytes& path_request_destination_hash() {
  static const Bytes hash = destination_hash("rnstransport", {"path", "request"});
  return hash;
}

// The payload is the wanted destination hash, then the transport id if given, then the tag. No
// length fields separate them, so parse_path_request tells them apart by total size.
Packet build_path_request(ByteView destination_hash, std::optional<ByteView> tag, std::optional<ByteView> transport_id) {
  if (destination_hash.size() != kDestinationHashLength) throw PacketError("destination hash must be 16 bytes");
  if (transport_id && transport_id->size() != kDestinationHashLength) throw PacketError("transport id must be 16 bytes");
  // An empty tag without a transport id would leave 16 bytes, which the parser drops as untagged.
  if (tag && (tag->empty() || tag->size() > kPathRequestTagLength)) throw PacketError("path request tag must be 1-16 bytes");
  Packet p;
  p.packet_type = PacketType::Data;
  p.destination_type = DestinationType::Plain;
  p.destination_hash = path_request_destination_hash();
  p.data.assign(destination_hash.begin(), destination_hash.end());
  if (transport_id) p.data.insert(p.data.end(), transport_id->begin(), transport_id->end());
  const Bytes fresh = tag ? Bytes(tag->begin(), tag->end()) : crypto::random_hash();
  p.data.insert(p.data.end(), fresh.begin(), fresh.end());
  return p;
}

std::optional<PathRequest> parse_path_request(ByteView data) {
  if (data.size() <= kDestinationHashLength) return std::nullopt;  // no tag: ignored
  PathRequest r;
  r.destination_hash.assign(data.begin(), data.begin() + kDestinationHashLength);
  ByteView rest = data.subspan(kDestinationHashLength);
  // A tag has at most 16 bytes, so up to 32 bytes means hash and tag. From 33 on, the second 16
  // bytes are the transport id, and at least one byte remains for the tag.
  if (data.size() > 2 * kDestinationHashLength) {
    r.transport_id = Bytes(rest.begin(), rest.begin() + kDestinationHashLength);
    rest = rest.subspan(kDestinationHashLength);
  }
  rest = rest.first(std::min(rest.size(), kPathRequestTagLength));
  r.tag.assign(rest.begin(), rest.end());
  return r;
}

}  // namespace rns
