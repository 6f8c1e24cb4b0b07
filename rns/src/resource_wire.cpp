#include "resource_wire.hpp"

#include "rns/resource.hpp"

#include <set>
#include <string>

namespace rns::resource_wire {

void Writer::be(std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Writer::uint(std::uint64_t value) {
  if (value < 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    out_.push_back(0xCC), be(value, 1);
  } else if (value <= 0xFFFF) {
    out_.push_back(0xCD), be(value, 2);
  } else if (value <= 0xFFFFFFFFu) {
    out_.push_back(0xCE), be(value, 4);
  } else {
    out_.push_back(0xCF), be(value, 8);
  }
}

void Writer::bin(ByteView bytes) {
  if (bytes.size() <= 0xFF) {
    out_.push_back(0xC4), be(bytes.size(), 1);
  } else if (bytes.size() <= 0xFFFF) {
    out_.push_back(0xC5), be(bytes.size(), 2);
  } else {
    out_.push_back(0xC6), be(bytes.size(), 4);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::str(std::string_view text) {
  if (text.size() <= 31) {
    out_.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
  } else if (text.size() <= 0xFF) {
    out_.push_back(0xD9), be(text.size(), 1);
  } else if (text.size() <= 0xFFFF) {
    out_.push_back(0xDA), be(text.size(), 2);
  } else {
    out_.push_back(0xDB), be(text.size(), 4);
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::nil() { out_.push_back(0xC0); }

void Writer::map_header(std::uint32_t entries) {
  if (entries <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x80 | entries));
  } else if (entries <= 0xFFFF) {
    out_.push_back(0xDE), be(entries, 2);
  } else {
    out_.push_back(0xDF), be(entries, 4);
  }
}

void Writer::array_header(std::uint32_t entries) {
  if (entries <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x90 | entries));
  } else if (entries <= 0xFFFF) {
    out_.push_back(0xDC), be(entries, 2);
  } else {
    out_.push_back(0xDD), be(entries, 4);
  }
}

std::optional<std::uint8_t> Reader::peek() const {
  if (pos_ >= data_.size()) return std::nullopt;
  return data_[pos_];
}

std::optional<std::uint64_t> Reader::be(int bytes) {
  if (data_.size() - pos_ < static_cast<std::size_t>(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | data_[pos_++];
  return value;
}

std::optional<std::uint64_t> Reader::uint() {
  auto tag = peek();
  if (!tag) return std::nullopt;
  if (*tag < 0x80) return data_[pos_++];
  int width = 0;
  bool is_signed = false;
  switch (*tag) {
    case 0xCC: width = 1; break;
    case 0xCD: width = 2; break;
    case 0xCE: width = 4; break;
    case 0xCF: width = 8; break;
    case 0xD0: width = 1, is_signed = true; break;
    case 0xD1: width = 2, is_signed = true; break;
    case 0xD2: width = 4, is_signed = true; break;
    case 0xD3: width = 8, is_signed = true; break;
    default: return std::nullopt;
  }
  std::size_t start = pos_++;
  auto value = be(width);
  if (!value) {
    pos_ = start;
    return std::nullopt;
  }
  // Signed forms are accepted only for values that are not negative.
  if (is_signed && (*value >> (8 * width - 1)) != 0) {
    pos_ = start;
    return std::nullopt;
  }
  return value;
}

std::optional<Bytes> Reader::bin() {
  auto tag = peek();
  if (!tag) return std::nullopt;
  std::size_t start = pos_;
  std::optional<std::uint64_t> length;
  if (*tag >= 0xA0 && *tag <= 0xBF) {
    ++pos_;
    length = *tag & 0x1F;
  } else {
    int width = 0;
    switch (*tag) {
      case 0xC4: case 0xD9: width = 1; break;
      case 0xC5: case 0xDA: width = 2; break;
      case 0xC6: case 0xDB: width = 4; break;
      default: return std::nullopt;
    }
    ++pos_;
    length = be(width);
  }
  if (!length || data_.size() - pos_ < *length) {
    pos_ = start;
    return std::nullopt;
  }
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + *length));
  pos_ += *length;
  return out;
}

std::optional<std::string_view> Reader::str() {
  auto tag = peek();
  if (!tag) return std::nullopt;
  std::size_t start = pos_;
  std::optional<std::uint64_t> length;
  if (*tag >= 0xA0 && *tag <= 0xBF) {
    ++pos_;
    length = *tag & 0x1F;
  } else if (*tag == 0xD9 || *tag == 0xDA || *tag == 0xDB) {
    ++pos_;
    length = be(*tag == 0xD9 ? 1 : *tag == 0xDA ? 2 : 4);
  }
  if (!length || data_.size() - pos_ < *length) {
    pos_ = start;
    return std::nullopt;
  }
  std::string_view out(reinterpret_cast<const char*>(data_.data() + pos_), *length);
  pos_ += *length;
  return out;
}

bool Reader::nil() {
  if (peek() == std::optional<std::uint8_t>(0xC0)) {
    ++pos_;
    return true;
  }
  return false;
}

// A map or array header: a fix form (high nibble `fix`, count in the low nibble) or the 16- and
// 32-bit forms (`tag16`, `tag16 + 1`). On a short read nothing is consumed.
std::optional<std::uint32_t> Reader::container_header(std::uint8_t fix, std::uint8_t tag16) {
  auto tag = peek();
  if (!tag) return std::nullopt;
  if ((*tag & 0xF0) == fix) return data_[pos_++] & 0x0F;
  if (*tag != tag16 && *tag != tag16 + 1) return std::nullopt;
  std::size_t start = pos_++;
  auto n = be(*tag == tag16 ? 2 : 4);
  if (!n) pos_ = start;
  return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

std::optional<std::uint32_t> Reader::map_header() { return container_header(0x80, 0xDE); }

std::optional<std::uint32_t> Reader::array_header() { return container_header(0x90, 0xDC); }

Bytes PartRequest::pack() const {
  Bytes out;
  out.push_back(hashmap_exhausted ? 0xFF : 0x00);
  if (hashmap_exhausted) out.insert(out.end(), last_map_hash.begin(), last_map_hash.end());
  out.insert(out.end(), resource_hash.begin(), resource_hash.end());
  out.insert(out.end(), map_hashes.begin(), map_hashes.end());
  return out;
}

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
  if ((rest.size() - 32) % resource::kMapHashLength != 0) return std::nullopt;
  request.resource_hash.assign(rest.begin(), rest.begin() + 32);
  request.map_hashes.assign(rest.begin() + 32, rest.end());
  return request;
}

Bytes HashmapUpdate::pack() const {
  Writer w;
  w.array_header(2);
  w.uint(segment);
  w.bin(map_hashes);
  return concat(resource_hash, w.take());
}

std::optional<HashmapUpdate> HashmapUpdate::parse(ByteView plaintext) {
  if (plaintext.size() < 32) return std::nullopt;
  HashmapUpdate update;
  update.resource_hash.assign(plaintext.begin(), plaintext.begin() + 32);
  Reader r(plaintext.subspan(32));
  if (r.array_header() != std::optional<std::uint32_t>(2)) return std::nullopt;
  auto segment = r.uint();
  auto hashes = r.bin();
  if (!segment || !hashes || !r.at_end() || hashes->size() % resource::kMapHashLength != 0) return std::nullopt;
  update.segment = *segment;
  update.map_hashes = std::move(*hashes);
  return update;
}

}  // namespace rns::resource_wire

namespace rns {

Bytes ResourceAdvertisement::pack() const {
  resource_wire::Writer w;
  w.map_header(11);
  w.str("t"), w.uint(transfer_size);
  w.str("d"), w.uint(data_size);
  w.str("n"), w.uint(parts);
  w.str("h"), w.bin(hash);
  w.str("r"), w.bin(random_hash);
  w.str("o"), w.bin(original_hash);
  w.str("i"), w.uint(segment_index);
  w.str("l"), w.uint(total_segments);
  w.str("q");
  if (request_id) {
    w.bin(*request_id);
  } else {
    w.nil();
  }
  w.str("f"), w.uint(flags);
  w.str("m"), w.bin(hashmap);
  return w.take();
}

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(ByteView plaintext) {
  resource_wire::Reader r(plaintext);
  auto entries = r.map_header();
  if (!entries || *entries != 11) return std::nullopt;
  ResourceAdvertisement ad;
  std::set<std::string> seen;
  for (std::uint32_t i = 0; i < *entries; ++i) {
    auto key = r.str();
    if (!key || key->size() != 1 || !seen.insert(std::string(*key)).second) return std::nullopt;
    bool ok = true;
    auto read_uint = [&](std::uint64_t& out) {
      auto v = r.uint();
      ok = v.has_value();
      if (ok) out = *v;
    };
    auto read_bin = [&](Bytes& out, std::size_t exact) {
      auto v = r.bin();
      ok = v && (exact == 0 || v->size() == exact);
      if (ok) out = std::move(*v);
    };
    switch ((*key)[0]) {
      case 't': read_uint(ad.transfer_size); break;
      case 'd': read_uint(ad.data_size); break;
      case 'n': read_uint(ad.parts); break;
      case 'h': read_bin(ad.hash, 32); break;
      case 'r': read_bin(ad.random_hash, resource::kRandomHashLength); break;
      case 'o': read_bin(ad.original_hash, 32); break;
      case 'i': read_uint(ad.segment_index); break;
      case 'l': read_uint(ad.total_segments); break;
      case 'q':
        if (!r.nil()) {
          Bytes id;
          read_bin(id, 0);
          if (ok) ad.request_id = std::move(id);
        }
        break;
      case 'f': {
        std::uint64_t f = 0;
        read_uint(f);
        ok = ok && f <= 0xFF;
        ad.flags = static_cast<std::uint8_t>(f);
        break;
      }
      case 'm': read_bin(ad.hashmap, 0); break;
      default: ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (!r.at_end()) return std::nullopt;
  return ad;
}

}  // namespace rns
