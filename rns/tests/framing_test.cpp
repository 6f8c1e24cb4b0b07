/*
 * Checks that framing gives the reference bytes and that the deframers cut a byte stream back into
 * the same packets. A deframer keeps its state between feed calls and hands each finished frame to
 * a callback, so the way a stream is split must not change the result. The size rules differ:
 * HdlcDeframer drops frames that are too short or too long, while KissDeframer cuts long ones at
 * its limit.
 */
#include "interfaces/framing.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace rns;
using namespace rns::framing;
using rns::testing::core_vectors;
using rns::testing::unhex;

namespace {

// Splits the stream into pieces of chunk bytes with a shorter last one: 10 bytes at chunk 3 go in
// as 3, 3, 3 and 1. The chunk must not be zero, or the loop would never advance.
std::vector<Bytes> feed_chunks(Deframer& d, const Bytes& stream, std::size_t chunk) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - i);
    d.feed(ByteView(stream.data() + i, n), [&](Bytes&& f) { frames.push_back(std::move(f)); });
  }
  return frames;
}

// Fills a repeatable pattern, then plants the four special bytes so that both framings have to
// escape something. At size 20 they land at 10, 6, 5 and 4; at much smaller sizes the positions
// coincide and later writes replace earlier ones.
Bytes packet_of(std::size_t size, std::uint8_t seed) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  p[size / 2] = HDLC_FLAG;
  p[size / 3] = HDLC_ESC;
  p[size / 4] = KISS_FEND;
  p[size / 5] = KISS_FESC;
  return p;
}

}  // namespace

TEST(Framing, ReferenceVectors) {
  const auto& v = core_vectors()["framing"];
  EXPECT_EQ(to_hex(hdlc_escape(unhex(v["hdlc"]["payload"]))), v["hdlc"]["escaped"]);
  EXPECT_EQ(to_hex(hdlc_frame(unhex(v["hdlc"]["payload"]))), v["hdlc"]["frame"]);
  EXPECT_EQ(to_hex(hdlc_frame(unhex(v["hdlc_announce"]["payload"]))), v["hdlc_announce"]["frame"]);
  EXPECT_EQ(to_hex(kiss_escape(unhex(v["kiss_tcp"]["payload"]))), v["kiss_tcp"]["escaped"]);
  EXPECT_EQ(to_hex(kiss_frame(unhex(v["kiss_tcp"]["payload"]))), v["kiss_tcp"]["frame"]);

  // And back again, one byte at a time. The short HDLC payload is under the minimum frame size.
  HdlcDeframer hdlc(8192, 8192 + 16);
  auto frames = feed_chunks(hdlc, unhex(v["hdlc_announce"]["frame"]), 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_hex(frames[0]), v["hdlc_announce"]["payload"]);
  EXPECT_TRUE(feed_chunks(hdlc, unhex(v["hdlc"]["frame"]), 3).empty());
  KissDeframer kiss(8192);
  frames = feed_chunks(kiss, unhex(v["kiss_tcp"]["frame"]), 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_hex(frames[0]), v["kiss_tcp"]["payload"]);
}

TEST(Framing, HdlcStreamsAtEveryChunkSize) {
  const Bytes a = packet_of(40, 1), b = packet_of(300, 2), c = packet_of(20, 3);
  // The last garbage byte is the HDLC escape, which must not alter the first byte of the real
  // frame.
  Bytes stream = {0x01, 0x02, 0x7D};  // garbage before the first flag
  for (const Bytes* p : {&a, &b, &c}) {
    Bytes f = hdlc_frame(*p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Shared flags: the closing flag of c opens the next (short, hence dropped) frame.
  Bytes shared = hdlc_frame(a);
  // Without its closing flag, a is ended by the opening flag of b, so three flags must yield two
  // frames.
  shared.pop_back();
  Bytes tail = hdlc_frame(b);
  shared.insert(shared.end(), tail.begin(), tail.end());
  // Size 1 separates each escape from the byte it changes; 4096 passes the whole stream in one
  // call.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    HdlcDeframer d(1000, 1016);
    auto frames = feed_chunks(d, stream, chunk);
    ASSERT_EQ(frames.size(), 3u) << chunk;
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);
    EXPECT_EQ(frames[2], c);
    HdlcDeframer d2(1000, 1016);
    frames = feed_chunks(d2, shared, chunk);
    ASSERT_EQ(frames.size(), 2u) << chunk;
    EXPECT_EQ(frames[1], b);
  }
}

TEST(Framing, HdlcDropsWhatItMust) {
  struct Case {
    const char* what;
    Bytes stream;
    std::size_t delivered;
  };
  const Bytes ok = packet_of(30, 9);
  // One byte over the second constructor argument, 1016, which is the limit that counts here, not
  // the 1000 before it.
  Bytes oversized = hdlc_frame(Bytes(1017, 0x11));
  Bytes runaway(2500, 0x22);  // never closed: cleared after 2 × hw_mtu, then a good frame still gets through
  runaway.insert(runaway.begin(), HDLC_FLAG);
  Bytes after = hdlc_frame(ok);
  runaway.insert(runaway.end(), after.begin(), after.end());
  const std::vector<Case> cases = {
      {"19 bytes is too short", hdlc_frame(Bytes(19, 0x33)), 0},
      {"20 bytes is enough", hdlc_frame(Bytes(20, 0x33)), 1},
      {"empty frames are skipped", {0x7E, 0x7E, 0x7E}, 0},
      {"over hw_mtu + ifac is dropped", oversized, 0},
      {"exactly hw_mtu + ifac passes", hdlc_frame(Bytes(1016, 0x11)), 1},
      {"runaway frame is cleared", runaway, 1},
      {"no flag at all", Bytes(3000, 0x44), 0},
  };
  for (const auto& c : cases) {
    // A new deframer for each case, so leftovers of one stream cannot affect the next count.
    HdlcDeframer d(1000, 1016);
    EXPECT_EQ(feed_chunks(d, c.stream, 5).size(), c.delivered) << c.what;
  }
}

TEST(Framing, KissStreamsAndCommands) {
  const Bytes a = packet_of(50, 4), b = packet_of(25, 5);
  Bytes stream = {0x55, 0x66};  // garbage before the first FEND
  Bytes fa = kiss_frame(a);
  stream.insert(stream.end(), fa.begin(), fa.end());
  // A frame for another command, and one on KISS port 1 (high nibble) that is still data.
  for (std::uint8_t b0 : {0xC0, 0x06, 0x01, 0xC0}) stream.push_back(b0);
  Bytes fb = kiss_frame(b);
  // Byte 0 is FEND and byte 1 the command: 0x10 is port 1 with command 0, while the 0x06 above is
  // another command and is skipped.
  fb[1] = 0x10;
  stream.insert(stream.end(), fb.begin(), fb.end());
  for (std::size_t chunk : {1u, 2u, 5u, 1000u}) {
    KissDeframer d(1000);
    auto frames = feed_chunks(d, stream, chunk);
    ASSERT_EQ(frames.size(), 2u) << chunk;
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);
  }
  // Frames longer than hw_mtu are cut at hw_mtu.
  KissDeframer d(100);
  auto frames = feed_chunks(d, kiss_frame(Bytes(150, 0x01)), 7);
  ASSERT_EQ(frames.size(), 1u);
  // The 50 bytes past the limit are lost but the frame is still delivered, where HdlcDeframer
  // would drop it whole.
  EXPECT_EQ(frames[0].size(), 100u);
}

TEST(Framing, RandomBytesNeverBreakTheDeframers) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> chunk(1, 300);
  HdlcDeframer hdlc(500, 516);
  KissDeframer kiss(500);
  std::size_t delivered = 0;
  for (int round = 0; round < 200; ++round) {
    // Between 4 and 1200 bytes a round, fed to the same two deframers, so a frame left open by one
    // round runs on into the next.
    Bytes data(chunk(rng) * 4);
    for (auto& b : data) {
      // Bias towards the special bytes so the escape paths are exercised.
      int r = byte(rng);
      // 80 of the 256 draws become one of the four special bytes; the rest keep their value.
      b = static_cast<std::uint8_t>(r < 20 ? 0x7E : r < 40 ? 0x7D : r < 60 ? 0xC0 : r < 80 ? 0xDB : r);
    }
    hdlc.feed(data, [&](Bytes&& f) {
      EXPECT_GE(f.size(), 20u);
      EXPECT_LE(f.size(), 516u);
      ++delivered;
    });
    kiss.feed(data, [&](Bytes&& f) {
      EXPECT_LE(f.size(), 500u);
      ++delivered;
    });
  }
  // After the noise, clean frames still come through.
  const Bytes p = packet_of(64, 7);
  std::vector<Bytes> got;
  hdlc.feed(hdlc_frame(p), [&](Bytes&& f) { got.push_back(f); });
  kiss.feed(kiss_frame(p), [&](Bytes&& f) { got.push_back(f); });
  // Noise may leave an open frame that the next delimiter ends and delivers, so the count is a
  // lower bound. Only the last frame, from the KISS side, is compared.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back(), p);
  (void)delivered;
}
