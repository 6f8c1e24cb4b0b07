// A 1.5 MB JSON document sent as a resource between two in-memory peers (link MTU 8192), end to
// end, against a bare bzip2 compression and decompression of the same bytes (bench/rns-resource).
#include "bz2.hpp"
#include "rns/crypto.hpp"
#include "rns/resource.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>

using namespace rns;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Tells which payloads the link layer encrypts. Sender and receiver both rely on this one test: if
// they disagreed, deliver() would try to decrypt plain bytes or pass ciphertext on.
bool encrypted_context(std::uint8_t ctx) {
  return ctx != context::RESOURCE && ctx != context::CACHE_REQUEST && ctx != context::RESOURCE_PRF;
}

// One side of an in-memory link: packets go into `out`, already as they would travel.
class MemoryLink final : public ResourceLink {
 public:
  // Both ends must be given the same id and key, because each decrypts what the other encrypted.
  MemoryLink(Bytes id, const Bytes& key) : id_(std::move(id)), token_(key) {}
  std::deque<Packet> out;
  Bytes received;

  const Bytes& link_id() const override { return id_; }
  bool is_initiator() const override { return false; }
  std::size_t mtu() const override { return 8192; }
  std::size_t mdu() const override { return link_mdu(8192); }
  double rtt() const override { return 0.01; }
  LinkStatus status() const override { return LinkStatus::Active; }
  Bytes encrypt(ByteView plaintext) const override { return token_.encrypt(plaintext); }
  std::optional<Bytes> decrypt(ByteView token) const override { return token_.decrypt(token); }
  std::optional<Packet> send_packet(std::uint8_t ctx, ByteView payload) override {
    return push(PacketType::Data, ctx, encrypted_context(ctx) ? encrypt(payload) : Bytes(payload.begin(), payload.end()));
  }
  // Queues the payload as given. deliver() looks at the context and not at the packet type, so
  // this fits contexts that encrypted_context() excludes, such as RESOURCE_PRF.
  std::optional<Packet> send_proof_packet(std::uint8_t ctx, ByteView payload) override {
    return push(PacketType::Proof, ctx, Bytes(payload.begin(), payload.end()));
  }
  // Accepts a response for any request id, up to 64 << 20 = 67108864 bytes, far more than the
  // document needs.
  std::optional<std::size_t> expects_response(ByteView) override { return std::size_t{64} << 20; }
  bool accepts_request(std::size_t) override { return false; }
  void response_progress(ByteView, const TransferProgress&) override {}
  void resource_received(ResourceKind, std::optional<Bytes>, Bytes data) override { received = std::move(data); }
  void resource_failed(ResourceKind, std::optional<Bytes>) override {}
  void teardown() override {}

 private:
  // Only queues the packet and returns a copy. Nothing is delivered from inside a send, so a
  // manager is not re-entered while it is still sending; the loop in main does the delivery.
  Packet push(PacketType type, std::uint8_t ctx, Bytes data) {
    Packet p;
    p.packet_type = type;
    p.destination_type = DestinationType::Link;
    p.destination_hash = id_;
    p.context = ctx;
    p.data = std::move(data);
    out.push_back(p);
    return p;
  }
  Bytes id_;
  crypto::Token token_;
};

// Passes the payload on in plain form together with the packet as it travelled. A payload that
// fails to decrypt is dropped silently; a transfer stalled by that shows up in the final check in
// main.
void deliver(ResourceManager& to, const MemoryLink& link, const Packet& p) {
  if (!encrypted_context(p.context)) return to.on_packet(p.context, p.data, p);
  if (auto plain = link.decrypt(p.data)) to.on_packet(p.context, *plain, p);
}

Bytes json_document(std::size_t size) {
  std::mt19937 rng(7);
  std::string out = "{\"sites\":[";
  // The margin of 200 leaves room for the last record and the closing characters. size must exceed
  // 210: the opening text is 10 characters long, and a size under 200 would wrap the unsigned
  // subtraction.
  for (int i = 0; out.size() < size - 200; ++i) {
    out += "{\"id\":\"site-" + std::to_string(i) + "\",\"url\":\"https://example.org/" + std::to_string(rng()) +
           "\",\"title\":\"Page " + std::to_string(rng() % 100000) + "\",\"rank\":" + std::to_string(rng() % 1000) + "},";
  }
  // Overwrites the comma after the last record with the closing bracket, which keeps the JSON
  // valid.
  out.back() = ']';
  out += "}";
  return Bytes(out.begin(), out.end());
}

}  // namespace

int main() {
  constexpr int kRounds = 5;
  const Bytes data = json_document(1536 * 1024);
  const Bytes id = crypto::random_bytes(16), key = crypto::random_bytes(64);

  volatile std::size_t sink = 0;
  const double bare = seconds([&] {
    for (int r = 0; r < kRounds; ++r) {
      // Two segments, each compressed and decompressed on its own, as a resource does.
      for (std::size_t off = 0; off < data.size(); off += resource::kMaxEfficientSize) {
        ByteView segment = ByteView(data).subspan(off, std::min(resource::kMaxEfficientSize, data.size() - off));
        sink = sink + bz2::decompress(bz2::compress(segment), segment.size())->size();
      }
    }
  });

  bool ok = true;
  const double resource_time = seconds([&] {
    for (int r = 0; r < kRounds; ++r) {
      // New links and managers for each round, so no queued packet or half-finished transfer
      // carries over. The links come first because the managers are built on them.
      MemoryLink a_link(id, key), b_link(id, key);
      ResourceManager a(a_link), b(b_link);
      bool done = false;
      ResourceSendOptions options;
      options.kind = ResourceKind::Response;
      options.request_id = Bytes(16, 1);
      a.send(data, options, [&](bool delivered) { done = delivered; });
      // Pumps packets between the two sides on this thread until neither has anything left to
      // send. Handling a packet can queue replies on the other side, hence the outer loop. Empty
      // queues alone do not prove success, since a stalled transfer ends here too.
      while (!a_link.out.empty() || !b_link.out.empty()) {
        while (!a_link.out.empty()) {
          Packet p = std::move(a_link.out.front());
          a_link.out.pop_front();
          deliver(b, b_link, p);
        }
        while (!b_link.out.empty()) {
          Packet p = std::move(b_link.out.front());
          b_link.out.pop_front();
          deliver(a, a_link, p);
        }
      }
      // Needs both the sender's delivery callback and identical bytes at the receiver; one bad
      // round keeps ok false for good.
      ok = ok && done && b_link.received == data;
    }
  });
  if (!ok) {
    std::fprintf(stderr, "transfer failed\n");
    return 1;
  }
  std::printf("1.5 MB JSON as a resource over an in-memory link (MTU 8192), %d rounds\n", kRounds);
  // Both times are totals over all 5 rounds, not per transfer; the ratio is the same either way.
  std::printf("  bare bz2 compress + decompress: %.3f s\n", bare);
  std::printf("  resource end to end:            %.3f s\n", resource_time);
  std::printf("  ratio resource / bare bz2:      %.2f\n", resource_time / bare);
  return 0;
}
