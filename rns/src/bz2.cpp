#include "bz2.hpp"

#include "thread_budget.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <future>
#include <stdexcept>

namespace rns::bz2 {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr std::size_t kHeaderBits = 32;        // "BZh9"
constexpr std::size_t kTrailerBits = 48 + 32;  // end magic, stream CRC

// Up to 64 bits of `bytes` from bit `from`, most significant first.
std::uint64_t read_bits(ByteView bytes, std::size_t from, unsigned count) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i) {
    std::size_t bit = from + i;
    v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return v;
}

std::uint32_t rotate_left(std::uint32_t crc, std::size_t times) {
  times %= 32;
  return times == 0 ? crc : (crc << times) | (crc >> (32 - times));
}

// Appends bits, most significant first.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out, std::size_t bits) : out_(out), bits_(bits) {}

  void put(std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) put_bit((value >> i) & 1u);
  }

  void append(ByteView src, std::size_t from, std::size_t count) {
    out_.reserve(out_.size() + count / 8 + 2);
    const unsigned shift = from % 8;
    std::size_t byte = from / 8;
    // Whole source bytes' worth at a time; the source bit offset stays `shift`.
    for (; count >= 8; count -= 8, ++byte) {
      std::uint8_t v = shift == 0 ? src[byte]
                                  : static_cast<std::uint8_t>((src[byte] << shift) | (src[byte + 1] >> (8 - shift)));
      put_byte(v);
    }
    put(read_bits(src, byte * 8 + shift, static_cast<unsigned>(count)), static_cast<unsigned>(count));
  }

  std::size_t bits() const { return bits_; }

 private:
  void put_bit(unsigned bit) {
    if (bits_ % 8 == 0) out_.push_back(0);
    if (bit) out_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  void put_byte(std::uint8_t v) {
    const unsigned used = bits_ % 8;
    if (used == 0) {
      out_.push_back(v);
    } else {
      out_.back() |= static_cast<std::uint8_t>(v >> used);
      out_.push_back(static_cast<std::uint8_t>(v << (8 - used)));
    }
    bits_ += 8;
  }

  Bytes& out_;
  std::size_t bits_;
};

}  // namespace

Bytes compress(ByteView data) {
  if (data.size() > UINT_MAX / 2) throw std::length_error("bz2: input too large");
  // bzip2's documented worst case: 1% larger plus 600 bytes.
  unsigned int out_len = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  Bytes out(out_len);
  char empty = 0;  // libbz2 refuses a null source even for no bytes
  char* source = data.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &out_len, source,
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bz2: compression failed");
  out.resize(out_len);
  return out;
}

std::optional<Bytes> decompress(ByteView data, std::size_t max_output) {
  if (data.size() > UINT_MAX) return std::nullopt;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::nullopt;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());

  Bytes out;
  std::optional<Bytes> result;
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    std::size_t room = max_output - out.size();
    // Ask for one byte beyond the cap so that output past it is noticed.
    std::size_t want = std::min(kChunk, room + 1);
    std::size_t old_size = out.size();
    out.resize(old_size + want);
    stream.next_out = reinterpret_cast<char*>(out.data() + old_size);
    stream.avail_out = static_cast<unsigned int>(want);
    int rc = BZ2_bzDecompress(&stream);
    out.resize(old_size + (want - stream.avail_out));
    if (out.size() > max_output) break;  // over the cap
    if (rc == BZ_STREAM_END) {
      // Trailing bytes after the stream are not part of a valid resource.
      if (stream.avail_in == 0) result = std::move(out);
      break;
    }
    if (rc != BZ_OK) break;
    // No progress possible: the input ended before the stream did.
    if (stream.avail_in == 0 && stream.avail_out != 0) break;
  }
  BZ2_bzDecompressEnd(&stream);
  return result;
}

std::vector<std::size_t> run_chunks(std::size_t size) {
  std::vector<std::size_t> sizes;
  if (size == 0) return sizes;
  const std::size_t count = (size + kRunChunk - 1) / kRunChunk;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(size / count + (i < size % count ? 1 : 0));
  return sizes;
}

BlockRun compress_block(ByteView chunk) {
  if (chunk.empty() || chunk.size() > kRunChunk) throw std::invalid_argument("bz2: block input out of range");
  const Bytes stream = compress(chunk);
  // A one-block stream: header, block (its own magic and CRC first), end magic, the stream CRC
  // (equal to the block's), zero padding to a byte.
  const std::size_t total = stream.size() * 8;
  if (total < kHeaderBits + 80 + kTrailerBits || read_bits(stream, kHeaderBits, 48) != kBlockMagic)
    throw std::runtime_error("bz2: unexpected stream layout");
  const auto block_crc = static_cast<std::uint32_t>(read_bits(stream, kHeaderBits + 48, 32));
  for (std::size_t pad = 0; pad < 8; ++pad) {
    const std::size_t end = total - pad - kTrailerBits;
    if (read_bits(stream, end, 48) != kEndMagic || read_bits(stream, end + 48, 32) != block_crc ||
        read_bits(stream, total - pad, static_cast<unsigned>(pad)) != 0)
      continue;
    BlockRun run;
    BitWriter writer(run.bits, 0);
    writer.append(stream, kHeaderBits, end - kHeaderBits);
    run.bit_count = writer.bits();
    run.blocks = 1;
    run.crc = block_crc;
    run.input_size = chunk.size();
    return run;
  }
  throw std::runtime_error("bz2: unexpected stream layout");
}

void append_run(BlockRun& to, const BlockRun& run) {
  BitWriter writer(to.bits, to.bit_count);
  writer.append(run.bits, 0, run.bit_count);
  to.bit_count = writer.bits();
  to.crc = rotate_left(to.crc, run.blocks) ^ run.crc;
  to.blocks += run.blocks;
  to.input_size += run.input_size;
}

BlockRun compress_run(ByteView data) {
  const std::vector<std::size_t> sizes = run_chunks(data.size());
  // Chunks after the first on threads of their own while the budget allows, the rest here.
  std::vector<std::future<BlockRun>> others;
  std::size_t offset = sizes.empty() ? 0 : sizes[0];
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    const ByteView chunk = data.subspan(offset, sizes[i]);
    if (auto token = detail::ThreadBudget::Token::take()) {
      others.push_back(std::async(std::launch::async, [chunk, token = std::move(token)]() mutable {
        const auto held = std::move(token);  // handed back when the work ends
        return compress_block(chunk);
      }));
    } else {
      others.push_back(std::async(std::launch::deferred, [chunk] { return compress_block(chunk); }));
    }
    offset += sizes[i];
  }
  BlockRun run;
  if (!sizes.empty()) run = compress_block(data.first(sizes[0]));
  for (auto& other : others) append_run(run, other.get());
  return run;
}

Bytes join(const std::vector<const BlockRun*>& runs) {
  std::size_t bytes = 16;
  for (const BlockRun* run : runs) bytes += run->bits.size();
  Bytes out{'B', 'Z', 'h', '9'};
  out.reserve(bytes);
  BitWriter writer(out, kHeaderBits);
  std::uint32_t crc = 0;
  for (const BlockRun* run : runs) {
    writer.append(run->bits, 0, run->bit_count);
    crc = rotate_left(crc, run->blocks) ^ run->crc;
  }
  writer.put(kEndMagic, 48);
  writer.put(crc, 32);
  return out;
}

}  // namespace rns::bz2
