/*
 * Fixes the exact results of the text helpers, mostly at their edges: malformed UTF-8, stray
 * percent signs, cuts between multi-byte characters, numbers out of range and tokens of unequal
 * length. The tests are independent of each other.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace bracken::util {
namespace {

// Each ill-formed piece becomes one U+FFFD, the bytes EF BF BD. E2 82 could still begin a valid
// character, so the pair counts once; C0 can begin none, so it and the AF after it count
// separately.
TEST(Utf8Sanitize, ReplacesEachMaximalSubpart) {
  struct Case { std::string in, out; };
  // A hex escape swallows every hex digit that follows, so the literals are split before "a".
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut three-byte sequence: one
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sanitize(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesEscapesAndKeepsStrayPercent) {
  EXPECT_EQ(percent_decode("fish+chips%21", true), "fish chips!");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Decoded bytes are sanitized as well: this cut sequence gives one replacement character.
  EXPECT_EQ(percent_decode("%E2%82"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("caf%C3%A9"), "caf\xC3\xA9");
  EXPECT_EQ(percent_decode("%2B", true), "+");
}

TEST(Utf8Characters, CountAndCutNeverSplitASequence) {
  // "é" is two bytes, "😀" four: counts and cuts are in characters.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_prefix(text, 0), "");
  EXPECT_EQ(char_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(char_prefix(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(char_prefix(text, 99), text);
}

TEST(Iequals, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_FALSE(iequals("charset", "charse"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // "É" and "é": bytes beyond ASCII compare exactly
  // "[" and "{" differ by 0x20 just as "A" and "a" do, so folding that bit without testing for a
  // letter would match them.
  EXPECT_FALSE(iequals("a[", "A{"));
}

TEST(Latin1, WidensHighBytes) {
  // E9 splits into its top two bits and low six: C0 + 3 = C3, then 80 + 29 = A9.
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(latin1_to_utf8("ascii"), "ascii");
}

TEST(ParseInteger, AcceptsSignedDecimalWithBlanks) {
  EXPECT_EQ(parse_integer(" 42 "), 42);
  EXPECT_EQ(parse_integer("-3"), -3);
  EXPECT_EQ(parse_integer("+7"), 7);
  EXPECT_EQ(parse_integer("007"), 7);
  // A number too large is clamped to the maximum, not refused.
  EXPECT_EQ(parse_integer("99999999999999999999999"), std::numeric_limits<long long>::max());
  for (const char* bad : {"", " ", "abc", "1.5", "1 2", "--1", "+-1", "0x10", "12x"})
    EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

TEST(Tokens, RandomHexAndConstantTimeEqual) {
  std::string a = random_hex(32), b = random_hex(32);
  // The argument counts bytes, each written as two hex digits.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace bracken::util
