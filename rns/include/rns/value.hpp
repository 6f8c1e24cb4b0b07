// Structured values (nil, bool, integers, floats, text, bytes, lists, ordered maps) and their
// MessagePack encoding, byte-identical with the peers' encoder; decoding is safe on hostile input.
#pragma once

#include "rns/bytes.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rns {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // insertion order kept
  enum class Kind { Nil, Bool, Int, UInt, Float, Text, Bytes, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) { set_int(i); }
  Value(long i) { set_int(i); }
  Value(long long i) { set_int(i); }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(rns::Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  static Value list(List l = {}) { return Value(std::move(l)); }
  static Value map(Map m = {}) { return Value(std::move(m)); }

  Kind kind() const;
  bool is_nil() const { return kind() == Kind::Nil; }
  bool is_int() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  // Typed access: nullopt / nullptr when the value is of another kind.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;    // also UInt values up to INT64_MAX
  std::optional<std::uint64_t> as_uint() const;  // non-negative integers
  std::optional<double> as_float() const;        // floats, and integers converted
  const std::string* as_text() const;
  const rns::Bytes* as_bytes() const;
  const List* as_list() const;
  const Map* as_map() const;
  // Mutable access, so that a large text or byte string can be moved out instead of copied.
  std::string* as_text();
  rns::Bytes* as_bytes();
  List* as_list();
  Map* as_map();

  // Map lookup by text key; nullptr when not a map or missing.
  const Value* find(std::string_view key) const;
  // Appends (or replaces) a text-keyed entry; turns a nil value into a map first.
  Value& set(std::string_view key, Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void set_int(long long i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = static_cast<std::int64_t>(i);
  }
  // Non-negative integers are always held as UInt, so equal numbers compare equal.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, rns::Bytes, List, Map> v_;
};

class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MessagePack: shortest forms, floats always float64, bytes always bin, maps in order.
Bytes pack(const Value& value);

struct UnpackLimits {
  std::size_t max_depth = 64;
  std::size_t max_items = 1'000'000;  // total elements of all containers
};
// Decodes exactly one value that spans all of `data`. nullopt for anything malformed: truncated,
// trailing bytes, invalid UTF-8 text, duplicate map keys, beyond the limits. Never throws.
// float32 becomes a float; ext values become bytes of their payload.
std::optional<Value> unpack(ByteView data, UnpackLimits limits = {});

}  // namespace rns
