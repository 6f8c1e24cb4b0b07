// The store of identities and ratchets heard from other destinations, with its MessagePack files.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "atomic_file.hpp"
#include "rns/crypto.hpp"
#include "rns/identity.hpp"

#include <sstream>
#include <string>

namespace rns {
namespace {

double unix_seconds(IdentityStore::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

bool is_bin(const msgpack::object& o, std::size_t size) { return o.type == msgpack::type::BIN && o.via.bin.size == size; }

Bytes bin(const msgpack::object& o) { return Bytes(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size); }

std::optional<double> number(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return o.via.f64;
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o.via.i64);
    default: return std::nullopt;
  }
}

std::optional<msgpack::object_handle> unpack(const Bytes& data) {
  try {
    return msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::size_t kDestinationHashLength = 16;

}  // namespace

IdentityStore::IdentityStore(std::filesystem::path storage_dir) : dir_(std::move(storage_dir)) {}

bool IdentityStore::remember(ByteView destination_hash, ByteView public_key, std::optional<Bytes> app_data,
                             ByteView packet_hash, Clock::time_point heard) {
  if (destination_hash.size() != kDestinationHashLength || public_key.size() != Identity::kKeySize) return false;
  std::lock_guard lock(mutex_);
  Bytes key(destination_hash.begin(), destination_hash.end());
  auto it = entries_.find(key);
  if (it != entries_.end() && !std::equal(it->second.public_key.begin(), it->second.public_key.end(),
                                          public_key.begin(), public_key.end()))
    return false;
  Entry& e = entries_[key];
  e.heard = unix_seconds(heard);
  e.packet_hash.assign(packet_hash.begin(), packet_hash.end());
  e.public_key.assign(public_key.begin(), public_key.end());
  e.app_data = std::move(app_data);
  return true;
}

std::optional<Identity> IdentityStore::recall(ByteView destination_hash) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == entries_.end()) return std::nullopt;
  return Identity::from_public_key(it->second.public_key);
}

std::optional<Bytes> IdentityStore::recall_app_data(ByteView destination_hash) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == entries_.end()) return std::nullopt;
  return it->second.app_data;
}

bool IdentityStore::knows(ByteView destination_hash) const {
  std::lock_guard lock(mutex_);
  return entries_.count(Bytes(destination_hash.begin(), destination_hash.end())) > 0;
}

void IdentityStore::forget(ByteView destination_hash) {
  std::lock_guard lock(mutex_);
  entries_.erase(Bytes(destination_hash.begin(), destination_hash.end()));
  ratchets_.erase(Bytes(destination_hash.begin(), destination_hash.end()));
}

std::size_t IdentityStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void IdentityStore::remember_ratchet(ByteView destination_hash, ByteView ratchet_public, Clock::time_point received) {
  if (destination_hash.size() != kDestinationHashLength || ratchet_public.size() != crypto::kKeyLength) return;
  std::lock_guard lock(mutex_);
  ratchets_[Bytes(destination_hash.begin(), destination_hash.end())] =
      Ratchet{Bytes(ratchet_public.begin(), ratchet_public.end()), unix_seconds(received)};
}

std::optional<Bytes> IdentityStore::current_ratchet(ByteView destination_hash, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = ratchets_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == ratchets_.end()) return std::nullopt;
  if (unix_seconds(now) - it->second.received > static_cast<double>(kRatchetExpiry.count())) {
    ratchets_.erase(it);
    return std::nullopt;
  }
  return it->second.key;
}

void IdentityStore::load() {
  if (dir_.empty()) return;
  std::lock_guard lock(mutex_);
  if (auto data = detail::read_file(dir_ / "known_destinations")) {
    auto handle = unpack(*data);
    if (handle && handle->get().type == msgpack::type::MAP) {
      const auto& map = handle->get().via.map;
      for (std::uint32_t i = 0; i < map.size; ++i) {
        const auto& k = map.ptr[i].key;
        const auto& v = map.ptr[i].val;
        if (!is_bin(k, kDestinationHashLength) || v.type != msgpack::type::ARRAY || v.via.array.size < 4) continue;
        const auto* f = v.via.array.ptr;
        auto heard = number(f[0]);
        if (!heard || f[1].type != msgpack::type::BIN || !is_bin(f[2], Identity::kKeySize)) continue;
        Entry e;
        e.heard = *heard;
        e.packet_hash = bin(f[1]);
        e.public_key = bin(f[2]);
        if (f[3].type == msgpack::type::BIN) e.app_data = bin(f[3]);
        if (v.via.array.size >= 5)
          if (auto used = number(f[4])) e.last_used = *used;
        entries_.emplace(bin(k), std::move(e));
      }
    }
  }
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir_ / "ratchets", ec)) {
    Bytes destination;
    try {
      destination = from_hex(file.path().filename().string());
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (destination.size() != kDestinationHashLength) continue;
    auto data = detail::read_file(file.path());
    if (!data) continue;
    auto handle = unpack(*data);
    if (!handle || handle->get().type != msgpack::type::MAP) continue;
    std::optional<Bytes> key;
    std::optional<double> received;
    const auto& map = handle->get().via.map;
    for (std::uint32_t i = 0; i < map.size; ++i) {
      const auto& k = map.ptr[i].key;
      if (k.type != msgpack::type::STR) continue;
      const std::string name(k.via.str.ptr, k.via.str.size);
      if (name == "ratchet" && is_bin(map.ptr[i].val, crypto::kKeyLength)) key = bin(map.ptr[i].val);
      if (name == "received") received = number(map.ptr[i].val);
    }
    if (key && received) ratchets_.emplace(destination, Ratchet{*key, *received});
  }
}

void IdentityStore::save() const {
  if (dir_.empty()) return;
  std::lock_guard lock(mutex_);
  try {
    std::filesystem::create_directories(dir_ / "ratchets");
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(buffer);
    auto pack_bin = [&](const Bytes& b) {
      pk.pack_bin(static_cast<std::uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
    };
    pk.pack_map(static_cast<std::uint32_t>(entries_.size()));
    for (const auto& [destination, e] : entries_) {
      pack_bin(destination);
      pk.pack_array(5);
      pk.pack_double(e.heard);
      pack_bin(e.packet_hash);
      pack_bin(e.public_key);
      if (e.app_data) pack_bin(*e.app_data);
      else pk.pack_nil();
      pk.pack_double(e.last_used);
    }
    detail::write_file_atomically(dir_ / "known_destinations",
                                  ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
    for (const auto& [destination, r] : ratchets_) {
      msgpack::sbuffer rb;
      msgpack::packer<msgpack::sbuffer> rp(rb);
      rp.pack_map(2);
      rp.pack(std::string("ratchet"));
      rp.pack_bin(static_cast<std::uint32_t>(r.key.size()));
      rp.pack_bin_body(reinterpret_cast<const char*>(r.key.data()), static_cast<std::uint32_t>(r.key.size()));
      rp.pack(std::string("received"));
      rp.pack_double(r.received);
      detail::write_file_atomically(dir_ / "ratchets" / to_hex(destination),
                                    ByteView(reinterpret_cast<const std::uint8_t*>(rb.data()), rb.size()));
    }
  } catch (const std::exception& e) {
    throw IdentityError(std::string("cannot save known destinations: ") + e.what());
  }
}

}  // namespace rns
