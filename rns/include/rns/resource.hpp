// Resources: moving a byte string of any size over an established link in encrypted,
// hash-checked parts (advertisement, part requests, hashmap updates, proof, segmentation).
// A ResourceManager is the ResourceLayer of one link (rns/link.hpp): the link hands it every
// RESOURCE_* packet and ticks its timers; it sends and delivers through the link's ResourceLink.
#pragma once

#include "rns/bytes.hpp"
#include "rns/link.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace rns {

namespace resource {
inline constexpr std::size_t kMapHashLength = 4;
inline constexpr std::size_t kRandomHashLength = 4;
inline constexpr std::size_t kHashmapMaxLength = 74;      // map hashes per advertisement or update
inline constexpr std::size_t kCollisionGuardSize = 224;   // 2 × 75 + 74
inline constexpr std::size_t kMaxEfficientSize = 1048575; // segment size
inline constexpr std::size_t kMaxTransferSize = 3 * kMaxEfficientSize;  // largest t we accept
inline constexpr std::size_t kAutoCompressLimit = 64u * 1024 * 1024;    // also the decompression cap
inline constexpr std::size_t kWindowInitial = 4;
inline constexpr std::size_t kWindowMin = 2;
inline constexpr std::size_t kWindowMaxSlow = 10;
inline constexpr std::size_t kWindowMaxFast = 75;
inline constexpr std::size_t kWindowMaxVerySlow = 4;
inline constexpr std::size_t kWindowFlexibility = 4;
inline constexpr double kRateFast = 6250.0;      // bytes/s, sustained for kFastRateRounds
inline constexpr double kRateVerySlow = 250.0;   // bytes/s, sustained for kVerySlowRateRounds
inline constexpr int kFastRateRounds = 4;
inline constexpr int kVerySlowRateRounds = 2;
inline constexpr int kMaxRetries = 16;
inline constexpr int kMaxAdvertisementRetries = 4;
inline constexpr int kMaxCacheRequests = 3;
// Bounds of the segment cache a resource_layer_factory shares between its links.
inline constexpr std::size_t kSegmentCacheEntries = 16;
inline constexpr std::size_t kSegmentCacheBytes = 32u * 1024 * 1024;

// Flags of an advertisement.
inline constexpr std::uint8_t kFlagEncrypted = 0x01;
inline constexpr std::uint8_t kFlagCompressed = 0x02;
inline constexpr std::uint8_t kFlagSplit = 0x04;
inline constexpr std::uint8_t kFlagIsRequest = 0x08;
inline constexpr std::uint8_t kFlagIsResponse = 0x10;
inline constexpr std::uint8_t kFlagHasMetadata = 0x20;
}  // namespace resource

// The fields of a resource advertisement (RESOURCE_ADV plaintext).
struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;   // t: length of this segment's encrypted stream
  std::uint64_t data_size = 0;       // d: uncompressed size of the whole resource
  std::uint64_t parts = 0;           // n: parts of this segment (informational)
  Bytes hash;                        // h: 32 bytes
  Bytes random_hash;                 // r: 4 bytes
  Bytes original_hash;               // o: h of segment 1
  std::uint64_t segment_index = 1;   // i: 1-based
  std::uint64_t total_segments = 1;  // l
  std::optional<Bytes> request_id;   // q: 16 bytes, or nil
  std::uint8_t flags = 0;            // f
  Bytes hashmap;                     // m: up to 74 map hashes of 4 bytes

  bool compressed() const { return flags & resource::kFlagCompressed; }
  bool split() const { return flags & resource::kFlagSplit; }
  bool is_request() const { return flags & resource::kFlagIsRequest; }
  bool is_response() const { return flags & resource::kFlagIsResponse; }
  bool has_metadata() const { return flags & resource::kFlagHasMetadata; }

  // The msgpack map of 11 entries, in the order t d n h r o i l q f m.
  Bytes pack() const;
  // nullopt for anything that is not a well-formed advertisement (sizes are not checked here).
  static std::optional<ResourceAdvertisement> unpack(ByteView plaintext);
};

// Compressed response segments kept for other links (rns/src/segment_cache.hpp).
class SegmentCache;
std::shared_ptr<SegmentCache> make_segment_cache(std::size_t max_entries = resource::kSegmentCacheEntries,
                                                 std::size_t max_bytes = resource::kSegmentCacheBytes);

struct ResourceManagerConfig {
  // Largest plain (non-request/response) resource we take; 0 refuses them all. Requests and
  // responses are decided by the link (accepts_request / expects_response).
  std::size_t max_plain_size = 0;
  std::size_t max_concurrent_incoming = 8;
  // The clock for packet arrival times (tick() brings its own), and the source of random
  // prefixes and random hashes (also called on the worker that prepares the next segment). With
  // a clock of the caller's own, time moves only through tick(): the process's alarm thread
  // does not wake the manager in between.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<Bytes(std::size_t)> random;
  // Compressed segments of large responses, shared with other links, so a body that many peers
  // ask for is compressed once. None: every response is compressed afresh.
  std::shared_ptr<SegmentCache> segment_cache;
  // Wait this long for the first part request before re-advertising; default RTT × 6.
  std::optional<double> advertisement_timeout;
};

// All resources of one link, both directions. Thread-safe: one internal mutex guards all
// state; calls into the link that hand over results run after it is released. While a segment
// of a split resource is transferred, the next one is prepared on a worker thread (when the
// process has one to spare); close() and the destructor wait for it, so none outlives the manager.
class ResourceManager final : public ResourceLayer {
 public:
  explicit ResourceManager(ResourceLink& link, ResourceManagerConfig config = {});
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // A RESOURCE_* or CACHE_REQUEST packet; bad input is dropped or ends its transfer.
  void on_packet(std::uint8_t context, const Bytes& payload, const Packet& packet) override;
  // Queues `data`; one outgoing resource per link at a time, the rest wait their turn.
  // Data above 1,048,575 bytes goes as several segments.
  void send(Bytes data, const ResourceSendOptions& options, std::function<void(bool delivered)> done) override;
  // Retries and deadlines.
  void tick(std::chrono::steady_clock::time_point now) override;
  // Every transfer fails without another packet.
  void close() override;

  bool busy() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The factory to install with set_resource_layer_factory: a ResourceManager for every link, all
// sharing one segment cache (config.segment_cache, or a new one of the default bounds).
ResourceLayerFactory resource_layer_factory(ResourceManagerConfig config = {});

}  // namespace rns
