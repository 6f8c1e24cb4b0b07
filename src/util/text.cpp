/*
 * Byte-level text helpers that keep no state between calls. percent_decode hands its bytes to
 * utf8_sanitize for repair, and parse_integer relies on trim for the blanks around a number. Case
 * and blank tests are written out for ASCII, so the process locale has no influence on them and
 * the bytes of multi-byte characters pass untouched. Counting and cutting characters share one
 * test for continuation bytes.
 */
#include "util/text.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

namespace bracken::util {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The -1 for other characters lets percent_decode test for a digit with ">= 0".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (excludes overlongs,
    // surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte lands here, as do C0 and C1, which could only start overlong
      // forms, and F5 upwards, which would pass U+10FFFF.
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // j counts the bytes that fit so far. E2 82 41 stops at j = 2: one replacement, and 41 is then
    // read afresh as "A". In E0 80 the second byte is below A0, so j stays 1 and the 80 gets a
    // replacement of its own. Text that ends inside a sequence stops the loop in the same way.
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = p[i + j];
      unsigned char blo = j == 1 ? lo : 0x80, bhi = j == 1 ? hi : 0xBF;
      if (b < blo || b > bhi) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += REPLACEMENT;  // the maximal subpart p[i..i+j) is replaced as one
    }
    i += j;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // The top two bits go into the lead byte and the low six into the continuation byte: E9
      // becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      // An escaped plus, "%2B", is decoded in the next branch and so stays a plus.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repair waits until the escapes are bytes, since one character may span several of them:
  // "%C3%A9" is a single one.
  return utf8_sanitize(bytes);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// Continuation bytes have the form 10xxxxxx, so the top two bits decide.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += !is_continuation(c);
  return n;
}

std::string_view char_prefix(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Stopping at the next start byte, not right after the last one counted, keeps that
      // character's continuation bytes: the bytes C3 A9 61 cut to one character give C3 A9.
      if (chars == 0) break;
      --chars;
    }
  }
  return text.substr(0, i);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars accepts a minus but no plus, so one plus is dropped by hand above; this refuses
  // what would then slip through or make no sense, such as "+-5" and "++5".
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not belong to the number, so "12a" is
  // refused here. On overflow it still runs past the remaining digits, so this test has to come
  // before saturation: a huge number with a letter behind it is refused, not saturated.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)  // saturate: a huge number is still a number
    return text.front() == '-' ? std::numeric_limits<long long>::min()
                               : std::numeric_limits<long long>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

bool is_timestamp(std::string_view text) {
  // "d" stands for a digit, and the other characters stand for themselves. Only the shape is
  // compared, so a month of 99 passes.
  static constexpr std::string_view layout = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != layout.size()) return false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (layout[i] == 'd' ? !digit : text[i] != layout[i]) return false;
  }
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("secure random source failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    // High half first: the byte 0x3F gives "3f", and 16 bytes give 32 digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must leave
  // before it.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Goes over the input once, so the "&" of an entity just written is not escaped again. Text
// escaped before the call is: "&lt;" becomes "&amp;lt;".
std::string esc(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Digits and a minus sign need no escaping.
std::string esc(long long value) { return std::to_string(value); }

}  // namespace bracken::util
