// Resources: known-answer vectors byte for byte, and transfers between two in-memory peers
// (lossless, lossy, vanishing, hostile).
#include "rns/resource.hpp"

#include "bz2.hpp"
#include "resource_wire.hpp"
#include "rns/crypto.hpp"
#include "segment_cache.hpp"
#include "thread_budget.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace rns {
namespace {

using Clock = std::chrono::steady_clock;
using testing::link_vectors;
using testing::unhex;

Bytes hex(const nlohmann::json& value) { return unhex(value.get<std::string>()); }

// The three contexts excepted here travel without link encryption: resource parts are slices of a
// stream encrypted beforehand, and proofs go in clear. Both send_packet and deliver ask this
// function; if they disagreed, plain bytes would be decrypted or ciphertext handed over as
// plaintext.
bool encrypted_context(std::uint8_t ctx) {
  return ctx != context::RESOURCE && ctx != context::CACHE_REQUEST && ctx != context::RESOURCE_PRF;
}

// One side of a link, in memory: records what the resource layer sends and hands over.
class FakeLink final : public ResourceLink {
 public:
  // Keeps the payload next to the packet, so a test can compare the message with a vector and also
  // pass the packet on to the other side.
  struct Sent {
    std::uint8_t context;
    Bytes plaintext;  // payload before link encryption
    Packet packet;
  };

  // The two ends of a link need the same id and key, or neither can decrypt what the other sends.
  FakeLink(Bytes link_id, Bytes key, std::size_t mtu) : id_(std::move(link_id)), token_(key), mtu_(mtu) {}

  // Mutable because encrypt() is const but takes values off the front. They have to be listed in
  // the order in which the manager encrypts.
  mutable std::deque<Bytes> ivs;  // IVs to use, in order, before random ones
  mutable std::mutex sent_mutex;  // guards `sent` while packets are sent (a manager's timer thread sends too)
  std::vector<Sent> sent;
  std::map<Bytes, std::size_t> expected_responses;  // request id → size cap
  // While this stays 0, accepts_request refuses a request of even one byte.
  std::size_t request_cap = 0;
  std::vector<std::pair<ResourceKind, Bytes>> received;
  int failed = 0;
  int teardowns = 0;
  double last_progress = 0;
  TransferProgress last_transfer;

  const Bytes& link_id() const override { return id_; }
  bool is_initiator() const override { return true; }
  std::size_t mtu() const override { return mtu_; }
  std::size_t mdu() const override { return link_mdu(mtu_); }
  // A fixed 50 ms, on which the retry times below rest: 4 × RTT is 0.2 s.
  double rtt() const override { return 0.05; }
  LinkStatus status() const override { return LinkStatus::Active; }
  Bytes encrypt(ByteView plaintext) const override {
    if (ivs.empty()) return token_.encrypt(plaintext);
    Bytes iv = ivs.front();
    ivs.pop_front();
    return token_.encrypt_with_iv(plaintext, iv);
  }
  std::optional<Bytes> decrypt(ByteView token) const override { return token_.decrypt(token); }
  // Nothing is delivered here: the packet is only recorded, and Pair::run or the test itself
  // passes it on, drops it or inspects it.
  std::optional<Packet> send_packet(std::uint8_t ctx, ByteView payload) override {
    Packet p = packet(PacketType::Data, ctx, encrypted_context(ctx) ? encrypt(payload) : Bytes(payload.begin(), payload.end()));
    std::lock_guard lock(sent_mutex);
    sent.push_back({ctx, Bytes(payload.begin(), payload.end()), p});
    return p;
  }
  // Proofs are not encrypted, so plaintext and packet data are the same bytes.
  std::optional<Packet> send_proof_packet(std::uint8_t ctx, ByteView payload) override {
    Packet p = packet(PacketType::Proof, ctx, Bytes(payload.begin(), payload.end()));
    std::lock_guard lock(sent_mutex);
    sent.push_back({ctx, p.data, p});
    return p;
  }
  // Packets of this context sent so far; safe while a manager's own threads send.
  std::size_t count(std::uint8_t ctx) const {
    std::lock_guard lock(sent_mutex);
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.context == ctx; }));
  }
  // `nullopt` means that no such request is outstanding, which is not the same as a cap of 0.
  std::optional<std::size_t> expects_response(ByteView request_id) override {
    auto it = expected_responses.find(Bytes(request_id.begin(), request_id.end()));
    if (it == expected_responses.end()) return std::nullopt;
    return it->second;
  }
  bool accepts_request(std::size_t data_size) override { return data_size <= request_cap; }
  void response_progress(ByteView, const TransferProgress& progress) override {
    last_progress = progress.fraction;
    last_transfer = progress;
  }
  void resource_received(ResourceKind kind, std::optional<Bytes>, Bytes data) override { received.emplace_back(kind, std::move(data)); }
  void resource_failed(ResourceKind, std::optional<Bytes>) override { ++failed; }
  void teardown() override { ++teardowns; }

  // Also used by the tests to build packets the managers never sent, addressed to this link.
  Packet packet(PacketType type, std::uint8_t ctx, Bytes data) const {
    Packet p;
    p.packet_type = type;
    p.destination_type = DestinationType::Link;
    p.destination_hash = id_;
    p.context = ctx;
    p.data = std::move(data);
    return p;
  }

 private:
  Bytes id_;
  crypto::Token token_;
  std::size_t mtu_;
};

// Hands a packet to a resource layer the way a link does: decrypted where it was encrypted.
void deliver(ResourceManager& to, const FakeLink& link, const Packet& packet) {
  // Plaintext and original packet are both handed over. What fails to decrypt is dropped without a
  // word, and the manager never hears of it.
  if (encrypted_context(packet.context)) {
    auto plain = link.decrypt(packet.data);
    if (!plain) return;
    to.on_packet(packet.context, *plain, packet);
  } else {
    to.on_packet(packet.context, packet.data, packet);
  }
}

// Random source that hands out fixed values first.
std::function<Bytes(std::size_t)> fixed_random(std::vector<Bytes> values) {
  // The queue is shared because a std::function is copied along with its config; all copies then
  // draw from one sequence and no value comes twice. The fixed values are returned whatever length
  // was asked for, so they must be listed in the order of the calls and have the right sizes.
  auto queue = std::make_shared<std::deque<Bytes>>(values.begin(), values.end());
  return [queue](std::size_t n) {
    if (queue->empty()) return crypto::random_bytes(n);
    Bytes v = queue->front();
    queue->pop_front();
    return v;
  };
}

// A static, so that a reference can be returned and the vector is decoded only once; the key below
// works the same way.
const Bytes& vector_link_id() {
  static Bytes id = hex(link_vectors()["link_request"]["link_id"]);
  return id;
}
const Bytes& vector_key() {
  static Bytes key = hex(link_vectors()["key_derivation"]["derived_key"]);
  return key;
}

TEST(ResourceVectors, Constants) {
  const auto& c = link_vectors()["constants"];
  // 500 and 8192 are the two MTUs the transfer tests run with.
  EXPECT_EQ(resource_sdu(500), c["resource_sdu_at_mtu500"].get<std::size_t>());
  EXPECT_EQ(resource_sdu(8192), c["resource_sdu_at_mtu8192"].get<std::size_t>());
  EXPECT_EQ(resource::kHashmapMaxLength, c["HASHMAP_MAX_LEN"].get<std::size_t>());
  EXPECT_EQ(resource::kCollisionGuardSize, c["COLLISION_GUARD_SIZE"].get<std::size_t>());
  EXPECT_EQ(resource::kMaxEfficientSize, c["MAX_EFFICIENT_SIZE"].get<std::size_t>());
}

// Walks one exchange by hand and compares each message: advertisement, part request, two parts,
// proof. That works only because the random values, the IVs and the clock are fixed on both sides.
TEST(ResourceVectors, ResponseResourceByteForByte) {
  const auto& v = link_vectors()["response_resource"];
  auto now = Clock::now();
  ResourceManagerConfig sender_config;
  sender_config.clock = [&] { return now; };
  // The sender draws twice: first the prefix put before the data, then the random hash.
  sender_config.random = fixed_random({hex(v["random_prefix"]), hex(v["random_hash"])});
  FakeLink sender_link(vector_link_id(), vector_key(), 500);
  // The data stream is encrypted before the advertisement that describes it, so its IV comes
  // first; swapped, both would differ from the vectors.
  sender_link.ivs = {hex(v["iv"]), hex(v["advertisement_iv"])};
  ResourceManager sender(sender_link, sender_config);

  ResourceManagerConfig receiver_config;
  receiver_config.clock = [&] { return now; };
  FakeLink receiver_link(vector_link_id(), vector_key(), 500);
  receiver_link.ivs = {hex(v["first_part_request_iv"])};
  Bytes request_id = hex(v["request_id"]);
  // Without this entry the receiver would refuse the response, as no request for it would be
  // outstanding.
  receiver_link.expected_responses[request_id] = 1 << 20;
  ResourceManager receiver(receiver_link, receiver_config);

  // Empty until the callback has run, which tells `not finished yet` from `failed`.
  std::optional<bool> delivered;
  ResourceSendOptions options;
  options.kind = ResourceKind::Response;
  options.request_id = request_id;
  sender.send(hex(v["uncompressed_data"]), options, [&](bool ok) { delivered = ok; });

  // Sending puts out only the advertisement; the parts wait until the receiver asks for them.
  ASSERT_EQ(sender_link.sent.size(), 1u);
  EXPECT_EQ(to_hex(sender_link.sent[0].plaintext), v["advertisement_packed"].get<std::string>());
  EXPECT_EQ(to_hex(sender_link.sent[0].packet.pack()), v["advertisement_packet"].get<std::string>());

  deliver(receiver, receiver_link, sender_link.sent[0].packet);
  ASSERT_EQ(receiver_link.sent.size(), 1u);
  EXPECT_EQ(to_hex(receiver_link.sent[0].plaintext), v["first_part_request_plaintext"].get<std::string>());
  EXPECT_EQ(to_hex(receiver_link.sent[0].packet.pack()), v["first_part_request_packet"].get<std::string>());

  deliver(sender, sender_link, receiver_link.sent[0].packet);
  // The advertisement plus the two parts requested.
  ASSERT_EQ(sender_link.sent.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(to_hex(sender_link.sent[1 + i].packet.pack()), v["parts"][i]["packet"].get<std::string>()) << "part " << i;
    deliver(receiver, receiver_link, sender_link.sent[1 + i].packet);
    // The bytes reported are those of the parts as they travelled, out of the whole transfer.
    EXPECT_EQ(receiver_link.last_transfer.received_bytes, i == 0 ? sender_link.sent[1].packet.data.size()
                                                                 : receiver_link.last_transfer.total_bytes);
    EXPECT_EQ(receiver_link.last_transfer.total_bytes,
              sender_link.sent[1].packet.data.size() + sender_link.sent[2].packet.data.size());
  }
  // The second packet is the proof, sent as soon as the last part has completed the data.
  ASSERT_EQ(receiver_link.sent.size(), 2u);
  EXPECT_EQ(to_hex(receiver_link.sent[1].packet.pack()), v["proof_packet"].get<std::string>());
  ASSERT_EQ(receiver_link.received.size(), 1u);
  EXPECT_EQ(receiver_link.received[0].first, ResourceKind::Response);
  EXPECT_EQ(receiver_link.received[0].second, hex(v["uncompressed_data"]));
  EXPECT_DOUBLE_EQ(receiver_link.last_progress, 1.0);

  // The sender reports success only now: having sent all parts is not enough, the proof has to
  // arrive.
  deliver(sender, sender_link, receiver_link.sent[1].packet);
  EXPECT_EQ(delivered, std::optional<bool>(true));
  EXPECT_FALSE(sender.busy());
  EXPECT_FALSE(receiver.busy());
}

// Makes reproducible data by hashing a fixed text followed by a counter, 32 bytes at a time: 37120
// bytes take exactly 1160 hashes, with counters 0 to 1159. Other lengths are cut by the resize at
// the end.
Bytes hmu_payload(std::size_t length) {
  Bytes out;
  for (std::uint32_t i = 0; out.size() < length; ++i) {
    Bytes input = to_bytes("rns-hmu-vector");
    // The counter is appended as four bytes, highest first; another byte order would give a
    // payload whose hash is not the vector's.
    for (int b = 3; b >= 0; --b) input.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
    Bytes h = crypto::sha256(input);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(length);
  return out;
}

// Two in-memory peers joined by a queue; a fake clock advances with every packet and,
// when the queue runs dry, in steps of 100 ms with both sides ticked.
struct Pair {
  // Fake time, moved on only by run(). A test may take 600 s of it without waiting.
  Clock::time_point now = Clock::now();
  Bytes link_id;
  Bytes key;
  // The order of these members matters: the links are built from the id and key above, and the
  // managers below, which refer to the links, are destroyed before them.
  FakeLink a_link, b_link;
  std::unique_ptr<ResourceManager> a, b;
  // Index of the next packet to take from each side's record. Raising it makes run() skip packets,
  // as the hashmap test does.
  std::size_t a_seen = 0, b_seen = 0;
  // Asked once for each packet in either direction, so a test can also count or time the traffic
  // with it.
  std::function<bool(const Packet&)> drop = [](const Packet&) { return false; };
  // Counts only packets that were not dropped.
  std::size_t delivered = 0;

  explicit Pair(std::size_t mtu, ResourceManagerConfig config = {}, ResourceManagerConfig sender_config = {},
                Bytes id = crypto::random_bytes(16), Bytes link_key = crypto::random_bytes(64))
      : link_id(std::move(id)), key(std::move(link_key)), a_link(link_id, key, mtu), b_link(link_id, key, mtu) {
    // Replaces any clock the caller has set. Note the argument order: the first config belongs to
    // the receiver `b`, the second to the sender `a`.
    sender_config.clock = config.clock = [this] { return now; };
    a = std::make_unique<ResourceManager>(a_link, sender_config);
    b = std::make_unique<ResourceManager>(b_link, config);
  }

  // Moves packets until `done` or the fake time limit; returns whether `done` became true.
  bool run(const std::function<bool()>& done, double limit_seconds = 600) {
    // The limit is in fake seconds as well; it ends a transfer that would otherwise go on retrying
    // for ever.
    auto deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds));
    // `done` is looked at only between rounds, so packets already queued are still moved after it
    // has become true.
    while (!done() && now < deadline) {
      bool moved = false;
      while (a_seen < a_link.sent.size()) {
        Packet p = a_link.sent[a_seen++].packet;
        // A dropped packet costs the same 200 µs as a delivered one.
        now += std::chrono::microseconds(200);
        moved = true;
        if (!drop(p)) {
          deliver(*b, b_link, p);
          ++delivered;
        }
      }
      while (b_seen < b_link.sent.size()) {
        Packet p = b_link.sent[b_seen++].packet;
        now += std::chrono::microseconds(200);
        moved = true;
        if (!drop(p)) {
          deliver(*a, a_link, p);
          ++delivered;
        }
      }
      // Timers run only when neither side had a packet to move, so a time-out here means real
      // silence and not a slow loop.
      if (!moved) {
        now += std::chrono::milliseconds(100);
        a->tick(now);
        b->tick(now);
      }
    }
    return done();
  }
};

TEST(ResourceVectors, HashmapUpdateByteForByte) {
  const auto& v = link_vectors()["hashmap_update_resource"];
  Bytes payload = hmu_payload(37120);
  ASSERT_EQ(to_hex(crypto::sha256(payload)), v["payload_sha256"].get<std::string>());

  ResourceManagerConfig sender_config;
  sender_config.random = fixed_random({hex(v["random_prefix"]), hex(v["random_hash"])});
  ResourceManagerConfig receiver_config;
  // Plain resources, those that are neither request nor response, are refused by default; the size
  // cap has to be set for this one to be taken.
  receiver_config.max_plain_size = 1 << 20;
  Pair pair(500, receiver_config, sender_config, vector_link_id(), vector_key());
  // Only the stream's IV is fixed. The advertisement is compared as plaintext below, so its own IV
  // may be random.
  pair.a_link.ivs = {hex(v["iv"])};
  std::optional<bool> delivered;
  pair.a->send(payload, {}, [&](bool ok) { delivered = ok; });
  ASSERT_EQ(pair.a_link.sent.size(), 1u);
  EXPECT_EQ(to_hex(pair.a_link.sent[0].plaintext), v["advertisement_packed"].get<std::string>());

  // The sender answers an exhausted request with the parts asked for and the next hashmap segment.
  FakeLink probe(pair.link_id, pair.key, 500);
  // The probe shares id and key with the pair, so the sender can't tell this request from one of
  // the receiver's.
  Packet request = probe.packet(PacketType::Data, context::RESOURCE_REQ, probe.encrypt(hex(v["first_exhausted_request_plaintext"])));
  std::size_t before = pair.a_link.sent.size();
  deliver(*pair.a, pair.a_link, request);
  // Five parts and one hashmap update, with the update last.
  ASSERT_EQ(pair.a_link.sent.size(), before + 6);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pair.a_link.sent[before + i].context, context::RESOURCE);
  EXPECT_EQ(pair.a_link.sent.back().context, context::RESOURCE_HMU);
  EXPECT_EQ(to_hex(pair.a_link.sent.back().plaintext), v["hmu_plaintext"].get<std::string>());

  // The whole transfer, between the two peers, ends in the exact proof.
  pair.a_seen = pair.a_link.sent.size();  // the probe's answers are not for the receiver
  // Its index is below the a_seen just set, so run() would never deliver the advertisement; it is
  // handed over here instead.
  deliver(*pair.b, pair.b_link, pair.a_link.sent[0].packet);
  ASSERT_TRUE(pair.run([&] { return delivered.has_value(); }));
  EXPECT_TRUE(*delivered);
  ASSERT_EQ(pair.b_link.received.size(), 1u);
  EXPECT_EQ(pair.b_link.received[0].second, payload);
  bool proof_seen = false;
  bool hmu_seen = false;
  // If more than one proof was sent, the last one decides.
  for (const auto& s : pair.b_link.sent) {
    if (s.context == context::RESOURCE_PRF) proof_seen = to_hex(s.plaintext) == v["proof_payload"].get<std::string>();
  }
  for (const auto& s : pair.a_link.sent) hmu_seen = hmu_seen || s.context == context::RESOURCE_HMU;
  EXPECT_TRUE(proof_seen);
  EXPECT_TRUE(hmu_seen);
}

// Builds compressible text from a fixed seed, so equal sizes give equal bytes and documents of
// different size share their beginning. The result is a little shorter than `size`.
Bytes json_document(std::size_t size) {
  std::mt19937 rng(7);
  std::string out = "{\"sites\":[";
  // The 200 bytes leave room for a last entry and the closing brackets. The subtraction is
  // unsigned, so `size` has to be at least 200: a smaller one would wrap to a huge limit.
  for (int i = 0; out.size() < size - 200; ++i) {
    out += "{\"id\":\"site-" + std::to_string(i) + "\",\"url\":\"https://example.org/" + std::to_string(rng()) +
           "\",\"title\":\"Page " + std::to_string(rng() % 100000) + "\",\"rank\":" + std::to_string(rng() % 1000) + "},";
  }
  // Overwrites the comma after the last entry.
  out.back() = ']';
  out += "}";
  return to_bytes(out);
}

struct TransferCase {
  const char* name;
  std::size_t mtu;
  std::size_t size;
  bool json;
  int drop_every;  // 0: lossless
};

class ResourceTransfer : public ::testing::TestWithParam<TransferCase> {};

// Sends one response between two peers, with or without loss, and checks the data, the size of
// each packet sent by `a` and the number of advertisements and hashmap updates.
TEST_P(ResourceTransfer, ArrivesWhole) {
  const TransferCase& c = GetParam();
  ResourceManagerConfig config;
  Pair pair(c.mtu, config);
  Bytes request_id = crypto::random_bytes(16);
  // 4 MiB, above the largest case of 1.5 MiB, so the cap never decides the outcome.
  pair.b_link.expected_responses[request_id] = 4 << 20;
  Bytes data = c.json ? json_document(c.size) : crypto::random_bytes(c.size);
  std::size_t counter = 0;
  // Counts packets of both directions together: with 7, the 7th, 14th and 21st are lost, be they
  // parts, requests or proofs.
  if (c.drop_every) pair.drop = [&](const Packet&) { return ++counter % c.drop_every == 0; };

  std::optional<bool> delivered;
  ResourceSendOptions options;
  options.kind = ResourceKind::Response;
  options.request_id = request_id;
  pair.a->send(data, options, [&](bool ok) { delivered = ok; });
  // Waits for both ends, since the receiver has the data before its proof reaches the sender.
  ASSERT_TRUE(pair.run([&] { return delivered.has_value() && !pair.b_link.received.empty(); }));
  EXPECT_TRUE(*delivered);
  EXPECT_EQ(pair.b_link.received[0].second, data);
  EXPECT_EQ(pair.b_link.failed, 0);
  EXPECT_FALSE(pair.a->busy());
  EXPECT_FALSE(pair.b->busy());
  // pack() gets the link's MTU because packets on the 8192 link exceed the default limit.
  for (const auto& s : pair.a_link.sent) EXPECT_LE(s.packet.pack(c.mtu).size(), c.mtu);

  std::size_t advertisements = 0, updates = 0;
  for (const auto& s : pair.a_link.sent) {
    advertisements += s.context == context::RESOURCE_ADV;
    updates += s.context == context::RESOURCE_HMU;
  }
  // An advertisement carries at most 74 map hashes. Even at 500 bytes a part that covers 74 × 500
  // = 37000 bytes, so more than 64 KiB needs updates.
  if (c.mtu == 500 && c.size > 64 * 1024) {
    EXPECT_GT(updates, 0u);
  }
  // Data above this size is split, and each segment is advertised on its own: 1536 KiB make two.
  // Under loss the number is open, since advertisements are repeated.
  if (c.size > resource::kMaxEfficientSize && c.drop_every == 0) {
    EXPECT_EQ(advertisements, 2u);
  }
}

// The names become part of the test names, for which GoogleTest needs them unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, ResourceTransfer,
                         ::testing::Values(TransferCase{"Small8192", 8192, 10 * 1024, false, 0},
                                           TransferCase{"Small500", 500, 10 * 1024, false, 0},
                                           TransferCase{"Json8192", 8192, 1536 * 1024, true, 0},
                                           TransferCase{"Json500", 500, 1536 * 1024, true, 0},
                                           TransferCase{"Random500Lossy", 500, 100 * 1024, false, 7},
                                           TransferCase{"Json8192Lossy", 8192, 1536 * 1024, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResourcePeers, QueuedResourcesGoOneAfterAnother) {
  ResourceManagerConfig config;
  config.max_plain_size = 1 << 20;
  Pair pair(500, config);
  Bytes first = crypto::random_bytes(3000), second = crypto::random_bytes(5000);
  int done = 0;
  // Adds 1 for a success and 0 for a failure, so `done` reaches 2 only if both arrive.
  pair.a->send(first, {}, [&](bool ok) { done += ok; });
  pair.a->send(second, {}, [&](bool ok) { done += ok; });
  ASSERT_EQ(pair.a_link.sent.size(), 1u);  // only the first is advertised
  ASSERT_TRUE(pair.run([&] { return done == 2; }));
  ASSERT_EQ(pair.b_link.received.size(), 2u);
  EXPECT_EQ(pair.b_link.received[0].second, first);
  EXPECT_EQ(pair.b_link.received[1].second, second);
}

TEST(ResourcePeers, VanishingPeerFailsBothSidesAtTheDeadline) {
  ResourceManagerConfig config;
  config.max_plain_size = 1 << 20;
  Pair pair(500, config);
  std::optional<bool> delivered;
  pair.a->send(crypto::random_bytes(50000), {}, [&](bool ok) { delivered = ok; });
  // The receiver gets the advertisement and a few parts, then the network goes silent.
  pair.drop = [&](const Packet&) { return pair.delivered >= 6; };
  // After six deliveries both directions are cut, so neither side can tell the other that it gives
  // up: each has to end by its own timers.
  auto start = pair.now;
  // The limit is raised to an hour so that run() doesn't cut the wait short; the stricter bound of
  // five minutes is checked below.
  ASSERT_TRUE(pair.run([&] { return delivered.has_value() && pair.b_link.failed == 1; }, 3600));
  EXPECT_FALSE(*delivered);
  EXPECT_TRUE(pair.b_link.received.empty());
  EXPECT_LT(pair.now - start, std::chrono::minutes(5));
  EXPECT_FALSE(pair.a->busy());
  EXPECT_FALSE(pair.b->busy());
}

TEST(ResourcePeers, UnansweredAdvertisementIsRetriedThenCancelled) {
  Pair pair(500);
  std::optional<bool> delivered;
  // Sending only records the advertisement, so setting the drop rule afterwards still catches it.
  pair.a->send(crypto::random_bytes(1000), {}, [&](bool ok) { delivered = ok; });
  pair.drop = [](const Packet&) { return true; };
  ASSERT_TRUE(pair.run([&] { return delivered.has_value(); }));
  EXPECT_FALSE(*delivered);
  std::size_t ads = 0, cancels = 0;
  for (const auto& s : pair.a_link.sent) {
    ads += s.context == context::RESOURCE_ADV;
    cancels += s.context == context::RESOURCE_ICL;
  }
  // The first advertisement and its repeats. One cancel follows, sent although nobody is there to
  // hear it.
  EXPECT_EQ(ads, 1u + resource::kMaxAdvertisementRetries);
  EXPECT_EQ(cancels, 1u);
}

TEST(ResourcePeers, UnwantedResourcesAreRefused) {
  Pair pair(500);  // no plain resources, no outstanding requests
  std::optional<bool> delivered;
  ResourceSendOptions response;
  response.kind = ResourceKind::Response;
  response.request_id = crypto::random_bytes(16);
  pair.a->send(crypto::random_bytes(2000), {}, [&](bool ok) { delivered = ok; });
  ASSERT_TRUE(pair.run([&] { return delivered.has_value(); }));
  EXPECT_FALSE(*delivered);
  // Without the reset the next run() would see the old result and return at once.
  delivered.reset();
  pair.a->send(crypto::random_bytes(2000), response, [&](bool ok) { delivered = ok; });
  ASSERT_TRUE(pair.run([&] { return delivered.has_value(); }));
  EXPECT_FALSE(*delivered);
  // Two sends failed but only the response counts: a plain resource is reported through its
  // callback alone.
  EXPECT_EQ(pair.a_link.failed, 1);  // the outgoing response is reported to the link
  EXPECT_TRUE(pair.b_link.received.empty());
}

// A response the requester will not take (over its size cap) is refused and its request fails
// at once, not at the request's deadline; other refusals leave requests alone.
TEST(ResourcePeers, RefusedResponseFailsItsRequestAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::size_t> cap;  // nullopt: no such request outstanding
    std::uint8_t answer;             // what the requester sends back
    int failed;                      // requests failed at once
  };
  // The response has 5000 random bytes, so a cap of 1000 is exceeded and 1 << 20 is not. With no
  // request outstanding the answer is the same refusal, but there is nothing to fail.
  const std::vector<Case> cases = {
      {"over the requester's cap", 1000, context::RESOURCE_RCL, 1},
      {"for no outstanding request", std::nullopt, context::RESOURCE_RCL, 0},
      {"within the cap", 1 << 20, context::RESOURCE_REQ, 0},
  };
  for (const auto& c : cases) {
    Pair pair(500);
    Bytes request_id = crypto::random_bytes(16);
    if (c.cap) pair.b_link.expected_responses[request_id] = *c.cap;
    ResourceSendOptions options;
    options.kind = ResourceKind::Response;
    options.request_id = request_id;
    pair.a->send(crypto::random_bytes(5000), options, [](bool) {});
    // Delivered by hand, without run(): no time passes, so the answer and the failure checked
    // below are immediate reactions and not time-outs.
    deliver(*pair.b, pair.b_link, pair.a_link.sent.at(0).packet);
    ASSERT_EQ(pair.b_link.sent.size(), 1u) << c.name;
    EXPECT_EQ(pair.b_link.sent[0].context, c.answer) << c.name;
    EXPECT_EQ(pair.b_link.failed, c.failed) << c.name;
  }
}

// Some senders drop a part request that comes before their advertisement is registered: the
// receiver asks once more after max(4 × RTT, 25 ms) instead of waiting out the round, then
// leaves further losses to the normal retries.
TEST(ResourcePeers, LostFirstPartRequestIsSentAgainEarlyOnce) {
  struct Case {
    const char* name;
    std::size_t lost_requests;
  };
  for (const Case c : {Case{"first request lost", 1}, Case{"first and repeated request lost", 2}}) {
    ResourceManagerConfig config;
    config.max_plain_size = 1 << 20;
    Pair pair(8192, config);
    std::vector<Clock::time_point> requests;  // when the receiver's part requests went out
    pair.drop = [&](const Packet& p) {
      // Other packets pass and are not counted, so `requests` holds the times of part requests
      // only, dropped ones included.
      if (p.context != context::RESOURCE_REQ) return false;
      requests.push_back(pair.now);
      return requests.size() <= c.lost_requests;
    };
    const Bytes data = crypto::random_bytes(40000);
    std::optional<bool> delivered;
    pair.a->send(data, {}, [&](bool ok) { delivered = ok; });
    ASSERT_TRUE(pair.run([&] { return delivered.has_value(); })) << c.name;
    EXPECT_TRUE(*delivered) << c.name;
    ASSERT_EQ(pair.b_link.received.size(), 1u) << c.name;
    EXPECT_EQ(pair.b_link.received[0].second, data) << c.name;
    // Guards the indexing below: with two lost requests there must be a third.
    ASSERT_GE(requests.size(), c.lost_requests + 1) << c.name;
    // The repeat comes after 4 × RTT (0.2 s here) with the next tick; the round's own time-out
    // would be over 3 s on this link.
    EXPECT_LE(requests[1] - requests[0], std::chrono::milliseconds(300)) << c.name;
    // 250 ms is more than the 0.2 s of the early repeat, so the third request has to come from the
    // normal retry.
    if (c.lost_requests == 2) EXPECT_GE(requests[2] - requests[1], std::chrono::milliseconds(250)) << c.name;
  }
}

// Linux lists one entry for each thread of the process in this directory.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// In real time the repeat does not wait for a tick: the manager wakes itself, every link's
// manager on the same one thread.
TEST(ResourceTimers, FirstPartRequestIsRepeatedBetweenTicks) {
  // The links come before the managers that refer to them. Each set of peers is kept behind a
  // unique_ptr, as links hold a mutex and can't move when the vector grows.
  struct Peers {
    Bytes id = crypto::random_bytes(16), key = crypto::random_bytes(64);
    FakeLink a_link{id, key, 8192}, b_link{id, key, 8192};
    ResourceManager sender{a_link};
    ResourceManager receiver;
    explicit Peers(const ResourceManagerConfig& config) : receiver(b_link, config) {}
  };
  ResourceManagerConfig config;
  config.max_plain_size = 1 << 20;
  // Taken before any manager exists, so that the comparison below shows what twenty of them add.
  const std::size_t threads_before = thread_count();
  std::vector<std::unique_ptr<Peers>> links;
  for (int i = 0; i < 20; ++i) {
    links.push_back(std::make_unique<Peers>(config));
    Peers& p = *links.back();
    p.sender.send(crypto::random_bytes(40000), {}, [](bool) {});
    // Taking the advertisement makes the receiver send its first part request at once; the repeat
    // is what the timer has to add.
    deliver(p.receiver, p.b_link, p.a_link.sent.at(0).packet);
    EXPECT_EQ(p.b_link.count(context::RESOURCE_REQ), 1u);
  }
  // Nothing is delivered to the senders and tick() is never called.
  const auto until = Clock::now() + std::chrono::seconds(5);
  auto all_repeated = [&] {
    // Reads through count(), which takes the lock, because the timer thread may be sending at the
    // same moment.
    return std::all_of(links.begin(), links.end(), [](const auto& p) { return p->b_link.count(context::RESOURCE_REQ) >= 2; });
  };
  while (!all_repeated() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(all_repeated());
  // One more thread at most for all twenty links; a thread for each manager would show up here as
  // twenty.
  EXPECT_LE(thread_count(), threads_before + 1);
  // Waits another 4 × RTT, long enough for a second repeat at the same interval to show if there
  // were one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& p : links) EXPECT_EQ(p->b_link.count(context::RESOURCE_REQ), 2u);  // once only
  for (auto& p : links) p->receiver.close();
}

// The segment after the advertised one is prepared on a worker; closing or destroying the
// manager in the middle waits for it (under AddressSanitizer nothing is touched after it is gone).
TEST(ResourcePeers, ClosingWhileTheNextSegmentIsPreparedIsClean) {
  const Bytes data = json_document(3 * resource::kMaxEfficientSize - 1000);  // three segments
  // Once with an explicit close, which reports the failure to the callback before it returns, and
  // once with the destructor alone.
  for (bool close_first : {true, false}) {
    Pair pair(8192);
    std::optional<bool> delivered;
    pair.a->send(data, {}, [&](bool ok) { delivered = ok; });
    ASSERT_EQ(pair.a_link.sent.size(), 1u);
    if (close_first) {
      pair.a->close();
      EXPECT_EQ(delivered, std::optional<bool>(false));
    }
    // Destroys only the manager; the link and the clock it uses live on in the pair until the end
    // of the round.
    pair.a.reset();
  }
}

// With every spare thread of the process taken, blocks are compressed and segments prepared on
// the calling thread instead: the same stream, the same transfer.
TEST(ResourcePeers, WithNoThreadToSpareTheWorkIsDoneInline) {
  const Bytes data = json_document(resource::kMaxEfficientSize + 200000);  // two segments
  const bz2::BlockRun parallel = bz2::compress_run(data);
  int taken = 0;
  while (detail::ThreadBudget::take()) ++taken;
  // If no thread could be taken, the runs before and after would be made under the same conditions
  // and the comparison would show nothing.
  ASSERT_GT(taken, 0);
  const bz2::BlockRun inline_run = bz2::compress_run(data);
  EXPECT_EQ(inline_run.bits, parallel.bits);

  ResourceManagerConfig config;
  config.max_plain_size = 4 << 20;
  Pair pair(8192, config);
  std::optional<bool> delivered;
  pair.a->send(data, {}, [&](bool ok) { delivered = ok; });
  // The result is kept and the threads are given back before it is asserted: a failing ASSERT
  // leaves the function at once, and later tests would find the budget empty.
  const bool done = pair.run([&] { return delivered.has_value(); });
  for (int i = 0; i < taken; ++i) detail::ThreadBudget::give();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*delivered);
  ASSERT_EQ(pair.b_link.received.size(), 1u);
  EXPECT_EQ(pair.b_link.received[0].second, data);
}

// One shared cache: the second link gets its response from the first link's compression,
// byte for byte its own (the request id differs), encrypted with its own key.
TEST(ResourceCache, SecondLinkGetsTheCachedCompressionWithItsOwnRequestId) {
  auto cache = std::make_shared<SegmentCache>(4, 32u << 20);
  const Bytes json = json_document(1536 * 1024);
  const Value body(std::string(json.begin(), json.end()));
  std::vector<std::size_t> hits;
  for (int link = 0; link < 2; ++link) {
    ResourceManagerConfig sender_config;
    sender_config.segment_cache = cache;
    // A new pair for each round has its own random id and key; the cache is all that the two links
    // share.
    Pair pair(8192, {}, sender_config);
    const Bytes request_id = crypto::random_bytes(16);
    // The request id is packed in front of the body, so the two responses differ in their first
    // bytes. Their bodies can match in the cache only if that prefix is compressed apart.
    const Bytes response = pack_response(request_id, body);
    pair.b_link.expected_responses[request_id] = 64u << 20;
    ResourceSendOptions options;
    options.kind = ResourceKind::Response;
    options.request_id = request_id;
    std::optional<bool> delivered;
    pair.a->send(response, options, [&](bool ok) { delivered = ok; });
    ASSERT_TRUE(pair.run([&] { return delivered.has_value(); }));
    EXPECT_TRUE(*delivered);
    ASSERT_EQ(pair.b_link.received.size(), 1u);
    EXPECT_EQ(pair.b_link.received[0].second, response);
    auto ad = ResourceAdvertisement::unpack(pair.a_link.sent.at(0).plaintext);
    ASSERT_TRUE(ad);
    EXPECT_TRUE(ad->compressed());
    hits.push_back(cache->hits());
  }
  // The first link finds nothing and fills the cache; the second finds both its segments there.
  // The two entries below show that it added none of its own.
  EXPECT_EQ(hits, (std::vector<std::size_t>{0, 2}));  // both segments of the second link
  EXPECT_EQ(cache->entries(), 2u);
}

TEST(ResourceCache, BoundsAndConcurrentCallers) {
  std::atomic<int> compressions{0};
  auto compress = [&](ByteView bytes) {
    ++compressions;
    // The pause makes it likely that the second caller arrives while the first is still
    // compressing, which is the case to be tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return bz2::compress_run(bytes);
  };
  const Bytes a = json_document(20000), b = json_document(30000), c = crypto::random_bytes(50000);

  // Two callers at once for the same bytes: one compression, one result.
  SegmentCache shared(4, 1 << 20);
  SegmentCache::Run first, second;
  std::thread other([&] { first = shared.get(a, compress); });
  // Runs in this thread while `other` asks for the same bytes; whichever comes second has to take
  // the first one's result.
  second = shared.get(a, compress);
  other.join();
  EXPECT_EQ(compressions.load(), 1);
  // Compares the handles, so both callers hold the same run and not just equal bytes.
  EXPECT_EQ(first, second);

  // Entries: the least recently used goes.
  SegmentCache two(2, 1 << 20);
  compressions = 0;
  // The counter goes 1 for a, 2 for b, stays for the second a, and 3 for c, which pushes out b.
  // The next a is still found, so it stays at 3; asking for b again makes it 4.
  two.get(a, compress);
  two.get(b, compress);
  two.get(a, compress);  // a is now the most recent
  two.get(c, compress);  // b goes
  EXPECT_EQ(two.entries(), 2u);
  two.get(a, compress);
  EXPECT_EQ(compressions.load(), 3);
  two.get(b, compress);
  EXPECT_EQ(compressions.load(), 4);

  // Bytes: nothing above the bound is kept, but the caller still gets it.
  SegmentCache small(16, 1000);
  // 50000 random bytes hardly shrink, so the run is far above the bound of 1000 bytes.
  auto run = small.get(c, compress);
  ASSERT_TRUE(run);
  EXPECT_EQ(bz2::decompress(bz2::join({run.get()}), c.size()), std::optional<Bytes>(c));
  EXPECT_EQ(small.entries(), 0u);
  EXPECT_EQ(small.bytes(), 0u);
  // After its last call `two` holds a and b, so this bound has room for just those; the random c
  // must not take the total above it.
  SegmentCache few_bytes(16, two.bytes());
  few_bytes.get(a, compress);
  few_bytes.get(b, compress);
  few_bytes.get(c, compress);
  EXPECT_LE(few_bytes.bytes(), two.bytes());
}

// Advertisements a peer may forge; none may be taken on or allocate beyond the caps.
TEST(ResourceHostile, AdvertisementsOutsideTheLimitsAreRefused) {
  // A valid advertisement that the cases below change: 1000 bytes travel as 3 parts at MTU 500,
  // with 4 bytes of hashmap for each, 12 in all.
  ResourceAdvertisement good;
  good.transfer_size = 1000;
  good.data_size = 900;
  good.parts = 3;
  good.hash = Bytes(32, 1);
  good.random_hash = Bytes(4, 2);
  good.original_hash = good.hash;
  good.flags = resource::kFlagEncrypted;
  good.hashmap = Bytes(12, 3);

  struct Case {
    const char* name;
    std::function<void(ResourceAdvertisement&)> change;
  };
  // Each row breaks a rule of the valid one. For instance, 70000 is above the plain cap of 65536
  // set below, 16 bytes of hashmap are 4 entries for 3 parts, and 11 bytes are no whole number of
  // entries.
  std::vector<Case> cases = {
      {"huge transfer", [](auto& a) { a.transfer_size = 1ull << 40; }},
      {"transfer above three segments", [](auto& a) { a.transfer_size = resource::kMaxTransferSize + 1; }},
      {"tiny transfer", [](auto& a) { a.transfer_size = 10; }},
      {"huge data", [](auto& a) { a.data_size = 1ull << 40; }},
      {"data above the plain cap", [](auto& a) { a.data_size = 70000; }},
      {"absurd segment count", [](auto& a) { a.total_segments = 1u << 30, a.segment_index = 1, a.flags |= resource::kFlagSplit; }},
      {"segment beyond the count", [](auto& a) { a.segment_index = 2; }},
      {"later segment of nothing", [](auto& a) { a.segment_index = 2, a.total_segments = 2, a.data_size = 2000000, a.flags |= resource::kFlagSplit; }},
      {"hashmap longer than the parts", [](auto& a) { a.hashmap = Bytes(16, 3); }},
      {"hashmap above 74 entries", [](auto& a) { a.transfer_size = 200000, a.hashmap = Bytes(75 * 4, 3); }},
      {"ragged hashmap", [](auto& a) { a.hashmap = Bytes(11, 3); }},
      {"empty hashmap", [](auto& a) { a.hashmap.clear(); }},
      {"not encrypted", [](auto& a) { a.flags = 0; }},
      {"response without request id", [](auto& a) { a.flags |= resource::kFlagIsResponse; }},
      {"response for nothing outstanding", [](auto& a) { a.flags |= resource::kFlagIsResponse, a.request_id = Bytes(16, 9); }},
  };
  for (const auto& c : cases) {
    ResourceManagerConfig config;
    config.max_plain_size = 65536;
    Pair pair(500, config);
    // A copy, so that one case doesn't carry over into the next.
    ResourceAdvertisement ad = good;
    c.change(ad);
    Packet p = pair.a_link.packet(PacketType::Data, context::RESOURCE_ADV, {});
    // Goes straight to the manager with the plaintext, so the empty packet serves only as its
    // envelope.
    pair.b->on_packet(context::RESOURCE_ADV, ad.pack(), p);
    EXPECT_FALSE(pair.b->busy()) << c.name;
    // One packet, the refusal: the sender is told, and no part is ever requested.
    ASSERT_EQ(pair.b_link.sent.size(), 1u) << c.name;
    EXPECT_EQ(pair.b_link.sent[0].context, context::RESOURCE_RCL) << c.name;
  }

  // The unchanged one is taken, and a second copy of it is ignored.
  ResourceManagerConfig config;
  config.max_plain_size = 65536;
  Pair pair(500, config);
  Packet p = pair.a_link.packet(PacketType::Data, context::RESOURCE_ADV, {});
  pair.b->on_packet(context::RESOURCE_ADV, good.pack(), p);
  // A repeated advertisement must not start the transfer again or send a second part request.
  pair.b->on_packet(context::RESOURCE_ADV, good.pack(), p);
  EXPECT_TRUE(pair.b->busy());
  ASSERT_EQ(pair.b_link.sent.size(), 1u);
  EXPECT_EQ(pair.b_link.sent[0].context, context::RESOURCE_REQ);
}

TEST(ResourceHostile, MalformedPacketsAreDropped) {
  ResourceManagerConfig config;
  config.max_plain_size = 65536;
  Pair pair(500, config);
  Packet p = pair.a_link.packet(PacketType::Data, context::RESOURCE_ADV, {});
  // Broken msgpack: 8b announces a map of 11 entries and stops, dd and df with four ff bytes claim
  // 4294967295 elements, and the fifth ends where the 8 bytes of an integer should follow. Memory
  // must not be set aside for a count before the elements are there.
  const std::vector<Bytes> junk = {{}, {0x8b}, {0xdd, 0xff, 0xff, 0xff, 0xff}, {0xdf, 0xff, 0xff, 0xff, 0xff},
                                   {0x8b, 0xa1, 0x74, 0xcf}, Bytes(40, 0xff), crypto::random_bytes(300)};
  // Goes through the numeric range of contexts, so values in between that have no meaning to the
  // manager are tried too.
  for (std::uint8_t ctx = context::RESOURCE; ctx <= context::CACHE_REQUEST; ++ctx) {
    for (const auto& j : junk) {
      pair.a->on_packet(ctx, j, p);
      pair.b->on_packet(ctx, j, p);
    }
  }
  EXPECT_FALSE(pair.a->busy());
  EXPECT_FALSE(pair.b->busy());
  // Unlike a well-formed advertisement that is refused, junk gets no answer at all.
  EXPECT_TRUE(pair.a_link.sent.empty());
  EXPECT_TRUE(pair.b_link.sent.empty());
}

TEST(ResourceHostile, RequestsForMissingPartsSendNothing) {
  Pair pair(500);
  std::optional<bool> delivered;
  pair.a->send(crypto::random_bytes(20000), {}, [&](bool ok) { delivered = ok; });
  auto ad = ResourceAdvertisement::unpack(pair.a_link.sent[0].plaintext);
  ASSERT_TRUE(ad);
  Packet p = pair.a_link.packet(PacketType::Data, context::RESOURCE_REQ, crypto::random_bytes(64));

  resource_wire::PartRequest bogus;
  bogus.resource_hash = ad->hash;
  // Two map hashes of 4 bytes that belong to no part of the 20000 random bytes.
  bogus.map_hashes = {1, 2, 3, 4, 5, 6, 7, 8};
  pair.a->on_packet(context::RESOURCE_REQ, bogus.pack(), p);
  bogus.resource_hash = Bytes(32, 0);  // another resource altogether
  pair.a->on_packet(context::RESOURCE_REQ, bogus.pack(), p);
  // Still just the advertisement. The transfer stays open, as a wrong request is ignored and
  // doesn't end it.
  EXPECT_EQ(pair.a_link.sent.size(), 1u);
  EXPECT_TRUE(pair.a->busy());

  // Asking for map hashes after one we never sent is a sequencing error: the sender cancels.
  resource_wire::PartRequest exhausted;
  exhausted.hashmap_exhausted = true;
  exhausted.last_map_hash = {9, 9, 9, 9};
  exhausted.resource_hash = ad->hash;
  // New data gives the packet another hash, so it can't pass for a repeat of the earlier one.
  p.data = crypto::random_bytes(64);
  pair.a->on_packet(context::RESOURCE_REQ, exhausted.pack(), p);
  EXPECT_EQ(delivered, std::optional<bool>(false));
  EXPECT_EQ(pair.a_link.sent.back().context, context::RESOURCE_ICL);
}

TEST(ResourceHostile, DecompressionBombIsCapped) {
  // A resource that claims 1000 bytes but decompresses to 20 MB.
  Bytes bomb_data(20u << 20, 'A');
  Bytes compressed = bz2::compress(bomb_data);
  ResourceManagerConfig config;
  config.max_plain_size = 65536;
  Pair pair(500, config);
  // Built the way a sender does it: four random bytes, then the compressed data, all encrypted in
  // one piece.
  Bytes stream = pair.a_link.encrypt(concat(Bytes{1, 2, 3, 4}, compressed));
  // The stream has to fit one part, since the advertisement below declares one part and one map
  // hash.
  ASSERT_LE(stream.size(), resource_sdu(500));
  ResourceAdvertisement ad;
  ad.transfer_size = stream.size();
  // The false claim. All else is consistent, so the size is what has to stop the resource.
  ad.data_size = 1000;
  ad.parts = 1;
  ad.random_hash = {5, 6, 7, 8};
  // The true hash of the 20 MiB, so a receiver that decompressed everything would find the data in
  // order and deliver it.
  ad.hash = crypto::sha256(concat(bomb_data, ad.random_hash));
  ad.original_hash = ad.hash;
  ad.flags = resource::kFlagEncrypted | resource::kFlagCompressed;
  // A part is known by the first 4 bytes of SHA-256 over the part and the random hash; the resize
  // cuts it to these.
  ad.hashmap = Bytes(crypto::sha256(concat(stream, ad.random_hash)));
  ad.hashmap.resize(4);
  Packet p = pair.a_link.packet(PacketType::Data, context::RESOURCE_ADV, {});
  pair.b->on_packet(context::RESOURCE_ADV, ad.pack(), p);
  ASSERT_TRUE(pair.b->busy());
  // The only part completes the stream, so decompression happens within this call. The receiver
  // must drop the resource, report one failure and send a refusal.
  pair.b->on_packet(context::RESOURCE, stream, pair.a_link.packet(PacketType::Data, context::RESOURCE, stream));
  EXPECT_FALSE(pair.b->busy());
  EXPECT_EQ(pair.b_link.failed, 1);
  EXPECT_TRUE(pair.b_link.received.empty());
  EXPECT_EQ(pair.b_link.sent.back().context, context::RESOURCE_RCL);
}

// Blocks compressed apart and joined make one ordinary stream of the inputs concatenated.
TEST(ResourceBz2, BlockRunsJoinIntoOneStream) {
  struct Case {
    const char* name;
    std::size_t head;
    std::size_t body;
  };
  // The sizes are chosen at the edges: 2 × kRunChunk + 7 needs a third chunk for its last 7 bytes,
  // and empty runs must join without leaving a trace.
  const std::vector<Case> cases = {
      {"body only", 0, 5000},
      {"response prefix and a segment", 19, resource::kMaxEfficientSize - 19},
      {"three chunks", 1, 2 * bz2::kRunChunk + 7},
      {"prefix only", 19, 0},
      {"nothing", 0, 0},
  };
  // The generator stops up to 200 bytes short, so the extra 1000 make sure that the largest body
  // fits.
  const Bytes json = json_document(resource::kMaxEfficientSize + 1000);
  for (const auto& c : cases) {
    ASSERT_LE(c.body, json.size()) << c.name;
    const Bytes head = crypto::random_bytes(c.head);
    const ByteView body = ByteView(json).first(c.body);
    const bz2::BlockRun head_run = bz2::compress_run(head), body_run = bz2::compress_run(body);
    EXPECT_EQ(body_run.blocks, bz2::run_chunks(c.body).size()) << c.name;
    const Bytes joined = bz2::join({&head_run, &body_run});
    // The cap is the exact length, so this also shows that joining adds no bytes.
    EXPECT_EQ(bz2::decompress(joined, c.head + c.body), std::optional<Bytes>(concat(head, body))) << c.name;
  }
  // A run of one block is the very stream that compressing the bytes whole gives.
  const bz2::BlockRun one = bz2::compress_run(ByteView(json).first(100000));
  EXPECT_EQ(bz2::join({&one}), bz2::compress(ByteView(json).first(100000)));

  // Runs of exactly four equal bytes grow most (by 5/4) in bzip2's first stage and still fit one
  // block per chunk.
  Bytes runs(bz2::kRunChunk);
  // Bytes 0 to 3 are 0, 4 to 7 are 1 and so on up to 250, then from 0 again, so neighbouring
  // groups always differ and no run is longer than four.
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<std::uint8_t>((i / 4) % 251);
  const bz2::BlockRun run = bz2::compress_run(runs);
  EXPECT_EQ(run.blocks, 1u);
  EXPECT_EQ(bz2::decompress(bz2::join({&run}), runs.size()), std::optional<Bytes>(runs));
}

TEST(ResourceBz2, RoundTripCapAndDamage) {
  Bytes data = json_document(100000);
  Bytes c = bz2::compress(data);
  EXPECT_LT(c.size(), data.size());
  EXPECT_EQ(bz2::decompress(c, data.size()), std::optional<Bytes>(data));
  // A cap one byte too small refuses the whole stream; the output is not cut to fit. Half a stream
  // and one with a byte after its end are refused as well.
  EXPECT_EQ(bz2::decompress(c, data.size() - 1), std::nullopt);
  EXPECT_EQ(bz2::decompress(ByteView(c).first(c.size() / 2), data.size()), std::nullopt);
  EXPECT_EQ(bz2::decompress(concat(c, Bytes{0}), data.size()), std::nullopt);
  EXPECT_EQ(bz2::decompress(Bytes{1, 2, 3}, 100), std::nullopt);
  // An empty input is valid and fits a cap of 0, so the result is an empty value and not a
  // refusal.
  EXPECT_EQ(bz2::decompress(bz2::compress(Bytes{}), 0), std::optional<Bytes>(Bytes{}));
}

TEST(ResourceWire, AdvertisementRoundTripAndStrictness) {
  const auto& v = link_vectors()["response_resource"];
  Bytes packed = hex(v["advertisement_packed"]);
  auto ad = ResourceAdvertisement::unpack(packed);
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->transfer_size, 656u);
  EXPECT_EQ(ad->flags, 19);
  EXPECT_TRUE(ad->is_response());
  EXPECT_EQ(ad->pack(), packed);
  // No beginning of the message may parse, the empty one included; a step of 7 samples the cuts.
  for (std::size_t cut = 0; cut < packed.size(); cut += 7) EXPECT_FALSE(ResourceAdvertisement::unpack(ByteView(packed).first(cut)));
  EXPECT_FALSE(ResourceAdvertisement::unpack(concat(packed, Bytes{0})));
}

// What a peer's encoder may legitimately vary is taken (key order, str for bin, the signed form of
// a count); any other shape is refused whole.
TEST(ResourceWire, AdvertisementDecodingTakesStandardFormsOnly) {
  // The smallest set that is accepted: eleven entries with one-letter keys, with nothing in `q` as
  // this is no response.
  const Value::Map as_sent = {
      {"t", 100}, {"d", 90}, {"n", 1}, {"h", Bytes(32, 1)}, {"r", Bytes(4, 2)}, {"o", Bytes(32, 1)},
      {"i", 1}, {"l", 1}, {"q", Value()}, {"f", 1}, {"m", Bytes(4, 3)}};
  // Renames a key in place, so the number and order of the entries stay the same.
  auto rekey = [](Value::Map& m, const char* from, const char* to) {
    for (auto& [k, e] : m)
      if (*k.as_text() == from) k = Value(to);
  };
  // The value may be moved inside the loop because each key occurs once in the map given.
  auto set = [](Value::Map& m, const char* key, Value value) {
    for (auto& [k, e] : m)
      if (*k.as_text() == key) e = std::move(value);
  };
  struct Case {
    const char* name;
    std::function<void(Value::Map&)> change;
    bool taken;
  };
  // Renaming `d` to `t` keeps the count at eleven but leaves one key twice and one missing, so
  // counting the entries is not enough. Text is taken for bytes only if it is valid UTF-8, and 256
  // is the first number too large for the flags.
  const std::vector<Case> cases = {
      {"as sent", [](Value::Map&) {}, true},
      {"keys in another order", [](Value::Map& m) { std::reverse(m.begin(), m.end()); }, true},
      {"hash as text", [&](Value::Map& m) { set(m, "h", Value(std::string(32, 'a'))); }, true},
      {"hash as text that is not UTF-8", [&](Value::Map& m) { set(m, "h", Value(std::string(32, '\xff'))); }, false},
      {"request id as bytes", [&](Value::Map& m) { set(m, "q", Bytes(16, 7)); }, true},
      {"negative count", [&](Value::Map& m) { set(m, "t", -1); }, false},
      {"float count", [&](Value::Map& m) { set(m, "t", 100.0); }, false},
      {"text count", [&](Value::Map& m) { set(m, "n", "1"); }, false},
      {"flags above a byte", [&](Value::Map& m) { set(m, "f", 256); }, false},
      {"hash of 31 bytes", [&](Value::Map& m) { set(m, "h", Bytes(31, 1)); }, false},
      {"random hash of 5 bytes", [&](Value::Map& m) { set(m, "r", Bytes(5, 2)); }, false},
      {"hashmap as a list", [&](Value::Map& m) { set(m, "m", Value::list({Bytes(4, 3)})); }, false},
      {"request id true", [&](Value::Map& m) { set(m, "q", true); }, false},
      {"entry missing", [](Value::Map& m) { m.pop_back(); }, false},
      {"entry added", [](Value::Map& m) { m.emplace_back("x", 1); }, false},
      {"unknown key", [&](Value::Map& m) { rekey(m, "m", "z"); }, false},
      {"long key", [&](Value::Map& m) { rekey(m, "t", "tt"); }, false},
      {"duplicate key", [&](Value::Map& m) { rekey(m, "d", "t"); }, false},
      {"bytes key", [](Value::Map& m) { m[0].first = Value(Bytes{'t'}); }, false},
  };
  for (const auto& c : cases) {
    Value::Map m = as_sent;
    c.change(m);
    auto ad = ResourceAdvertisement::unpack(pack(Value(m)));
    EXPECT_EQ(ad.has_value(), c.taken) << c.name;
    if (ad) {
      EXPECT_EQ(ad->transfer_size, 100u) << c.name;
    }
  }
  // Byte-level variants no encoder of ours makes.
  const std::string sent = to_hex(pack(Value(as_sent)));
  // 8b opens a map of eleven entries, a1 74 is the key `t` and 64 is 100. Everything after these 8
  // digits can be kept while the first value is written in another form.
  ASSERT_EQ(sent.substr(0, 8), "8ba17464");
  EXPECT_TRUE(ResourceAdvertisement::unpack(unhex("8ba174d064" + sent.substr(8))));    // int8 form of 100
  EXPECT_TRUE(ResourceAdvertisement::unpack(unhex("8ba174cd0064" + sent.substr(8))));  // uint16 form
  // As a signed byte 9c is 156 − 256 = −100, so the form is accepted but the value is not.
  EXPECT_FALSE(ResourceAdvertisement::unpack(unhex("8ba174d09c" + sent.substr(8))));   // -100
  EXPECT_FALSE(ResourceAdvertisement::unpack(unhex(sent + "c0")));                     // trailing bytes
}

TEST(ResourceWire, HashmapUpdateParsing) {
  const std::string h = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string msgpack_hex;  // after the 32-byte resource hash
    std::optional<std::uint64_t> segment;  // nullopt: refused
  };
  // In the first row 92 is an array of two, 02 the segment and c4 08 a byte string of 8, two map
  // hashes. The third row is 2^32, which a 32-bit segment would turn into 0. ff is −1, and 3 bytes
  // are no whole map hash.
  const std::vector<Case> cases = {
      {"as sent", "9202c40801020304" "05060708", 2},
      {"segment in a signed form", "92d002c40801020304" "05060708", 2},
      {"segment in 64 bits", "92cf0000000100000000c400", 4294967296ull},
      {"hashes as text", "9203a4" "61626364", 3},
      {"no hashes", "9202c400", 2},
      {"negative segment", "92ffc400", std::nullopt},
      {"ragged hashes", "9202c403010203", std::nullopt},
      {"three elements", "9302c400c0", std::nullopt},
      {"a map", "82a17302a16dc400", std::nullopt},
      {"trailing byte", "9202c400c0", std::nullopt},
      {"truncated", "9202c40801", std::nullopt},
  };
  for (const auto& c : cases) {
    auto update = resource_wire::HashmapUpdate::parse(unhex(h + c.msgpack_hex));
    // An ASSERT, because the comparison inside reads c.segment, which is empty for refused rows.
    ASSERT_EQ(update.has_value(), c.segment.has_value()) << c.name;
    if (update) {
      EXPECT_EQ(update->segment, *c.segment) << c.name;
      EXPECT_EQ(update->resource_hash, Bytes(32, 0xaa)) << c.name;
    }
  }
  // One byte less than the resource hash that has to come first.
  EXPECT_FALSE(resource_wire::HashmapUpdate::parse(Bytes(31, 0xaa)));
  // Sent again in the shortest forms.
  EXPECT_EQ(to_hex(resource_wire::HashmapUpdate::parse(unhex(h + "92d002a461626364"))->pack()), h + "9202c40461626364");
}

}  // namespace
}  // namespace rns
