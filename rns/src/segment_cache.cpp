/*
 * Looks up compressed blocks by the hash of their input and compresses on a miss. A key is either
 * kept in the list and index, under way in pending_, or unknown; mutex_ guards all three
 * containers, and get moves a key between these states while holding it. Compression itself runs
 * unlocked, and keep evicts from the tail.
 */
#include "segment_cache.hpp"

#include "rns/crypto.hpp"

#include <exception>
#include <optional>

namespace rns {

// One compression under way; later callers for the same bytes wait for it.
struct SegmentCache::Pending {
  CondVar done;
  // Written and read under the cache's mutex_, which a member of Pending cannot name.
  bool finished = false;
  Run run;
  std::exception_ptr error;
};

SegmentCache::SegmentCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

SegmentCache::Run SegmentCache::get(ByteView data, const std::function<bz2::BlockRun(ByteView)>& compress) {
  Bytes key = crypto::sha256(data);
  std::shared_ptr<Pending> pending;
  {
    MutexLock lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      ++hits_;
      return it->second->second;
    }
    if (auto it = pending_.find(key); it != pending_.end()) {
      // Own reference: the compressing thread erases the map entry before this waiter wakes.
      auto other = it->second;
      ++hits_;
      other->done.wait(mutex_, [&] { return other->finished; });
      if (other->error) std::rethrow_exception(other->error);
      return other->run;
    }
    pending = std::make_shared<Pending>();
    pending_[key] = pending;
  }
  Run run;
  std::exception_ptr error;
  try {
    run = std::make_shared<const bz2::BlockRun>(compress(data));
  } catch (...) {
    error = std::current_exception();
  }
  {
    MutexLock lock(mutex_);
    pending_.erase(key);
    pending->finished = true;
    pending->run = run;
    pending->error = error;
    // A failed run leaves no entry, so the next get for these bytes compresses again.
    if (run) keep(key, run);
  }
  pending->done.notify_all();
  if (error) std::rethrow_exception(error);
  return run;
}

void SegmentCache::keep(const Bytes& key, const Run& run) {
  const std::size_t size = run->bits.size();
  if (max_entries_ == 0 || size > max_bytes_) return;
  lru_.emplace_front(key, run);
  index_[key] = lru_.begin();
  bytes_ += size;
  // The new entry itself fits both bounds, so eviction stops before it. With a byte bound of 100
  // and sizes 50 (new), 30, 60, the total 140 drops to 80.
  while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
    auto& last = lru_.back();
    bytes_ -= last.second->bits.size();
    index_.erase(last.first);
    lru_.pop_back();
  }
}

std::size_t SegmentCache::entries() const {
  MutexLock lock(mutex_);
  return lru_.size();
}

std::size_t SegmentCache::bytes() const {
  MutexLock lock(mutex_);
  return bytes_;
}

std::uint64_t SegmentCache::hits() const {
  MutexLock lock(mutex_);
  return hits_;
}

}  // namespace rns
