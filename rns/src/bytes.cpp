/*
 * Converts between raw bytes and text, with hex written in lowercase but read in either case.
 */
#include "rns/bytes.hpp"

#include <stdexcept>

namespace rns {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, so 0xaf becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

namespace {
// Returns -1 for a character that is no hex digit, which from_hex turns into an exception.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Empty text gives empty Bytes; separators or a "0x" prefix are rejected as invalid digits.
Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex string has an odd length");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("invalid hex digit");
    // "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string pretty_hex(ByteView bytes) { return "<" + to_hex(bytes) + ">"; }

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace rns
