// MessagePack encoding of structured values: exact bytes, round trips, hostile input.
#include "rns/value.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace rns;
using rns::testing::unhex;

TEST(Value, EncodesShortestForms) {
  struct Case {
    Value value;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {Value(), "c0"}, {Value(false), "c2"}, {Value(true), "c3"}, {Value(0), "00"}, {Value(127), "7f"},
      {Value(128), "cc80"}, {Value(256), "cd0100"}, {Value(65536), "ce00010000"},
      {Value(4294967296ULL), "cf0000000100000000"}, {Value(-1), "ff"}, {Value(-32), "e0"}, {Value(-33), "d0df"},
      {Value(-129), "d1ff7f"}, {Value(-32769), "d2ffff7fff"}, {Value(-2147483649LL), "d3ffffffff7fffffff"},
      {Value(1.5), "cb3ff8000000000000"}, {Value("abc"), "a3616263"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(pack(c.value)), c.hex) << c.hex;
    auto back = unpack(pack(c.value));
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.value) << c.hex;
  }
  EXPECT_EQ(to_hex(pack(Value(Bytes{1, 2}))), "c4020102");  // bin even when short
  EXPECT_EQ(to_hex(pack(Value(std::string(32, 'a')))).substr(0, 4), "d920");
  EXPECT_EQ(to_hex(pack(Value(std::string(256, 'a')))).substr(0, 6), "da0100");
  EXPECT_EQ(to_hex(pack(Value(Bytes(256, 0)))).substr(0, 6), "c50100");
  Value::List sixteen(16, Value(1));
  EXPECT_EQ(to_hex(pack(Value(sixteen))).substr(0, 6), "dc0010");
  Value m;
  m.set("b", 1).set("a", Value::list({Value(), Value(true)}));
  EXPECT_EQ(to_hex(pack(m)), "82a16201a16192c0c3");  // insertion order kept
}

TEST(Value, DecodesOtherStandardForms) {
  auto f32 = unpack(unhex("ca3fc00000"));
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->as_float(), 1.5);
  auto signed_positive = unpack(unhex("d005"));  // a signed form of a non-negative number
  ASSERT_TRUE(signed_positive);
  EXPECT_EQ(*signed_positive, Value(5));
  auto ext = unpack(unhex("d40105"));
  ASSERT_TRUE(ext);
  EXPECT_EQ(*ext->as_bytes(), Bytes{5});
}

TEST(Value, RejectsMalformedInput) {
  const std::vector<std::string> bad = {
      "",            // nothing
      "c1",          // never used
      "a36162",      // truncated text
      "c405ff",      // truncated bin
      "92c0",        // truncated array
      "c0c0",        // trailing bytes
      "a2c328",      // invalid UTF-8
      "82a161c0a161c0",  // duplicate key
      "dfffffffff",  // a map claiming 4 billion entries
      "ddffffffff",  // an array claiming 4 billion entries
      "c6ffffffff",  // a bin claiming 4 GiB
  };
  for (const auto& hex : bad) EXPECT_FALSE(unpack(unhex(hex))) << hex;
  // Deep nesting is refused without recursion.
  Bytes deep(100'000, 0x91);
  deep.push_back(0xC0);
  EXPECT_FALSE(unpack(deep));
  Bytes ok(10, 0x91);
  ok.push_back(0xC0);
  EXPECT_TRUE(unpack(ok));
}

// Large maps (a store of known destinations, a request's data) decode, and a duplicate key is
// still found wherever it stands, for every kind of key.
TEST(Value, DuplicateKeysInLargeMaps) {
  constexpr std::size_t kEntries = 20'000;
  auto big_map = [&](const std::function<Value(std::size_t)>& key_of, std::optional<Value> last_key) {
    Value::Map m;
    for (std::size_t i = 0; i < kEntries; ++i) m.emplace_back(key_of(i), Value(i));
    if (last_key) m.emplace_back(*last_key, Value());
    return pack(Value(std::move(m)));
  };
  struct Case {
    const char* name;
    std::function<Value(std::size_t)> key_of;
    Value repeated;  // equal to one of the keys above
  };
  const std::vector<Case> cases = {
      {"uint", [](std::size_t i) { return Value(i); }, Value(7)},
      {"negative", [](std::size_t i) { return Value(-1 - static_cast<long long>(i)); }, Value(-15'000)},
      {"float", [](std::size_t i) { return Value(static_cast<double>(i)); }, Value(-0.0)},  // equals the key 0.0
      {"text", [](std::size_t i) { return Value(std::to_string(i)); }, Value("19999")},
      {"bytes", [](std::size_t i) { return Value(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}); },
       Value(Bytes{0, 5})},
      {"list", [](std::size_t i) { return Value::list({Value(i)}); }, Value::list({Value(123)})},
  };
  for (const auto& c : cases) {
    auto distinct = unpack(big_map(c.key_of, std::nullopt));
    ASSERT_TRUE(distinct) << c.name;
    EXPECT_EQ(distinct->as_map()->size(), kEntries) << c.name;
    EXPECT_FALSE(unpack(big_map(c.key_of, c.repeated))) << c.name;
  }
  // Keys of different kinds never equal each other: 1, 1.0, "1" and bin 01 are four keys.
  EXPECT_TRUE(unpack(unhex("8401c0cb3ff0000000000000c0a131c0c40101c0")));
}

TEST(Value, GarbageNeverCrashes) {
  std::uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    Bytes b(1 + i % 40);
    for (auto& x : b) {
      state = state * 1103515245 + 12345;
      x = static_cast<std::uint8_t>(state >> 16);
    }
    auto v = unpack(b);
    if (v) {
      EXPECT_TRUE(unpack(pack(*v)).has_value());
    }
  }
}
