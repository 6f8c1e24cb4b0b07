/*
 * Turns part requests, hashmap updates and resource advertisements into plaintext bytes and back.
 * A part request is a plain byte layout, a hashmap update a 32-byte hash followed by a MessagePack
 * list, an advertisement one MessagePack map with eleven one-letter keys. The parsers take input
 * from a peer, so a wrong length, type or key yields nullopt and no partly filled object leaves
 * them. The pack methods check nothing: callers must supply fields of the right length.
 */
#include "resource_wire.hpp"

#include "rns/resource.hpp"

#include <string>

namespace rns::resource_wire {

std::optional<Bytes> field_bytes(const Value& field) {
  if (const Bytes* b = field.as_bytes()) return *b;
  if (const std::string* t = field.as_text()) return Bytes(t->begin(), t->end());
  return std::nullopt;
}

Bytes PartRequest::pack() const {
  Bytes out;
  out.push_back(hashmap_exhausted ? 0xFF : 0x00);
  if (hashmap_exhausted) out.insert(out.end(), last_map_hash.begin(), last_map_hash.end());
  out.insert(out.end(), resource_hash.begin(), resource_hash.end());
  out.insert(out.end(), map_hashes.begin(), map_hashes.end());
  return out;
}

// The flag byte decides where the rest begins: 0x00 puts the resource hash at offset 1, 0xFF at
// offset 5 behind the last map hash. With two map hashes that makes 1 + 32 + 8 = 41 bytes, or 45
// when exhausted. Other flag values are refused.
std::optional<PartRequest> PartRequest::parse(ByteView plaintext) {
  if (plaintext.empty()) return std::nullopt;
  PartRequest request;
  std::size_t pos = 1;
  if (plaintext[0] == 0xFF) {
    request.hashmap_exhausted = true;
    if (plaintext.size() < 1 + resource::kMapHashLength) return std::nullopt;
    request.last_map_hash.assign(plaintext.begin() + 1, plaintext.begin() + 5);
    pos = 5;
  } else if (plaintext[0] != 0x00) {
    return std::nullopt;
  }
  if (plaintext.size() < pos + 32) return std::nullopt;
  auto rest = plaintext.subspan(pos);
  // The size check above keeps this subtraction from wrapping. Zero map hashes are accepted.
  if ((rest.size() - 32) % resource::kMapHashLength != 0) return std::nullopt;
  request.resource_hash.assign(rest.begin(), rest.begin() + 32);
  request.map_hashes.assign(rest.begin() + 32, rest.end());
  return request;
}

Bytes HashmapUpdate::pack() const {
  return concat(resource_hash, rns::pack(Value::list({Value(segment), Value(map_hashes)})));
}

std::optional<HashmapUpdate> HashmapUpdate::parse(ByteView plaintext) {
  if (plaintext.size() < 32) return std::nullopt;
  auto value = rns::unpack(plaintext.subspan(32));
  const Value::List* fields = value ? value->as_list() : nullptr;
  if (!fields || fields->size() != 2) return std::nullopt;
  auto segment = (*fields)[0].as_uint();
  auto hashes = field_bytes((*fields)[1]);
  if (!segment || !hashes || hashes->size() % resource::kMapHashLength != 0) return std::nullopt;
  HashmapUpdate update;
  update.resource_hash.assign(plaintext.begin(), plaintext.begin() + 32);
  update.segment = *segment;
  update.map_hashes = std::move(*hashes);
  return update;
}

}  // namespace rns::resource_wire

namespace rns {

// A missing request id is still written, as nil, because unpack insists on all eleven keys.
Bytes ResourceAdvertisement::pack() const {
  const Value::Map entries = {
      {"t", transfer_size},  {"d", data_size},      {"n", parts},          {"h", hash},
      {"r", random_hash},    {"o", original_hash},  {"i", segment_index},  {"l", total_segments},
      {"q", request_id ? Value(*request_id) : Value()},                    {"f", flags},
      {"m", hashmap}};
  return rns::pack(Value(entries));
}

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(ByteView plaintext) {
  // The decoder has already refused duplicate keys.
  auto value = rns::unpack(plaintext);
  const Value::Map* entries = value ? value->as_map() : nullptr;
  // Eleven entries, no duplicates and no unknown names (the default case) together prove that each
  // key is present, so no field is left at its default unnoticed.
  if (!entries || entries->size() != 11) return std::nullopt;
  ResourceAdvertisement ad;
  for (const auto& entry : *entries) {
    const Value& field = entry.second;  // a named reference: lambdas below capture it
    const std::string* name = entry.first.as_text();
    if (!name || name->size() != 1) return std::nullopt;
    bool ok = true;
    auto read_uint = [&](std::uint64_t& out) {
      auto v = field.as_uint();
      ok = v.has_value();
      if (ok) out = *v;
    };
    // An exact size of 0 means any length, as for the hashmap and request id.
    auto read_bin = [&](Bytes& out, std::size_t exact) {
      auto v = resource_wire::field_bytes(field);
      ok = v && (exact == 0 || v->size() == exact);
      if (ok) out = std::move(*v);
    };
    switch ((*name)[0]) {
      case 't': read_uint(ad.transfer_size); break;
      case 'd': read_uint(ad.data_size); break;
      case 'n': read_uint(ad.parts); break;
      case 'h': read_bin(ad.hash, 32); break;
      case 'r': read_bin(ad.random_hash, resource::kRandomHashLength); break;
      case 'o': read_bin(ad.original_hash, 32); break;
      case 'i': read_uint(ad.segment_index); break;
      case 'l': read_uint(ad.total_segments); break;
      case 'q':
        if (!field.is_nil()) {
          Bytes id;
          read_bin(id, 0);
          if (ok) ad.request_id = std::move(id);
        }
        break;
      case 'f': {
        std::uint64_t f = 0;
        read_uint(f);
        // Checked before the cast, which would otherwise turn 0x101 into 0x01 without notice.
        ok = ok && f <= 0xFF;
        ad.flags = static_cast<std::uint8_t>(f);
        break;
      }
      case 'm': read_bin(ad.hashmap, 0); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return ad;
}

}  // namespace rns
