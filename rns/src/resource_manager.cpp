// The per-link resource manager: outgoing resources (one at a time, segment by segment) and
// incoming resources (several at once), driven by received packets and tick().
#include "rns/resource.hpp"

#include "bz2.hpp"
#include "resource_wire.hpp"
#include "rns/crypto.hpp"
#include "rns/packet.hpp"
#include "segment_cache.hpp"
#include "thread_budget.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

namespace rns {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace resource;

double seconds_between(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::uint32_t map_hash_of(ByteView slice, ByteView random_hash) {
  Bytes digest = crypto::sha256(concat(slice, random_hash));
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) | digest[3];
}

void put_map_hash(Bytes& out, std::uint32_t h) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
}

std::uint32_t read_map_hash(ByteView bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Link request + proof with signalling: the bytes a fresh link has measured against its RTT.
constexpr double kLinkEstablishmentBytes = (19 + 67) + (19 + 99);
// Token length for a plaintext of this size (IV + padded ciphertext + HMAC).
std::size_t token_size(std::size_t plaintext) { return 48 + (plaintext / 16 + 1) * 16; }

// One segment of an outgoing resource, prepared for sending.
struct OutSegment {
  std::size_t index = 1;  // 1-based
  Bytes stream;           // the encrypted stream E
  Bytes hash;
  Bytes random_hash;
  Bytes expected_proof;
  bool compressed = false;
  std::vector<std::uint32_t> map_hashes;
  std::vector<bool> sent;
  std::size_t sent_count = 0;
  std::size_t sdu = 0;

  std::size_t parts() const { return map_hashes.size(); }
  ByteView slice(std::size_t i) const {
    std::size_t start = i * sdu;
    return ByteView(stream).subspan(start, std::min(sdu, stream.size() - start));
  }
};

// Responses from this size on have their compressed segments kept in the segment cache; smaller
// ones cost little to compress again.
constexpr std::size_t kCachedResponseMin = 64 * 1024;
// A packed response starts with [bin request id, ...: fixarray of 2, bin8 of 16 bytes, the id.
constexpr std::size_t kResponsePrefix = 3 + 16;

// Everything a segment's preparation needs, so that it can run on a worker thread.
struct SegmentJob {
  std::shared_ptr<const Bytes> data;  // the whole resource
  std::size_t index = 1;
  std::size_t sdu = 0;
  bool compress = false;
  // Bytes at the start of segment 1 that differ from request to request (the response's request
  // id): compressed on their own, the rest through the cache. Unset: no cache.
  std::optional<std::size_t> varying_prefix;
  std::shared_ptr<SegmentCache> cache;
};

// Compression, encryption and hashmap of one segment. Uses the link only for encrypt().
OutSegment prepare_segment(const SegmentJob& job, ResourceLink& link, const std::function<Bytes(std::size_t)>& random) {
  OutSegment seg;
  seg.index = job.index;
  seg.sdu = job.sdu;
  const Bytes& data = *job.data;
  std::size_t offset = (job.index - 1) * kMaxEfficientSize;
  std::size_t length = std::min(kMaxEfficientSize, data.size() - offset);
  ByteView segment_data = ByteView(data).subspan(offset, length);

  Bytes body;
  if (job.compress && !segment_data.empty()) {
    Bytes compressed;
    if (job.cache && job.varying_prefix) {
      std::size_t varying = job.index == 1 ? std::min(*job.varying_prefix, segment_data.size()) : 0;
      std::vector<const bz2::BlockRun*> runs;
      bz2::BlockRun head;
      if (varying > 0) {
        head = bz2::compress_run(segment_data.first(varying));
        runs.push_back(&head);
      }
      SegmentCache::Run rest;
      if (varying < segment_data.size()) {
        rest = job.cache->get(segment_data.subspan(varying), [](ByteView bytes) { return bz2::compress_run(bytes); });
        runs.push_back(rest.get());
      }
      compressed = bz2::join(runs);
    } else if (segment_data.size() > bz2::kRunChunk) {
      const bz2::BlockRun run = bz2::compress_run(segment_data);
      compressed = bz2::join({&run});
    } else {
      compressed = bz2::compress(segment_data);  // one block: the same stream as a run's
    }
    if (compressed.size() < segment_data.size()) {
      body = std::move(compressed);
      seg.compressed = true;
    }
  }
  if (!seg.compressed) body.assign(segment_data.begin(), segment_data.end());
  Bytes prefix = random(resource::kRandomHashLength);
  seg.stream = link.encrypt(concat(prefix, body));
  std::size_t parts = ceil_div(seg.stream.size(), seg.sdu);

  // Map hashes must be unique within the collision guard window; a new random hash is
  // drawn until they are.
  for (;;) {
    seg.random_hash = random(resource::kRandomHashLength);
    seg.map_hashes.clear();
    bool collision = false;
    for (std::size_t i = 0; i < parts && !collision; ++i) {
      std::uint32_t h = map_hash_of(seg.slice(i), seg.random_hash);
      std::size_t from = i > kCollisionGuardSize ? i - kCollisionGuardSize : 0;
      collision = std::find(seg.map_hashes.begin() + static_cast<std::ptrdiff_t>(from), seg.map_hashes.end(), h) !=
                  seg.map_hashes.end();
      seg.map_hashes.push_back(h);
    }
    if (!collision) break;
  }
  seg.hash = crypto::sha256(concat(segment_data, seg.random_hash));
  seg.expected_proof = crypto::sha256(concat(segment_data, seg.hash));
  seg.sent.assign(parts, false);
  return seg;
}

struct Outgoing {
  enum class State { Queued, Advertised, Transferring, AwaitingProof };
  std::uint64_t id = 0;
  std::shared_ptr<const Bytes> data;
  ResourceSendOptions options;
  std::function<void(bool)> done;
  std::size_t total_segments = 1;
  Bytes original_hash;
  std::optional<OutSegment> segment;
  // The segment after `segment`, prepared on a worker while this one is transferred: at most
  // one segment ahead.
  std::future<OutSegment> next;
  State state = State::Queued;
  int advertisement_retries = 0;
  int cache_requests = 0;
  TimePoint advertised_at{};
  TimePoint last_request{};
  TimePoint last_part_sent{};
  std::size_t receiver_min_height = 0;
  std::set<Bytes> served_requests;  // SHA-256 of each request token already answered
};

// Wakes its owner at one moment. Packets come on the link's threads and tick() only every
// 100 ms, too coarse for short waits; one thread of the process rings every manager's alarm, so a
// peer that opens many links costs no thread per link. A ring runs on that thread; a slow one
// delays the others.
// The one lock of the alarms' clockwork: its queue and every alarm's place in it. A global
// rather than a member so that the alarms' own fields can name it; constant-initialised, and
// never destroyed in effect (std::mutex has nothing to tear down), so the clockwork thread may
// still wait on it as the process exits.
Mutex clockwork_mutex;

class Alarm {
 public:
  explicit Alarm(std::function<void()> ring) : ring_(std::move(ring)) {}
  ~Alarm() { stop(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Rings at `at` (or at once if past); an earlier pending time stays.
  void set(Clock::time_point at) { clock().set(this, at); }
  // No ring runs after this returns (one under way finishes first); set() does nothing from then on.
  void stop() { clock().stop(this); }

 private:
  class Clockwork {
   public:
    void set(Alarm* alarm, Clock::time_point at) {
      MutexLock lock(clockwork_mutex);
      if (alarm->stopped_) return;
      if (alarm->queued_) {
        if (alarm->entry_->first <= at) return;
        queue_.erase(alarm->entry_);
      }
      alarm->entry_ = queue_.emplace(at, alarm);
      alarm->queued_ = true;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();  // lives as long as the process
      }
      changed_.notify_one();
    }

    void stop(Alarm* alarm) {
      MutexLock lock(clockwork_mutex);
      alarm->stopped_ = true;
      if (alarm->queued_) {
        queue_.erase(alarm->entry_);
        alarm->queued_ = false;
      }
      // A ring that stops its own alarm (its link closing under it) must not wait for itself.
      if (std::this_thread::get_id() == thread_) return;
      rung_.wait(clockwork_mutex, [&]() REQUIRES(clockwork_mutex) { return ringing_ != alarm; });
    }

   private:
    void run() {
      MutexLock lock(clockwork_mutex);
      thread_ = std::this_thread::get_id();
      for (;;) {
        if (queue_.empty()) {
          changed_.wait(clockwork_mutex);
        } else if (const Clock::time_point due = queue_.begin()->first; Clock::now() < due) {
          changed_.wait_until(clockwork_mutex, due);  // a copy: the entry may go while we wait
        } else {
          Alarm* alarm = queue_.begin()->second;
          queue_.erase(queue_.begin());
          alarm->queued_ = false;
          ringing_ = alarm;
          lock.unlock();
          alarm->ring_();
          lock.lock();
          ringing_ = nullptr;
          rung_.notify_all();
        }
      }
    }

    CondVar changed_;
    CondVar rung_;
    std::multimap<Clock::time_point, Alarm*> queue_ GUARDED_BY(clockwork_mutex);
    Alarm* ringing_ GUARDED_BY(clockwork_mutex) = nullptr;
    std::thread::id thread_ GUARDED_BY(clockwork_mutex);
    bool started_ GUARDED_BY(clockwork_mutex) = false;
  };

  // Never destroyed: its thread may still wait when the process exits.
  static Clockwork& clock() {
    static Clockwork* clockwork = new Clockwork;
    return *clockwork;
  }

  std::function<void()> ring_;
  bool stopped_ GUARDED_BY(clockwork_mutex) = false;
  bool queued_ GUARDED_BY(clockwork_mutex) = false;
  std::multimap<Clock::time_point, Alarm*>::iterator entry_ GUARDED_BY(clockwork_mutex);
};

// An incoming resource across all its segments.
struct Assembly {
  Bytes original_hash;
  std::optional<Bytes> request_id;
  std::uint8_t flags = 0;
  std::uint64_t data_size = 0;
  std::uint64_t total_segments = 1;
  std::uint64_t next_segment = 1;
  std::uint64_t consumed = 0;  // segment data sizes so far, metadata prefix included
  std::uint64_t transferred = 0;  // transfer sizes of the segments completed so far
  Bytes data;
  std::optional<Bytes> metadata;
  bool waiting_for_segment = false;
  TimePoint waiting_since{};
};

// One incoming segment being transferred.
struct Incoming {
  ResourceAdvertisement ad;
  std::shared_ptr<Assembly> assembly;
  std::size_t sdu = 0;
  std::size_t parts = 0;
  std::vector<std::uint32_t> hashmap;
  std::size_t known = 0;  // map hashes known, always a prefix
  std::vector<Bytes> data;
  std::vector<bool> have;
  std::size_t received = 0;
  std::uint64_t received_bytes = 0;  // of the parts received
  std::size_t first_missing = 0;
  std::set<std::size_t> outstanding;  // requested in this round, not yet arrived
  bool waiting_for_hmu = false;
  std::size_t window = kWindowInitial;
  std::size_t window_max = kWindowMaxSlow;
  std::size_t window_min = kWindowMin;
  int fast_rounds = 0;
  int very_slow_rounds = 0;
  TimePoint round_start{};
  TimePoint last_activity{};
  std::size_t round_bytes = 0;
  bool first_part_in_round = true;
  std::size_t request_packet_size = 0;
  int retries_left = kMaxRetries;
  double eifr = 0;  // expected in-flight rate, bits/s
  bool any_part = false;
  bool first_request_repeated = false;  // the first part request was sent again once

  std::size_t part_size(std::size_t i) const {
    return i + 1 < parts ? sdu : ad.transfer_size - (parts - 1) * sdu;
  }
};

}  // namespace

enum class Outcome { Complete, Failed, Cancelled, Rejected, Corrupt };

ResourceKind kind_of(std::uint8_t flags) {
  if (flags & kFlagIsRequest) return ResourceKind::Request;
  if (flags & kFlagIsResponse) return ResourceKind::Response;
  return ResourceKind::Plain;
}

struct ResourceManager::Impl {
  ResourceLink& link;
  ResourceManagerConfig config;
  const bool real_time;  // no clock of the caller's own: the alarm may wake us between ticks

  mutable Mutex mutex;
  std::uint64_t next_id GUARDED_BY(mutex) = 1;
  std::deque<Outgoing> outgoing GUARDED_BY(mutex);  // front is the active one
  std::vector<std::future<OutSegment>> abandoned GUARDED_BY(mutex);  // preparations of concluded resources
  std::map<Bytes, Incoming> incoming GUARDED_BY(mutex);                     // by segment hash h
  std::map<Bytes, std::shared_ptr<Assembly>> assemblies GUARDED_BY(mutex);  // by original hash, between segments
  std::deque<std::pair<Bytes, Bytes>> sent_proofs GUARDED_BY(mutex);        // (proof packet hash, payload)
  std::size_t last_window GUARDED_BY(mutex) = kWindowInitial;
  double last_eifr GUARDED_BY(mutex) = 0;
  std::vector<std::function<void()>> pending GUARDED_BY(mutex);  // callbacks to run once the lock is released
  // Last member: stopped (a ring under way finished) before anything it rings into goes away.
  Alarm alarm{[this] {
    MutexLock lock(mutex);
    repeat_first_requests(now());
    flush(lock);
  }};

  Impl(ResourceLink& l, ResourceManagerConfig c) : link(l), config(std::move(c)), real_time(!config.clock) {
    if (!config.clock) config.clock = [] { return Clock::now(); };
    if (!config.random) config.random = [](std::size_t n) { return crypto::random_bytes(n); };
  }

  TimePoint now() const { return config.clock(); }
  double rtt() const { return std::max(link.rtt(), 0.001); }
  std::size_t sdu() const { return resource_sdu(link.mtu()); }

  // Runs the callbacks collected under `lock` after releasing it. Each caller returns right
  // after, so the analysis, which cannot follow a lock released through a reference, is told
  // nothing of it.
  void flush(MutexLock& lock) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    auto calls = std::move(pending);
    pending.clear();
    lock.unlock();
    for (auto& call : calls) call();
  }

  // ---- sending ---------------------------------------------------------------------------

  SegmentJob job_for(const Outgoing& out, std::size_t index) const REQUIRES(mutex) {
    SegmentJob job;
    job.data = out.data;
    job.index = index;
    job.sdu = sdu();
    std::size_t limit = std::min(out.options.compress_limit.value_or(kAutoCompressLimit), kAutoCompressLimit);
    job.compress = out.options.auto_compress && out.data->size() <= limit;
    const Bytes& data = *out.data;
    const auto& id = out.options.request_id;
    if (config.segment_cache && out.options.kind == ResourceKind::Response && data.size() >= kCachedResponseMin && id &&
        id->size() == 16 && data[0] == 0x92 && data[1] == 0xc4 && data[2] == 0x10 &&
        std::equal(id->begin(), id->end(), data.begin() + 3)) {
      job.varying_prefix = kResponsePrefix;
      job.cache = config.segment_cache;
    }
    return job;
  }

  // Prepares segment `index` here and now.
  void prepare_now(Outgoing& out, std::size_t index) REQUIRES(mutex) {
    out.segment = prepare_segment(job_for(out, index), link, config.random);
    if (index == 1) out.original_hash = out.segment->hash;
  }

  // Starts preparing the segment after the current one on a worker, if there is one and the
  // process has a thread to spare (else it is prepared when its turn comes).
  void prepare_ahead(Outgoing& out) REQUIRES(mutex) {
    if (!out.segment || out.segment->index >= out.total_segments) return;
    auto token = detail::ThreadBudget::Token::take();
    if (!token) return;
    out.next = std::async(std::launch::async, [job = job_for(out, out.segment->index + 1), &link = link,
                                               random = config.random, token = std::move(token)]() mutable {
      const auto held = std::move(token);  // handed back when the work ends
      return prepare_segment(job, link, random);
    });
  }

  // Moves to the next segment: the one prepared ahead, waiting for it if need be.
  void take_next(Outgoing& out) REQUIRES(mutex) {
    const std::size_t index = out.segment->index + 1;
    if (out.next.valid()) {
      out.segment = out.next.get();
    } else {
      prepare_now(out, index);
    }
  }

  void abandon(Outgoing& out) REQUIRES(mutex) {
    if (out.next.valid()) abandoned.push_back(std::move(out.next));
  }

  // Forgets the preparations of concluded resources that have finished.
  void reap_abandoned() REQUIRES(mutex) {
    std::erase_if(abandoned, [](const std::future<OutSegment>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }

  ResourceAdvertisement advertisement_of(const Outgoing& out) const REQUIRES(mutex) {
    const OutSegment& seg = *out.segment;
    ResourceAdvertisement ad;
    ad.transfer_size = seg.stream.size();
    ad.data_size = out.data->size();
    ad.parts = seg.parts();
    ad.hash = seg.hash;
    ad.random_hash = seg.random_hash;
    ad.original_hash = out.original_hash;
    ad.segment_index = seg.index;
    ad.total_segments = out.total_segments;
    ad.request_id = out.options.request_id;
    ad.flags = kFlagEncrypted;
    if (seg.compressed) ad.flags |= kFlagCompressed;
    if (out.total_segments > 1) ad.flags |= kFlagSplit;
    if (out.options.kind == ResourceKind::Request) ad.flags |= kFlagIsRequest;
    if (out.options.kind == ResourceKind::Response) ad.flags |= kFlagIsResponse;
    for (std::size_t i = 0; i < std::min(kHashmapMaxLength, seg.parts()); ++i) put_map_hash(ad.hashmap, seg.map_hashes[i]);
    return ad;
  }

  void advertise(Outgoing& out) REQUIRES(mutex) {
    link.send_packet(context::RESOURCE_ADV, advertisement_of(out).pack());
    out.state = Outgoing::State::Advertised;
    out.advertised_at = now();
    out.receiver_min_height = 0;
    out.served_requests.clear();
    prepare_ahead(out);
    out.cache_requests = 0;
  }

  // Prepares and advertises the front of the queue if nothing is in flight.
  void start_next() REQUIRES(mutex) {
    while (!outgoing.empty() && outgoing.front().state == Outgoing::State::Queued) {
      Outgoing& out = outgoing.front();
      try {
        prepare_now(out, 1);
      } catch (const std::exception&) {
        conclude_outgoing(Outcome::Failed, false);
        continue;
      }
      advertise(out);
    }
  }

  // Ends the active outgoing resource and starts the next.
  void conclude_outgoing(Outcome outcome, bool send_cancel) REQUIRES(mutex) {
    if (outgoing.empty()) return;
    Outgoing out = std::move(outgoing.front());
    outgoing.pop_front();
    abandon(out);
    if (send_cancel && out.segment) link.send_packet(context::RESOURCE_ICL, out.segment->hash);
    report_outgoing(out, outcome == Outcome::Complete);
    start_next();
  }

  void report_outgoing(Outgoing& out, bool delivered) REQUIRES(mutex) {
    if (out.done) pending.push_back([done = std::move(out.done), delivered] { done(delivered); });
    if (!delivered && out.options.kind != ResourceKind::Plain) {
      pending.push_back([this, kind = out.options.kind, id = out.options.request_id] { link.resource_failed(kind, id); });
    }
  }

  Outgoing* active_for(ByteView hash) REQUIRES(mutex) {
    if (outgoing.empty() || !outgoing.front().segment || outgoing.front().state == Outgoing::State::Queued) return nullptr;
    Outgoing& out = outgoing.front();
    return std::equal(out.segment->hash.begin(), out.segment->hash.end(), hash.begin(), hash.end()) ? &out : nullptr;
  }

  void on_part_request(ByteView plaintext, const Packet& packet) REQUIRES(mutex) {
    auto request = resource_wire::PartRequest::parse(plaintext);
    if (!request) return;
    Outgoing* out = active_for(request->resource_hash);
    if (!out || out->state == Outgoing::State::Queued) return;
    Bytes key = packet.hash();
    if (out->served_requests.count(key)) return;  // the same packet again
    if (out->served_requests.size() > 4096) out->served_requests.clear();
    out->served_requests.insert(std::move(key));

    if (out->state == Outgoing::State::Advertised) out->state = Outgoing::State::Transferring;
    out->last_request = now();
    OutSegment& seg = *out->segment;
    std::size_t end = std::min(seg.parts(), out->receiver_min_height + kCollisionGuardSize);

    std::unordered_set<std::uint32_t> wanted;
    for (std::size_t i = 0; i < request->map_hashes.size(); i += kMapHashLength) wanted.insert(read_map_hash(request->map_hashes, i));
    for (std::size_t i = out->receiver_min_height; i < end && !wanted.empty(); ++i) {
      if (!wanted.count(seg.map_hashes[i])) continue;
      link.send_packet(context::RESOURCE, seg.slice(i));
      if (!seg.sent[i]) {
        seg.sent[i] = true;
        ++seg.sent_count;
      }
      out->last_part_sent = now();
    }

    if (request->hashmap_exhausted) {
      std::uint32_t last = read_map_hash(request->last_map_hash, 0);
      std::optional<std::size_t> j;
      for (std::size_t i = out->receiver_min_height; i < end; ++i) {
        if (seg.map_hashes[i] == last) {
          j = i;
          break;
        }
      }
      // The receiver must ask at the end of a hashmap segment we actually sent.
      if (!j || (*j + 1) % kHashmapMaxLength != 0 || *j + 1 >= seg.parts()) {
        conclude_outgoing(Outcome::Failed, true);
        return;
      }
      out->receiver_min_height = *j > kWindowMaxFast ? *j - kWindowMaxFast : 0;
      resource_wire::HashmapUpdate update;
      update.resource_hash = seg.hash;
      update.segment = (*j + 1) / kHashmapMaxLength;
      std::size_t from = update.segment * kHashmapMaxLength;
      std::size_t to = std::min(from + kHashmapMaxLength, seg.parts());
      for (std::size_t i = from; i < to; ++i) put_map_hash(update.map_hashes, seg.map_hashes[i]);
      link.send_packet(context::RESOURCE_HMU, update.pack());
      out->last_request = now();
    }
    if (seg.sent_count == seg.parts() && out->state == Outgoing::State::Transferring) {
      out->state = Outgoing::State::AwaitingProof;
      out->cache_requests = 0;
    }
  }

  void on_proof(ByteView payload) REQUIRES(mutex) {
    if (payload.size() != 64) return;
    Outgoing* out = active_for(payload.first(32));
    if (!out) return;
    if (!crypto::constant_time_equal(payload.subspan(32), out->segment->expected_proof)) return;
    if (out->segment->index < out->total_segments) {
      try {
        take_next(*out);
      } catch (const std::exception&) {
        conclude_outgoing(Outcome::Failed, false);
        return;
      }
      advertise(*out);
      return;
    }
    conclude_outgoing(Outcome::Complete, false);
  }

  void on_receiver_cancel(ByteView hash) REQUIRES(mutex) {
    if (hash.size() != 32) return;
    if (active_for(hash)) conclude_outgoing(Outcome::Rejected, false);
  }

  Bytes proof_packet_hash(ByteView hash, ByteView proof) const REQUIRES(mutex) {
    Bytes hashable{0x0F};
    const Bytes& id = link.link_id();
    hashable.insert(hashable.end(), id.begin(), id.end());
    hashable.push_back(context::RESOURCE_PRF);
    hashable.insert(hashable.end(), hash.begin(), hash.end());
    hashable.insert(hashable.end(), proof.begin(), proof.end());
    return crypto::sha256(hashable);
  }

  void tick_outgoing(TimePoint t) REQUIRES(mutex) {
    if (outgoing.empty()) return;
    Outgoing& out = outgoing.front();
    switch (out.state) {
      case Outgoing::State::Queued:
        return;
      case Outgoing::State::Advertised: {
        double timeout = config.advertisement_timeout.value_or(rtt() * 6) + 1.0;
        if (t < out.advertised_at + seconds(timeout)) return;
        if (out.advertisement_retries >= kMaxAdvertisementRetries) {
          conclude_outgoing(Outcome::Failed, true);
          return;
        }
        ++out.advertisement_retries;
        link.send_packet(context::RESOURCE_ADV, advertisement_of(out).pack());
        out.advertised_at = t;
        return;
      }
      case Outgoing::State::Transferring:
        if (t >= out.last_request + seconds(rtt() * 6 * kMaxRetries + 10 + 68)) conclude_outgoing(Outcome::Failed, true);
        return;
      case Outgoing::State::AwaitingProof:
        if (t < out.last_part_sent + seconds(rtt() * 3 + 10)) return;
        if (out.cache_requests >= kMaxCacheRequests) {
          conclude_outgoing(Outcome::Failed, true);
          return;
        }
        ++out.cache_requests;
        link.send_packet(context::CACHE_REQUEST, proof_packet_hash(out.segment->hash, out.segment->expected_proof));
        out.last_part_sent = t;
        return;
    }
  }

  // ---- receiving -------------------------------------------------------------------------

  void refuse(ByteView hash) { link.send_packet(context::RESOURCE_RCL, hash); }

  // Structure and size checks on an advertisement before anything is allocated for it.
  bool plausible(const ResourceAdvertisement& ad) const REQUIRES(mutex) {
    if (!(ad.flags & kFlagEncrypted)) return false;
    if (ad.transfer_size < crypto::kTokenOverhead + 16 || ad.transfer_size > kMaxTransferSize) return false;
    if (ad.total_segments < 1 || ad.segment_index < 1 || ad.segment_index > ad.total_segments) return false;
    if (ad.split() != (ad.total_segments > 1)) return false;
    if (ad.total_segments > ad.data_size / kMaxEfficientSize + 1) return false;
    if ((ad.is_request() || ad.is_response()) && !ad.request_id) return false;
    if (ad.request_id && ad.request_id->size() != crypto::kTruncatedHashLength) return false;
    std::size_t parts = ceil_div(ad.transfer_size, sdu());
    std::size_t entries = ad.hashmap.size() / kMapHashLength;
    if (ad.hashmap.size() % kMapHashLength != 0 || entries == 0 || entries > std::min(kHashmapMaxLength, parts)) return false;
    return true;
  }

  // Whether the link (or, for plain resources, our own cap) takes a new resource this large.
  bool wanted(const ResourceAdvertisement& ad) REQUIRES(mutex) {
    switch (kind_of(ad.flags)) {
      case ResourceKind::Request:
        return link.accepts_request(static_cast<std::size_t>(ad.data_size));
      case ResourceKind::Response: {
        auto cap = link.expects_response(*ad.request_id);
        return cap && ad.data_size <= *cap;
      }
      case ResourceKind::Plain:
        return config.max_plain_size > 0 && ad.data_size <= config.max_plain_size;
    }
    return false;
  }

  // Refuses an advertisement. The first segment of a response to one of our requests that we
  // refuse (over the requester's size cap, malformed, too many transfers at once) will never
  // come: its request fails now rather than at its deadline.
  void refuse_advertisement(const ResourceAdvertisement& ad) REQUIRES(mutex) {
    refuse(ad.hash);
    if (!ad.is_response() || ad.segment_index != 1 || !ad.request_id ||
        ad.request_id->size() != crypto::kTruncatedHashLength || !link.expects_response(*ad.request_id))
      return;
    pending.push_back([this, id = *ad.request_id] { link.resource_failed(ResourceKind::Response, id); });
  }

  void on_advertisement(ByteView plaintext) REQUIRES(mutex) {
    auto ad = ResourceAdvertisement::unpack(plaintext);
    if (!ad || ad->hash.size() != 32) return;
    if (incoming.count(ad->hash)) return;  // re-sent advertisement of a transfer in progress
    if (!plausible(*ad) || ad->data_size > kAutoCompressLimit || incoming.size() >= config.max_concurrent_incoming) {
      refuse_advertisement(*ad);
      return;
    }

    std::shared_ptr<Assembly> assembly;
    if (ad->segment_index > 1) {
      auto it = assemblies.find(ad->original_hash);
      if (it == assemblies.end() || !it->second->waiting_for_segment || it->second->next_segment != ad->segment_index ||
          it->second->total_segments != ad->total_segments || it->second->data_size != ad->data_size ||
          it->second->request_id != ad->request_id) {
        refuse(ad->hash);
        return;
      }
      assembly = it->second;
      assembly->waiting_for_segment = false;
    } else {
      if (ad->original_hash != ad->hash || !wanted(*ad)) {
        refuse_advertisement(*ad);
        return;
      }
      assembly = std::make_shared<Assembly>();
      assembly->original_hash = ad->original_hash;
      assembly->request_id = ad->request_id;
      assembly->flags = ad->flags;
      assembly->data_size = ad->data_size;
      assembly->total_segments = ad->total_segments;
      if (ad->total_segments > 1) assemblies[ad->original_hash] = assembly;
    }

    Incoming in;
    in.ad = std::move(*ad);
    in.assembly = std::move(assembly);
    in.sdu = sdu();
    in.parts = ceil_div(in.ad.transfer_size, in.sdu);
    in.hashmap.assign(in.parts, 0);
    in.known = in.ad.hashmap.size() / kMapHashLength;
    for (std::size_t i = 0; i < in.known; ++i) in.hashmap[i] = read_map_hash(in.ad.hashmap, i * kMapHashLength);
    in.data.resize(in.parts);
    in.have.assign(in.parts, false);
    in.window = last_window;
    in.eifr = last_eifr > 0 ? last_eifr : 8 * kLinkEstablishmentBytes / rtt();
    Bytes key = in.ad.hash;
    auto [it, inserted] = incoming.emplace(std::move(key), std::move(in));
    request_next(it->second);
    if (real_time) alarm.set(it->second.round_start + seconds(first_request_wait()));
  }

  // Some senders drop a part request that reaches them before their own advertisement is
  // registered. With no part this long after the first request, it goes once more.
  double first_request_wait() const { return std::max(4 * rtt(), 0.025); }

  void repeat_first_requests(TimePoint t) REQUIRES(mutex) {
    for (auto& [hash, in] : incoming) {
      if (in.any_part || in.first_request_repeated) continue;
      const TimePoint due = in.round_start + seconds(first_request_wait());
      if (t < due) {
        if (real_time) alarm.set(due);
        continue;
      }
      in.first_request_repeated = true;
      request_next(in);
    }
  }

  void request_next(Incoming& in) REQUIRES(mutex) {
    resource_wire::PartRequest request;
    request.resource_hash = in.ad.hash;
    in.outstanding.clear();
    std::size_t end = std::min(in.parts, in.first_missing + in.window);
    for (std::size_t i = in.first_missing; i < end; ++i) {
      if (i >= in.known) {
        request.hashmap_exhausted = true;
        put_map_hash(request.last_map_hash, in.hashmap[in.known - 1]);
        break;
      }
      if (in.have[i]) continue;
      put_map_hash(request.map_hashes, in.hashmap[i]);
      in.outstanding.insert(i);
    }
    in.waiting_for_hmu = request.hashmap_exhausted;
    Bytes plaintext = request.pack();
    auto sent = link.send_packet(context::RESOURCE_REQ, plaintext);
    in.round_start = in.last_activity = now();
    in.round_bytes = 0;
    in.first_part_in_round = true;
    in.request_packet_size = sent ? sent->pack(link.mtu()).size() : 19 + token_size(plaintext.size());
  }

  void count_rate(Incoming& in, double rate) REQUIRES(mutex) {
    if (rate > kRateFast && in.fast_rounds < kFastRateRounds) {
      if (++in.fast_rounds == kFastRateRounds) in.window_max = kWindowMaxFast;
    }
    if (in.fast_rounds == 0 && rate < kRateVerySlow && in.very_slow_rounds < kVerySlowRateRounds) {
      if (++in.very_slow_rounds == kVerySlowRateRounds) in.window_max = kWindowMaxVerySlow;
    }
  }

  bool on_part(ByteView payload) REQUIRES(mutex) {
    TimePoint t = now();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      Incoming& in = it->second;
      std::uint32_t mh = map_hash_of(payload, in.ad.random_hash);
      std::size_t end = std::min({in.parts, in.known, in.first_missing + kCollisionGuardSize});
      std::optional<std::size_t> index;
      for (std::size_t i = in.first_missing; i < end; ++i) {
        if (!in.have[i] && in.hashmap[i] == mh) {
          index = i;
          break;
        }
      }
      if (!index || payload.size() != in.part_size(*index)) continue;

      in.data[*index].assign(payload.begin(), payload.end());
      in.have[*index] = true;
      ++in.received;
      in.received_bytes += payload.size();
      while (in.first_missing < in.parts && in.have[in.first_missing]) ++in.first_missing;
      in.round_bytes += payload.size();
      in.last_activity = t;
      in.retries_left = kMaxRetries;
      in.any_part = true;
      double elapsed = std::max(seconds_between(in.round_start, t), 1e-6);
      if (in.first_part_in_round) {
        in.first_part_in_round = false;
        double rate = static_cast<double>(19 + payload.size() + in.request_packet_size) / elapsed;
        if (rate > kRateFast && in.fast_rounds < kFastRateRounds && ++in.fast_rounds == kFastRateRounds) in.window_max = kWindowMaxFast;
      }
      in.outstanding.erase(*index);
      report_receiver_progress(in);

      if (in.received == in.parts) {
        Bytes key = it->first;
        assemble(key);
      } else if (in.outstanding.empty() && !in.waiting_for_hmu) {
        if (in.window < in.window_max) {
          ++in.window;
          if (in.window - in.window_min > kWindowFlexibility - 1) ++in.window_min;
        }
        double rate = static_cast<double>(in.round_bytes) / elapsed;
        in.eifr = rate * 8;
        count_rate(in, rate);
        request_next(in);
      }
      return true;
    }
    return false;
  }

  void report_receiver_progress(const Incoming& in) REQUIRES(mutex) {
    if (!in.ad.is_response()) return;
    TransferProgress progress;
    progress.fraction = (static_cast<double>(in.ad.segment_index - 1) + static_cast<double>(in.received) / static_cast<double>(in.parts)) /
                        static_cast<double>(in.ad.total_segments);
    progress.received_bytes = in.assembly->transferred + in.received_bytes;
    // Segments still to come are counted at this one's size until they are advertised.
    progress.total_bytes = in.assembly->transferred +
                           in.ad.transfer_size * (in.ad.total_segments - in.ad.segment_index + 1);
    pending.push_back([this, id = *in.ad.request_id, progress] { link.response_progress(id, progress); });
  }

  void on_hashmap_update(ByteView plaintext) REQUIRES(mutex) {
    auto update = resource_wire::HashmapUpdate::parse(plaintext);
    if (!update) return;
    auto it = incoming.find(update->resource_hash);
    if (it == incoming.end()) return;
    Incoming& in = it->second;
    std::size_t count = update->map_hashes.size() / kMapHashLength;
    if (count == 0) {
      fail_incoming(it->first, Outcome::Cancelled, true);
      return;
    }
    if (update->segment > in.parts / kHashmapMaxLength) return;
    std::size_t from = static_cast<std::size_t>(update->segment) * kHashmapMaxLength;
    if (from > in.known || count > kHashmapMaxLength || from + count > in.parts) return;
    for (std::size_t k = 0; k < count; ++k) in.hashmap[from + k] = read_map_hash(update->map_hashes, k * kMapHashLength);
    in.known = std::max(in.known, from + count);
    in.retries_left = kMaxRetries;
    in.last_activity = now();
    if (in.waiting_for_hmu) {
      in.waiting_for_hmu = false;
      if (in.outstanding.empty()) request_next(in);
    }
  }

  void on_sender_cancel(ByteView hash) REQUIRES(mutex) {
    Bytes key(hash.begin(), hash.end());
    if (!incoming.count(key)) return;
    fail_incoming(key, Outcome::Cancelled, false);
  }

  void conclude_incoming(const std::shared_ptr<Assembly>& assembly, Outcome outcome) REQUIRES(mutex) {
    assemblies.erase(assembly->original_hash);
    ResourceKind kind = kind_of(assembly->flags);
    if (outcome == Outcome::Complete) {
      pending.push_back([this, kind, id = assembly->request_id, data = std::move(assembly->data)]() mutable {
        link.resource_received(kind, std::move(id), std::move(data));
      });
    } else {
      pending.push_back([this, kind, id = assembly->request_id] { link.resource_failed(kind, id); });
    }
  }

  void fail_incoming(const Bytes& hash, Outcome status, bool send_cancel) REQUIRES(mutex) {
    auto it = incoming.find(hash);
    if (it == incoming.end()) return;
    auto assembly = it->second.assembly;
    incoming.erase(it);
    if (send_cancel) refuse(hash);
    conclude_incoming(assembly, status);
  }

  void assemble(const Bytes& hash) REQUIRES(mutex) {
    auto it = incoming.find(hash);
    Incoming in = std::move(it->second);
    incoming.erase(it);
    last_window = in.window;
    last_eifr = in.eifr;
    Assembly& assembly = *in.assembly;

    Bytes stream;
    stream.reserve(in.ad.transfer_size);
    for (auto& part : in.data) {
      stream.insert(stream.end(), part.begin(), part.end());
      Bytes().swap(part);
    }
    auto decrypted = link.decrypt(stream);
    std::optional<Bytes> segment_data;
    std::uint64_t room = assembly.data_size - assembly.consumed;
    if (decrypted && decrypted->size() >= resource::kRandomHashLength) {
      ByteView body = ByteView(*decrypted).subspan(resource::kRandomHashLength);
      std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(room, kAutoCompressLimit));
      if (in.ad.compressed()) {
        segment_data = bz2::decompress(body, cap);
      } else if (body.size() <= cap) {
        segment_data = Bytes(body.begin(), body.end());
      }
    }
    bool last = in.ad.segment_index == in.ad.total_segments;
    bool ok = segment_data && crypto::constant_time_equal(crypto::sha256(concat(*segment_data, in.ad.random_hash)), in.ad.hash) &&
              (last ? segment_data->size() == room : segment_data->size() < room);
    std::size_t content_from = 0;
    if (ok && in.ad.has_metadata() && in.ad.segment_index == 1) {
      const Bytes& d = *segment_data;
      std::size_t length = d.size() >= 3 ? (std::size_t{d[0]} << 16) | (std::size_t{d[1]} << 8) | d[2] : 0;
      ok = d.size() >= 3 && d.size() - 3 >= length;
      if (ok) {
        assembly.metadata = Bytes(d.begin() + 3, d.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        content_from = 3 + length;
      }
    }
    if (!ok) {
      refuse(in.ad.hash);
      conclude_incoming(in.assembly, Outcome::Corrupt);
      return;
    }

    Bytes proof = concat(in.ad.hash, crypto::sha256(concat(*segment_data, in.ad.hash)));
    link.send_proof_packet(context::RESOURCE_PRF, proof);
    sent_proofs.emplace_back(proof_packet_hash(ByteView(proof).first(32), ByteView(proof).subspan(32)), proof);
    if (sent_proofs.size() > 8) sent_proofs.pop_front();

    assembly.consumed += segment_data->size();
    assembly.transferred += in.ad.transfer_size;
    if (assembly.data.empty() && content_from == 0) {
      assembly.data = std::move(*segment_data);
    } else {
      assembly.data.insert(assembly.data.end(), segment_data->begin() + static_cast<std::ptrdiff_t>(content_from), segment_data->end());
    }
    if (last) {
      conclude_incoming(in.assembly, Outcome::Complete);
    } else {
      assembly.next_segment = in.ad.segment_index + 1;
      assembly.waiting_for_segment = true;
      assembly.waiting_since = now();
    }
  }

  bool on_cache_request(ByteView payload) REQUIRES(mutex) {
    for (const auto& [packet_hash, proof] : sent_proofs) {
      if (std::equal(packet_hash.begin(), packet_hash.end(), payload.begin(), payload.end())) {
        link.send_proof_packet(context::RESOURCE_PRF, proof);
        return true;
      }
    }
    return false;
  }

  double receiver_deadline(const Incoming& in) const REQUIRES(mutex) {
    double sdu_bytes = static_cast<double>(in.sdu);
    double eifr = std::max(in.eifr, 1.0);
    double retries_used = kMaxRetries - in.retries_left;
    if (!in.any_part) return 4 * (3 * sdu_bytes / eifr) + 0.25 + 0.5 * retries_used;
    double deadline = 2 * (static_cast<double>(in.outstanding.size()) * sdu_bytes * 8 / eifr);
    if (in.waiting_for_hmu || in.outstanding.empty()) deadline += sdu_bytes * 8 * 3.5 / eifr;
    return deadline + 0.25 + 0.5 * retries_used;
  }

  void tick_incoming(TimePoint t) REQUIRES(mutex) {
    repeat_first_requests(t);
    std::vector<Bytes> expired;
    for (auto& [hash, in] : incoming) {
      if (t < in.last_activity + seconds(receiver_deadline(in))) continue;
      if (in.retries_left <= 0) {
        expired.push_back(hash);
        continue;
      }
      --in.retries_left;
      if (in.window > in.window_min) {
        --in.window;
        if (in.window_max > in.window_min) {
          --in.window_max;
          if (in.window_max - in.window > kWindowFlexibility - 1) --in.window_max;
        }
      }
      request_next(in);
    }
    for (const auto& hash : expired) fail_incoming(hash, Outcome::Failed, true);

    // Segments that never came after the previous one was proven.
    double segment_wait = (rtt() * 6 + 1) * (kMaxAdvertisementRetries + 1) + 10;
    std::vector<std::shared_ptr<Assembly>> stale;
    for (auto& [hash, assembly] : assemblies) {
      if (assembly->waiting_for_segment && t >= assembly->waiting_since + seconds(segment_wait)) stale.push_back(assembly);
    }
    for (auto& assembly : stale) conclude_incoming(assembly, Outcome::Failed);
  }
};

ResourceManager::ResourceManager(ResourceLink& link, ResourceManagerConfig config)
    : impl_(std::make_unique<Impl>(link, std::move(config))) {}

ResourceManager::~ResourceManager() = default;

void ResourceManager::send(Bytes data, const ResourceSendOptions& options, std::function<void(bool)> done) {
  MutexLock lock(impl_->mutex);
  Outgoing out;
  out.id = impl_->next_id++;
  out.total_segments = std::max<std::size_t>(1, ceil_div(data.size(), kMaxEfficientSize));
  out.data = std::make_shared<const Bytes>(std::move(data));
  out.options = options;
  out.done = std::move(done);
  impl_->outgoing.push_back(std::move(out));
  impl_->start_next();
  impl_->flush(lock);
}

void ResourceManager::on_packet(std::uint8_t ctx, const Bytes& payload, const Packet& packet) {
  MutexLock lock(impl_->mutex);
  try {
    switch (ctx) {
      case context::RESOURCE: impl_->on_part(payload); break;
      case context::RESOURCE_ADV: impl_->on_advertisement(payload); break;
      case context::RESOURCE_REQ: impl_->on_part_request(payload, packet); break;
      case context::RESOURCE_HMU: impl_->on_hashmap_update(payload); break;
      case context::RESOURCE_PRF: impl_->on_proof(payload); break;
      case context::RESOURCE_ICL: impl_->on_sender_cancel(payload); break;
      case context::RESOURCE_RCL: impl_->on_receiver_cancel(payload); break;
      case context::CACHE_REQUEST: impl_->on_cache_request(payload); break;
      default: break;
    }
  } catch (const std::exception&) {
    // Out of memory or a failing library call while handling network input: drop it.
  }
  impl_->flush(lock);
}

void ResourceManager::tick(std::chrono::steady_clock::time_point now) {
  MutexLock lock(impl_->mutex);
  impl_->reap_abandoned();
  impl_->tick_outgoing(now);
  impl_->tick_incoming(now);
  impl_->flush(lock);
}

bool ResourceManager::busy() const {
  MutexLock lock(impl_->mutex);
  return !impl_->outgoing.empty() || !impl_->incoming.empty() || !impl_->assemblies.empty();
}

void ResourceManager::close() {
  // The alarm takes the mutex when it rings: stopped before the mutex is held.
  impl_->alarm.stop();
  MutexLock lock(impl_->mutex);
  auto outgoing = std::move(impl_->outgoing);
  impl_->outgoing.clear();
  for (auto& out : outgoing) {
    impl_->abandon(out);
    impl_->report_outgoing(out, false);
  }
  auto workers = std::move(impl_->abandoned);
  impl_->abandoned.clear();
  std::set<std::shared_ptr<Assembly>> open;
  for (auto& [hash, in] : impl_->incoming) open.insert(in.assembly);
  for (auto& [hash, assembly] : impl_->assemblies) open.insert(assembly);
  impl_->incoming.clear();
  for (auto& assembly : open) impl_->conclude_incoming(assembly, Outcome::Failed);
  impl_->flush(lock);
  // No preparation outlives the link: wait for those still running (the lock is not needed).
  for (auto& worker : workers) worker.wait();
}

std::shared_ptr<SegmentCache> make_segment_cache(std::size_t max_entries, std::size_t max_bytes) {
  return std::make_shared<SegmentCache>(max_entries, max_bytes);
}

ResourceLayerFactory resource_layer_factory(ResourceManagerConfig config) {
  if (!config.segment_cache) config.segment_cache = make_segment_cache();
  return [config](ResourceLink& link) { return std::make_unique<ResourceManager>(link, config); };
}

}  // namespace rns
