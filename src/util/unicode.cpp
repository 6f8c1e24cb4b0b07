#include "util/unicode.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <vector>

namespace bracken::util {

std::vector<Utf8Char> decode_utf8(std::string_view text) {
  std::vector<Utf8Char> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      out.push_back({-1, text.substr(i, 1)});
      ++i;
    } else {
      out.push_back({cp, text.substr(i, static_cast<std::size_t>(n))});
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

namespace {

void append_cp(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// White space as names are stripped of it: the ASCII blanks, the separators U+001C..U+001F,
// NEL, and Unicode's space separators, line and paragraph separators.
bool is_white(std::int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Letters that have case: upper, lower and title case, plus the circled letters and Roman
// numerals (they carry case without being letters).
bool is_cased(std::int32_t cp) {
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return (cp >= 0x2160 && cp <= 0x217F) || (cp >= 0x24B6 && cp <= 0x24E9);
  }
}

// Characters that case rules look through: marks, format characters, modifier letters and
// symbols, and the apostrophes and dots that join the halves of a word.
bool is_case_ignorable(std::int32_t cp) {
  if (cp < 0) return false;
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Capital sigma at the end of a word becomes the final form: a cased letter before it (looking
// through case-ignorable characters) and none after it.
bool is_final_sigma(const std::vector<Utf8Char>& chars, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(chars[j - 1].cp)) --j;
  if (j == 0 || !is_cased(chars[j - 1].cp)) return false;
  std::size_t k = i + 1;
  while (k < chars.size() && is_case_ignorable(chars[k].cp)) ++k;
  return k == chars.size() || !is_cased(chars[k].cp);
}

}  // namespace

// Strips white space (ASCII and Unicode) from both ends.
std::string unicode_strip(std::string_view text) {
  const auto chars = decode_utf8(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && is_white(chars[b].cp)) ++b;
  while (e > b && is_white(chars[e - 1].cp)) --e;
  if (b == e) return "";
  const char* first = chars[b].raw.data();
  const char* last = chars[e - 1].raw.data() + chars[e - 1].raw.size();
  return std::string(first, last);
}

std::vector<std::string> unicode_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const Utf8Char& c : decode_utf8(text)) {
    if (is_white(c.cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c.raw;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Full Unicode lower-casing: the one-to-one mappings, plus the two that depend on more than
// the character itself (dotted capital I becomes "i" with a combining dot; final sigma).
std::string unicode_lower(std::string_view text) {
  const auto chars = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto cp = chars[i].cp;
    if (cp < 0) {
      out += chars[i].raw;
    } else if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      append_cp(out, is_final_sigma(chars, i) ? 0x3C2 : 0x3C3);
    } else {
      append_cp(out, utf8proc_tolower(cp));
    }
  }
  return out;
}

bool is_unicode_white(char32_t cp) { return is_white(static_cast<std::int32_t>(cp)); }

void append_utf8(std::string& out, char32_t cp) { append_cp(out, static_cast<std::int32_t>(cp)); }

}  // namespace bracken::util
