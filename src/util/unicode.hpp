// Unicode-aware text rules for what users type: stripping and splitting at white space (ASCII
// and Unicode blanks) and full lower-casing (one-to-one mappings plus dotted capital I and final
// sigma).
// Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::util {

std::string unicode_strip(std::string_view text);
// Splits at runs of the same white space; no empty pieces (nothing for blank text).
std::vector<std::string> unicode_split(std::string_view text);
std::string unicode_lower(std::string_view text);
// The white space the two functions above strip and split at.
bool is_unicode_white(char32_t cp);

// One character of a text: its code point, or -1 for a byte that is not valid UTF-8 (each such
// byte is a character of its own), and its bytes within the text.
struct Utf8Char {
  std::int32_t cp;
  std::string_view raw;
};
std::vector<Utf8Char> decode_utf8(std::string_view text);
// Appends the UTF-8 bytes of code point `cp` (at most 0x10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace bracken::util
