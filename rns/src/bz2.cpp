#include "bz2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace rns::bz2 {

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

}  // namespace rns::bz2
