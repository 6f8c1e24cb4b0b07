// Byte strings used throughout the stack, with hex conversion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hex, two characters per byte, no separators.
std::string to_hex(ByteView bytes);

// Parses hex (either case, even length); throws std::invalid_argument on anything else.
Bytes from_hex(std::string_view hex);

// The "<hex>" form used when showing hashes to people.
std::string pretty_hex(ByteView bytes);

// Bytes of a text, as-is (callers pass UTF-8).
Bytes to_bytes(std::string_view text);

// a ‖ b ‖ ... as one new byte string.
template <typename... Views>
Bytes concat(const Views&... parts) {
  Bytes out;
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

}  // namespace rns
