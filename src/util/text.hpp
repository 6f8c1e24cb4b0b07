// Small text helpers shared by the front end, the dispatcher and the store:
// UTF-8 repair, ISO-8859-1 widening, percent-decoding, trimming, secure tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bracken::util {

// Returns `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD, one replacement per
// maximal ill-formed subpart (the way WHATWG and most decoders count them).
std::string utf8_sanitize(std::string_view bytes);

// Reads `bytes` as ISO-8859-1 and returns the same characters encoded as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Decodes "%XX" escapes to bytes and repairs the result as UTF-8; a "%" not followed by two
// hexadecimal digits stays as it is. With `plus_as_space`, every "+" first becomes a blank.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Blanks are the ASCII whitespace characters: space, tab, CR, LF, vertical tab, form feed.
bool is_blank(char c);
// Lower-cases ASCII letters only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
// Equality with ASCII letters compared without case; every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);

// The number of characters in UTF-8 text: every byte that is not a continuation byte starts one.
std::size_t char_count(std::string_view text);
// The first `chars` characters of UTF-8 text (all of it when shorter); never cuts a sequence.
std::string_view char_prefix(std::string_view text, std::size_t chars);

// A decimal integer, optionally signed, with blanks allowed around it; nothing else.
// Values beyond the range of long long saturate to its limits.
std::optional<long long> parse_integer(std::string_view text);

// The current local time: "%Y-%m-%dT%H:%M:%S". For what people read (export names, dates).
std::string local_timestamp();

// The current UTC time as pages' last_modified records it: "%Y-%m-%dT%H:%M:%S", the form
// SQLite's strftime('%Y-%m-%dT%H:%M:%S','now') writes, so stored times compare as text
// whichever of the two wrote them.
std::string utc_timestamp();

// Whether `text` has exactly that form (digits where digits go, "-", "T" and ":" between).
bool is_timestamp(std::string_view text);

// Lower-case hexadecimal of `bytes` random bytes from the system's secure source.
std::string random_hex(std::size_t bytes);

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// "&", "<", ">", '"' and "'" become "&amp;", "&lt;", "&gt;", "&quot;" and "&#x27;": every value
// from the store or the request passes through it on its way into HTML.
std::string esc(std::string_view value);
std::string esc(long long value);

}  // namespace bracken::util
