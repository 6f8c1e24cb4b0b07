// Unicode-aware text rules for what users type: stripping and splitting at white space (ASCII
// and Unicode blanks) and full lower-casing (one-to-one mappings plus dotted capital I and final
// sigma).
// Bytes that are not valid UTF-8 pass through unchanged.
#pragma once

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

}  // namespace bracken::util
