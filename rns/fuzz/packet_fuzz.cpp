// libFuzzer target: everything a node does with raw bytes from the network before trusting
// them (packet parsing and hashing, announce validation, path requests, decryption).
#include "rns/announce.hpp"
#include "rns/crypto.hpp"
#include "rns/packet.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rns;
  static const Identity receiver = Identity::from_private_key(Bytes(64, 0x42));
  static const crypto::Token token(Bytes(64, 0x24));
  const ByteView raw(data, size);

  if (auto packet = Packet::parse(raw, 8192)) {
    // A parsed packet packs back to exactly the bytes it came from.
    if (packet->pack(8192) != Bytes(raw.begin(), raw.end())) std::abort();
    (void)packet->hash();
    (void)validate_announce(*packet);
    (void)parse_path_request(packet->data);
    (void)receiver.decrypt(packet->data);
  }
  (void)AnnounceData::parse(raw, false);
  (void)AnnounceData::parse(raw, true);
  (void)token.decrypt(raw);
  return 0;
}
