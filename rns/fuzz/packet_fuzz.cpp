// libFuzzer target: everything a node does with raw bytes from the network before trusting
// them (packet parsing and hashing, announce validation, path requests, decryption, link
// requests and proofs, MessagePack values, requests and responses, resource messages).
#include "resource_wire.hpp"
#include "rns/announce.hpp"
#include "rns/crypto.hpp"
#include "rns/identity.hpp"
#include "rns/link.hpp"
#include "rns/packet.hpp"
#include "rns/request.hpp"
#include "rns/resource.hpp"
#include "rns/transport.hpp"
#include "rns/value.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

using namespace rns;

// Where link proofs come from; nothing is ever sent back through it.
class SilentInterface final : public Interface {
 public:
  SilentInterface() : Interface(make_settings(), kMtu) { set_online(true); }
  std::string_view type() const override { return "SilentInterface"; }
  void start() override {}
  void stop() override {}
  bool send(ByteView) override { return true; }

 private:
  static InterfaceSettings make_settings() {
    InterfaceSettings s;
    s.name = "fuzz";
    return s;
  }
};

// A transport with one pending outbound link whose proof never arrives except from the input.
struct PendingLink {
  Transport transport{std::make_shared<IdentityStore>()};
  SilentInterface from;
  std::shared_ptr<Link> link;

  PendingLink() {
    const Identity responder = Identity::from_private_key(Bytes(64, 0x42));
    const Destination out(Identity::from_public_key(responder.public_key()), Direction::Out, DestinationType::Single,
                          "fuzz", {"link"});
    LinkOptions options;
    options.establishment_timeout = std::chrono::hours(24 * 365);
    link = Link::open(transport, out, {}, options);
  }

  void offer_proof(ByteView data) {
    Packet proof;
    proof.destination_type = DestinationType::Link;
    proof.packet_type = PacketType::Proof;
    proof.destination_hash = link->link_id();
    proof.context = context::LRPROOF;
    proof.data.assign(data.begin(), data.end());
    transport.receive(proof.pack(), from);
    // Nobody can forge the responder's signature: the link stays pending.
    if (link->status() != LinkStatus::Pending) std::abort();
  }
};

void link_request(const Packet& packet) {
  if (packet.packet_type != PacketType::LinkRequest) return;
  const ByteView data(packet.data);
  if (data.size() != kLinkRequestSize && data.size() != kLinkRequestSize + kSignallingSize) return;
  if (data.size() > kLinkRequestSize) (void)parse_signalling(data.subspan(kLinkRequestSize));
  if (link_id_of(packet).size() != 16) std::abort();
}

void values(ByteView raw) {
  for (const UnpackLimits limits : {UnpackLimits{}, UnpackLimits{4, 64}}) {
    if (auto value = unpack(raw, limits)) {
      // Packing is canonical: what it produces decodes and packs to the same bytes again.
      const Bytes packed = pack(*value);
      auto again = unpack(packed, limits);
      if (!again || pack(*again) != packed) std::abort();
    }
  }
  (void)unpack_request(raw);
  (void)unpack_response(raw);
}

void resource_messages(ByteView raw) {
  if (auto adv = ResourceAdvertisement::unpack(raw)) {
    if (!ResourceAdvertisement::unpack(adv->pack())) std::abort();
  }
  if (auto req = resource_wire::PartRequest::parse(raw)) {
    if (!resource_wire::PartRequest::parse(req->pack())) std::abort();
  }
  if (auto hmu = resource_wire::HashmapUpdate::parse(raw)) {
    if (!resource_wire::HashmapUpdate::parse(hmu->pack())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Identity receiver = Identity::from_private_key(Bytes(64, 0x42));
  static const crypto::Token token(Bytes(64, 0x24));
  static PendingLink pending;
  const ByteView raw(data, size);

  if (auto packet = Packet::parse(raw, 8192)) {
    // A parsed packet packs back to exactly the bytes it came from.
    if (packet->pack(8192) != Bytes(raw.begin(), raw.end())) std::abort();
    (void)packet->hash();
    (void)validate_announce(*packet);
    (void)parse_path_request(packet->data);
    (void)receiver.decrypt(packet->data);
    link_request(*packet);
    if (packet->data.size() <= kLinkProofSize + kSignallingSize) pending.offer_proof(packet->data);
  }
  if (size <= kLinkProofSize + kSignallingSize) pending.offer_proof(raw);
  (void)AnnounceData::parse(raw, false);
  (void)AnnounceData::parse(raw, true);
  (void)token.decrypt(raw);
  values(raw);
  resource_messages(raw);
  return 0;
}
