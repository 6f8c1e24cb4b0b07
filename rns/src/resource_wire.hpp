// Wire forms of resource messages other than the advertisement: part requests and hashmap
// updates, plus the small MessagePack writer and reader they and the advertisement use.
#pragma once

#include "rns/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace rns::resource_wire {

// MessagePack writer: shortest forms, bytes always as bin, text as str.
class Writer {
 public:
  void uint(std::uint64_t value);
  void bin(ByteView bytes);
  void str(std::string_view text);
  void nil();
  void map_header(std::uint32_t entries);
  void array_header(std::uint32_t entries);
  Bytes take() { return std::move(out_); }

 private:
  void be(std::uint64_t value, int bytes);
  Bytes out_;
};

// MessagePack reader over a bounded buffer; every read checks the remaining length.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::optional<std::uint64_t> uint();  // any non-negative integer form
  std::optional<Bytes> bin();           // bin (and, leniently, str) as raw bytes
  std::optional<std::string_view> str();
  bool nil();                           // consumes a nil if next
  std::optional<std::uint32_t> map_header();
  std::optional<std::uint32_t> array_header();
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::optional<std::uint64_t> be(int bytes);
  std::optional<std::uint8_t> peek() const;
  std::optional<std::uint32_t> container_header(std::uint8_t fix, std::uint8_t tag16);
  ByteView data_;
  std::size_t pos_ = 0;
};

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
