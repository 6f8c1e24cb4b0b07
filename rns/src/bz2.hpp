// bzip2 compression for resources: one-shot compression (block size 9), streaming
// decompression that stops at a hard cap on the output size, and block runs: whole compressed
// blocks kept apart from their stream so that a body compressed once can go out again behind a
// different short prefix, as one ordinary stream.
#pragma once

#include "rns/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rns::bz2 {

// bzip2 stream of `data` with block size 9 and the default work factor.
Bytes compress(ByteView data);

// The decompressed bytes, or nullopt when the input is not one complete, valid bzip2 stream
// or would decompress to more than `max_output` bytes (decompression stops there, so a
// bomb costs at most `max_output` bytes of memory).
std::optional<Bytes> decompress(ByteView data, std::size_t max_output);

// Input bytes per block of a run at most. With block size 9 a block holds 899,981 bytes after
// bzip2's first run-length stage, which grows input by at most 5/4, so any chunk up to 719,984
// bytes fits one block. Smaller blocks cost a little compression (about 2 % on JSON at this
// size) but decompress several times faster (the inverse transform's table stays in cache) and
// compress a little faster, on as many threads as there are chunks.
inline constexpr std::size_t kRunChunk = 350'000;

// Compressed blocks, bit-aligned, without stream header or trailer.
struct BlockRun {
  Bytes bits;                  // most significant bit first; unused low bits of the last byte are 0
  std::size_t bit_count = 0;
  std::size_t blocks = 0;
  std::uint32_t crc = 0;       // stream CRC these blocks alone would have
  std::size_t input_size = 0;  // bytes they decompress to
};

// `data` compressed as blocks of at most kRunChunk input bytes each, the chunks of equal size,
// each chunk but the first on a thread of its own. Throws std::runtime_error when libbz2 fails.
BlockRun compress_run(ByteView data);
// The same for one chunk (at most kRunChunk bytes): the parts of compress_run, for callers that
// handle chunks themselves and join them with append_run.
BlockRun compress_block(ByteView chunk);
void append_run(BlockRun& to, const BlockRun& run);
// Sizes of the chunks compress_run cuts `size` bytes into.
std::vector<std::size_t> run_chunks(std::size_t size);

// One bzip2 stream (block size 9) holding the runs' blocks in order: it decompresses to their
// inputs concatenated.
Bytes join(const std::vector<const BlockRun*>& runs);

}  // namespace rns::bz2
