// The store of identities and ratchets heard from other destinations, with its MessagePack files.
#include "atomic_file.hpp"
#include "rns/crypto.hpp"
#include "rns/identity.hpp"
#include "rns/value.hpp"

#include <algorithm>
#include <string>

namespace rns {
namespace {

// Keeps the fraction of a second, which stored_time later preserves as float64.
double unix_seconds(IdentityStore::Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The pointer refers into v and is valid only while v lives. Null means another type or, when a
// size is given, another length.
const Bytes* bin(const Value& v, std::optional<std::size_t> size = std::nullopt) {
  const Bytes* b = v.as_bytes();
  return b && (!size || b->size() == *size) ? b : nullptr;
}

// Times as the store has always written them: a whole number of seconds as an integer, anything
// else as float64.
Value stored_time(double t) {
  // The range tests must come before the casts, since converting an out-of-range double to an
  // integer is undefined. 18446744073709551616.0 is 2^64, the first value too large. So 5.0 is
  // stored as the integer 5, while 5.25 fails the round trip and stays a float.
  if (t >= 0 && t < 18446744073709551616.0 && t == static_cast<double>(static_cast<std::uint64_t>(t)))
    return Value(static_cast<std::uint64_t>(t));
  // Negative whole numbers down to -2^63 go through the signed type. NaN fails both range tests
  // and ends as a float.
  if (t < 0 && t >= -9223372036854775808.0 && t == static_cast<double>(static_cast<std::int64_t>(t)))
    return Value(static_cast<long long>(t));
  return Value(t);
}

// Our own files: a store may hold as many items as the file has bytes (each needs at least one).
std::optional<Value> unpack_file(const Bytes& data) {
  return unpack(data, UnpackLimits{.max_items = data.size()});
}

constexpr std::size_t kDestinationHashLength = 16;

}  // namespace

IdentityStore::IdentityStore(std::filesystem::path storage_dir, std::size_t capacity)
    : dir_(std::move(storage_dir)), capacity_(capacity) {}

// Moves an entry to the newest end of the use order. The caller must hold mutex_. A nonzero use
// number is the entry's key in uses_, so the old record is removed before a new number is taken;
// otherwise the destination would stand in the order twice.
void IdentityStore::touch(const Bytes& destination, Entry& entry) const {
  if (entry.use) uses_.erase(entry.use);
  entry.use = next_use_++;
  uses_.emplace(entry.use, destination);
}

// The first public key heard for a destination stays bound to it: a different key returns false
// and leaves the entry and its place in the use order as they were. The same key refreshes the
// entry.
bool IdentityStore::remember(ByteView destination_hash, ByteView public_key, std::optional<Bytes> app_data,
                             ByteView packet_hash, Clock::time_point heard) {
  if (destination_hash.size() != kDestinationHashLength || public_key.size() != Identity::kKeySize) return false;
  MutexLock lock(mutex_);
  Bytes key(destination_hash.begin(), destination_hash.end());
  auto it = entries_.find(key);
  if (it != entries_.end() && !std::equal(it->second.public_key.begin(), it->second.public_key.end(),
                                          public_key.begin(), public_key.end()))
    return false;
  Entry& e = entries_[key];
  touch(key, e);
  e.heard = unix_seconds(heard);
  e.packet_hash.assign(packet_hash.begin(), packet_hash.end());
  e.public_key.assign(public_key.begin(), public_key.end());
  // The new value replaces the old one even when it is nullopt, so an announcement without app
  // data clears what was stored.
  e.app_data = std::move(app_data);
  return true;
}

// A successful recall counts as a use and protects the entry from early trimming.
// recall_app_data() and knows() leave the order alone.
std::optional<Identity> IdentityStore::recall(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == entries_.end()) return std::nullopt;
  touch(it->first, it->second);
  return Identity::from_public_key(it->second.public_key);
}

// nullopt covers two cases: the destination is unknown, or it is known but sent no app data. Use
// knows() to tell them apart.
std::optional<Bytes> IdentityStore::recall_app_data(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == entries_.end()) return std::nullopt;
  return it->second.app_data;
}

bool IdentityStore::knows(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  return entries_.count(Bytes(destination_hash.begin(), destination_hash.end())) > 0;
}

// Removes the entry, its place in the use order and its ratchet together. A pin is kept and
// applies again if the destination is heard later.
void IdentityStore::forget(ByteView destination_hash) {
  MutexLock lock(mutex_);
  const Bytes key(destination_hash.begin(), destination_hash.end());
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The use number lives in the entry, so this must run before the entry is erased.
    uses_.erase(it->second.use);
    entries_.erase(it);
  }
  ratchets_.erase(key);
}

// The destination need not be known yet; the pin is a separate set that trim() consults.
void IdentityStore::pin(ByteView destination_hash) {
  MutexLock lock(mutex_);
  pinned_.emplace(destination_hash.begin(), destination_hash.end());
}

void IdentityStore::unpin(ByteView destination_hash) {
  MutexLock lock(mutex_);
  pinned_.erase(Bytes(destination_hash.begin(), destination_hash.end()));
}

bool IdentityStore::pinned(ByteView destination_hash) const {
  MutexLock lock(mutex_);
  return pinned_.contains(Bytes(destination_hash.begin(), destination_hash.end()));
}

// Forgets the least recently used entries until the store fits its capacity, and returns how many
// went. Candidates are copied under the lock, in_use is asked without it so that the callback may
// use the store, and the lock is then taken again to erase. Pinned and in-use entries can leave
// the store above capacity.
std::size_t IdentityStore::trim(const std::function<bool(ByteView)>& in_use) {
  std::size_t forgotten = 0;
  std::uint64_t scanned = 0;  // the use order is walked once, oldest first
  for (;;) {
    std::vector<std::pair<std::uint64_t, Bytes>> candidates;
    {
      MutexLock lock(mutex_);
      if (entries_.size() <= capacity_) return forgotten;
      // A few more than needed, since some may turn out to be in use.
      const std::size_t wanted = entries_.size() - capacity_ + 16;
      // With 103 entries and a capacity of 100, up to 19 candidates are taken: the 3 in excess
      // plus 16 spare.
      for (auto it = uses_.upper_bound(scanned); it != uses_.end() && candidates.size() < wanted; ++it) {
        // Advances past pinned entries too, so a later round never looks at the same use number
        // again and the outer loop comes to an end.
        scanned = it->first;
        if (!pinned_.contains(it->second)) candidates.push_back(*it);
      }
      if (candidates.empty()) return forgotten;
    }
    std::vector<bool> keep(candidates.size(), false);
    if (in_use)
      for (std::size_t i = 0; i < candidates.size(); ++i) keep[i] = in_use(candidates[i].second);
    MutexLock lock(mutex_);
    // The size is checked before each removal, so spare candidates survive once the store fits.
    for (std::size_t i = 0; i < candidates.size() && entries_.size() > capacity_; ++i) {
      if (keep[i]) continue;
      const auto& [use, destination] = candidates[i];
      auto it = entries_.find(destination);
      // Used again, or pinned, while we asked: it stays.
      if (it == entries_.end() || it->second.use != use || pinned_.contains(destination)) continue;
      uses_.erase(use);
      entries_.erase(it);
      ratchets_.erase(destination);
      ++forgotten;
    }
  }
}

std::size_t IdentityStore::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

// Wrong lengths and unknown destinations are ignored silently. A newer ratchet replaces the
// previous one, as one is kept for each destination.
void IdentityStore::remember_ratchet(ByteView destination_hash, ByteView ratchet_public, Clock::time_point received) {
  if (destination_hash.size() != kDestinationHashLength || ratchet_public.size() != crypto::kKeyLength) return;
  MutexLock lock(mutex_);
  // Ratchets are kept only beside a known identity, so they are bounded with the identities.
  if (!entries_.contains(Bytes(destination_hash.begin(), destination_hash.end()))) return;
  ratchets_[Bytes(destination_hash.begin(), destination_hash.end())] =
      Ratchet{Bytes(ratchet_public.begin(), ratchet_public.end()), unix_seconds(received)};
}

std::optional<Bytes> IdentityStore::current_ratchet(ByteView destination_hash, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = ratchets_.find(Bytes(destination_hash.begin(), destination_hash.end()));
  if (it == ratchets_.end()) return std::nullopt;
  // Expiry is checked on lookup. A ratchet exactly kRatchetExpiry old is still returned; an older
  // one is dropped from memory, and its file goes at the next save().
  if (unix_seconds(now) - it->second.received > static_cast<double>(kRatchetExpiry.count())) {
    ratchets_.erase(it);
    return std::nullopt;
  }
  return it->second.key;
}

// Merges the files into memory and skips malformed records instead of failing. An empty directory
// path means the store lives in memory only. Identities must be loaded before ratchets, because a
// ratchet is accepted only beside a known entry.
void IdentityStore::load() {
  if (dir_.empty()) return;
  MutexLock lock(mutex_);
  std::vector<std::pair<Bytes, Entry>> loaded;
  if (auto data = detail::read_file(dir_ / "known_destinations")) {
    auto file = unpack_file(*data);
    if (const Value::Map* map = file ? file->as_map() : nullptr) {
      for (const auto& [k, v] : *map) {
        const Bytes* destination = bin(k, kDestinationHashLength);
        const Value::List* f = v.as_list();
        // Four fields are required: time heard, packet hash, public key and app data. The fifth,
        // the last use, is optional, so shorter records still load.
        if (!destination || !f || f->size() < 4) continue;
        auto heard = (*f)[0].as_float();
        const Bytes* packet_hash = bin((*f)[1]);
        const Bytes* public_key = bin((*f)[2], Identity::kKeySize);
        if (!heard || !packet_hash || !public_key) continue;
        Entry e;
        e.heard = *heard;
        e.packet_hash = *packet_hash;
        e.public_key = *public_key;
        if (const Bytes* app_data = bin((*f)[3])) e.app_data = *app_data;
        if (f->size() >= 5)
          if (auto used = (*f)[4].as_float()) e.last_used = *used;
        loaded.emplace_back(*destination, std::move(e));
      }
    }
  }
  // The use order of stored identities follows their last use or hearing, oldest first.
  std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
    // The later of the two times decides. An entry heard at 100 and used at 250 sorts after one
    // heard at 200 and used at 50.
    return std::max(a.second.heard, a.second.last_used) < std::max(b.second.heard, b.second.last_used);
  });
  for (auto& [destination, e] : loaded) {
    // An entry already in memory wins over the stored one and keeps its place in the use order.
    // Touching the inserted ones in sorted order gives the oldest the lowest number.
    auto [it, inserted] = entries_.emplace(destination, std::move(e));
    if (inserted) touch(it->first, it->second);
  }
  std::error_code ec;
  // With the error code given, a ratchets directory that cannot be opened yields no files instead
  // of an exception.
  for (const auto& file : std::filesystem::directory_iterator(dir_ / "ratchets", ec)) {
    Bytes destination;
    try {
      // A ratchet file is named by its destination hash in hex; names that do not parse, or parse
      // to another length, are passed over.
      destination = from_hex(file.path().filename().string());
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (destination.size() != kDestinationHashLength) continue;
    auto data = detail::read_file(file.path());
    if (!data) continue;
    auto stored = unpack_file(*data);
    if (!stored || !stored->as_map()) continue;
    const Value* key_value = stored->find("ratchet");
    const Bytes* key = key_value ? bin(*key_value, crypto::kKeyLength) : nullptr;
    const Value* received_value = stored->find("received");
    std::optional<double> received = received_value ? received_value->as_float() : std::nullopt;
    if (key && received && entries_.contains(destination)) ratchets_.emplace(destination, Ratchet{*key, *received});
  }
}

// save_mutex_ is held throughout, so two saves cannot mix their files, while mutex_ is held just
// for the copy and lookups go on during disk work. The order is save_mutex_ first, then mutex_.
void IdentityStore::save() const {
  if (dir_.empty()) return;
  MutexLock saving(save_mutex_);
  // A copy under the lock; packing, writing and syncing without it.
  Value::Map known;
  std::map<Bytes, Ratchet> ratchets;
  {
    MutexLock lock(mutex_);
    for (const auto& [destination, e] : entries_) {
      // load() reads these fields by position, so their order is part of the file format. Missing
      // app data is written as an empty Value to keep the last use in fifth place.
      known.emplace_back(Value(destination), Value::list({stored_time(e.heard), Value(e.packet_hash), Value(e.public_key),
                                                          e.app_data ? Value(*e.app_data) : Value(), stored_time(e.last_used)}));
    }
    ratchets = ratchets_;
  }
  try {
    std::filesystem::create_directories(dir_ / "ratchets");
    detail::write_file_atomically(dir_ / "known_destinations", pack(Value(std::move(known))));
    for (const auto& [destination, r] : ratchets) {
      Value file;
      file.set("ratchet", Value(r.key)).set("received", stored_time(r.received));
      detail::write_file_atomically(dir_ / "ratchets" / to_hex(destination), pack(file));
    }
    // Ratchets of destinations forgotten since the last save go too.
    std::vector<std::filesystem::path> stale;
    for (const auto& file : std::filesystem::directory_iterator(dir_ / "ratchets")) {
      Bytes destination;
      try {
        destination = from_hex(file.path().filename().string());
      } catch (const std::invalid_argument&) {
        continue;  // not ours
      }
      // Paths are gathered first and removed after the walk, so the directory does not change
      // under its iterator.
      if (destination.size() == kDestinationHashLength && !ratchets.contains(destination)) stale.push_back(file.path());
    }
    for (const auto& file : stale) std::filesystem::remove(file);
  } catch (const std::exception& e) {
    throw IdentityError(std::string("cannot save known destinations: ") + e.what());
  }
}

}  // namespace rns
