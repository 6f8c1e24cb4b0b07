// The compressed form of outgoing resource segments, shared by the links of one stack and keyed
// by the SHA-256 of the bytes compressed, so a response body asked for by many peers is
// compressed once. Encryption stays per link: only compressed blocks are kept. Bounded by entries
// and bytes, least recently used first out; a body being compressed is compressed once even when
// several links ask for it at the same time. Thread-safe.
#pragma once

#include "bz2.hpp"
#include "rns/bytes.hpp"
#include "rns/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace rns {

class SegmentCache {
 public:
  using Run = std::shared_ptr<const bz2::BlockRun>;

  SegmentCache(std::size_t max_entries, std::size_t max_bytes);
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  // The blocks of `data`, from the cache or made by `compress(data)` (run without the lock; a
  // second caller for the same bytes waits for the first). A result larger than the byte bound
  // is handed out but not kept. Exceptions of `compress` reach every caller waiting for it.
  Run get(ByteView data, const std::function<bz2::BlockRun(ByteView)>& compress);

  std::size_t entries() const;
  std::size_t bytes() const;
  // Lookups answered from the cache (or from a compression already under way).
  std::uint64_t hits() const;

 private:
  struct Pending;
  void keep(const Bytes& key, const Run& run) REQUIRES(mutex_);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable Mutex mutex_;
  std::list<std::pair<Bytes, Run>> lru_ GUARDED_BY(mutex_);  // most recently used first
  std::map<Bytes, std::list<std::pair<Bytes, Run>>::iterator> index_ GUARDED_BY(mutex_);
  std::map<Bytes, std::shared_ptr<Pending>> pending_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t hits_ GUARDED_BY(mutex_) = 0;
};

}  // namespace rns
