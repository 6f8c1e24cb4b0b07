// bzip2 compression for resources: one-shot compression (block size 9) and streaming
// decompression that stops at a hard cap on the output size.
#pragma once

#include "rns/bytes.hpp"

#include <cstddef>
#include <optional>

namespace rns::bz2 {

// bzip2 stream of `data` with block size 9 and the default work factor.
Bytes compress(ByteView data);

// The decompressed bytes, or nullopt when the input is not one complete, valid bzip2 stream
// or would decompress to more than `max_output` bytes (decompression stops there, so a
// bomb costs at most `max_output` bytes of memory).
std::optional<Bytes> decompress(ByteView data, std::size_t max_output);

}  // namespace rns::bz2
