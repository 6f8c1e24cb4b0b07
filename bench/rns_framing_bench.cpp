// HDLC framing and deframing throughput of the stack's stream framing, against a bare byte-copy
// loop over the same bytes (bench/rns-framing).
#include "interfaces/framing.hpp"

#include <chrono>
#include <cstdio>
#include <random>

using namespace rns;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the callable once and drops its result, so the lambdas hand their output back through
// captured variables.
template <typename F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kPackets = 20000;
  constexpr int kRounds = 20;
  std::mt19937 rng(42);
  std::vector<Bytes> packets(kPackets);
  std::size_t total = 0;
  for (auto& p : packets) {
    // Lengths run from 20 to 499 bytes, since rng() % 480 gives 0 to 479.
    p.resize(20 + rng() % 480);
    // The cast keeps the low 8 bits, so the payload also contains the values that HDLC has to
    // escape.
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    total += p.size();
  }
  Bytes stream;
  for (const auto& p : packets) framing::hdlc_frame_into(p, stream);

  volatile std::uint8_t sink = 0;
  Bytes copy;
  // The framed stream is longer than the raw payload, so this capacity suffices and no
  // reallocation is timed; clear() keeps it between rounds.
  copy.reserve(stream.size());
  const double copy_time = seconds([&] {
    for (int r = 0; r < kRounds; ++r) {
      copy.clear();
      for (const auto& p : packets) {
        for (std::uint8_t b : p) copy.push_back(b);
      }
      sink = sink + copy.back();
    }
  });
  Bytes framed;
  framed.reserve(stream.size());
  const double frame_time = seconds([&] {
    for (int r = 0; r < kRounds; ++r) {
      framed.clear();
      for (const auto& p : packets) framing::hdlc_frame_into(p, framed);
      sink = sink + framed.back();
    }
  });
  std::size_t frames = 0;
  const double deframe_time = seconds([&] {
    for (int r = 0; r < kRounds; ++r) {
      framing::HdlcDeframer d(8192, 8192 + 16);
      for (std::size_t i = 0; i < stream.size(); i += 4096) {
        // Chunks of 4096 bytes ignore frame borders, so the deframer has to carry partial frames
        // from one feed to the next. Complete decoding counts 20000 x 20 = 400000 frames.
        d.feed(ByteView(stream.data() + i, std::min<std::size_t>(4096, stream.size() - i)), [&](Bytes&& f) { frames += f.size() > 0; });
      }
    }
  });
  // All three rates use the unframed payload size. The ratios divide times, so 2.00 means twice as
  // slow as the copy.
  const double mb = static_cast<double>(total) * kRounds / 1e6;
  std::printf("packets %d x %d rounds, %.1f MB of payload; %zu frames decoded\n", kPackets, kRounds, mb, frames);
  std::printf("byte copy      %8.1f MB/s\n", mb / copy_time);
  std::printf("hdlc framing   %8.1f MB/s  ratio to copy %.2f\n", mb / frame_time, frame_time / copy_time);
  std::printf("hdlc deframing %8.1f MB/s  ratio to copy %.2f\n", mb / deframe_time, deframe_time / copy_time);
  return 0;
}
