// Value access and its MessagePack encoding and hostile-input-safe decoding.
#include "rns/value.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_map>

namespace rns {

// The cast requires Kind's enumerators to stand in the same order as the variant's alternatives.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<std::int64_t> Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // Unsigned values convert only up to the int64 maximum; anything larger gives nullopt instead of
  // wrapping to a negative number.
  if (auto* u = std::get_if<std::uint64_t>(&v_); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}
std::optional<std::uint64_t> Value::as_uint() const {
  // Only the unsigned alternative qualifies, so a value held as signed gives nullopt.
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}
std::optional<double> Value::as_float() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers of either kind widen to double, so magnitudes above 2^53 may be rounded.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}
// These accessors return null on a kind mismatch; otherwise the pointer refers to storage inside
// this value and must not outlive it.
const std::string* Value::as_text() const { return std::get_if<std::string>(&v_); }
const rns::Bytes* Value::as_bytes() const { return std::get_if<rns::Bytes>(&v_); }
const Value::List* Value::as_list() const { return std::get_if<List>(&v_); }
const Value::Map* Value::as_map() const { return std::get_if<Map>(&v_); }
std::string* Value::as_text() { return std::get_if<std::string>(&v_); }
rns::Bytes* Value::as_bytes() { return std::get_if<rns::Bytes>(&v_); }
Value::List* Value::as_list() { return std::get_if<List>(&v_); }
Value::Map* Value::as_map() { return std::get_if<Map>(&v_); }

// Linear scan that skips keys that are not text. Null means either that the key is absent or that
// this value is not a map.
const Value* Value::find(std::string_view key) const {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    if (const std::string* t = k.as_text(); t && *t == key) return &v;
  }
  return nullptr;
}

Value& Value::set(std::string_view key, Value value) {
  // A nil value turns into an empty map on first use, so a map can be built from a default value;
  // other kinds throw.
  if (is_nil()) v_ = Map{};
  Map* m = as_map();
  if (!m) throw ValueError("set on a value that is not a map");
  for (auto& [k, v] : *m) {
    if (const std::string* t = k.as_text(); t && *t == key) {
      // An existing key keeps its position and only its value changes, so the encoded order of the
      // pairs stays stable.
      v = std::move(value);
      return *this;
    }
  }
  m->emplace_back(Value(key), std::move(value));
  return *this;
}

// Compares the alternative as well as its content, so unsigned 1 and float 1.0 differ. Maps
// compare pair by pair in stored order.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---- encoding ----

namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  // Most significant byte first: 0x1234 with bytes = 2 gives 12 34. Higher bits are dropped, which
  // is what lets a sign-extended negative be written in a short two's complement form.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_len(Bytes& out, std::size_t n, std::uint8_t fix_base, std::size_t fix_max, std::uint8_t c8,
             std::uint8_t c16, std::uint8_t c32) {
  // Picks the shortest header that holds n. A zero fix_max or c8 means the type has no such form.
  // A 31-byte text gets the single byte 0xBF, a 32-byte one gets D9 20, and a list of 16 gets DC
  // 00 10.
  if (fix_max && n <= fix_max) {
    out.push_back(static_cast<std::uint8_t>(fix_base | n));
  } else if (c8 && n <= 0xFF) {
    out.push_back(c8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(c16);
    put_be(out, n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    out.push_back(c32);
    put_be(out, n, 4);
  } else {
    throw ValueError("value too large to encode");
  }
}

void encode(const Value& v, Bytes& out) {
  // Appends to out and recurses into containers, so call depth follows the nesting of the value.
  switch (v.kind()) {
    case Value::Kind::Nil: out.push_back(0xC0); break;
    case Value::Kind::Bool: out.push_back(*v.as_bool() ? 0xC3 : 0xC2); break;
    case Value::Kind::UInt: {
      const std::uint64_t u = *v.as_uint();
      // The smallest form that fits is used: 127 is the byte 7F, 200 becomes CC C8, and 256
      // becomes CD 01 00.
      if (u <= 0x7F) out.push_back(static_cast<std::uint8_t>(u));
      else if (u <= 0xFF) { out.push_back(0xCC); put_be(out, u, 1); }
      else if (u <= 0xFFFF) { out.push_back(0xCD); put_be(out, u, 2); }
      else if (u <= 0xFFFFFFFFull) { out.push_back(0xCE); put_be(out, u, 4); }
      else { out.push_back(0xCF); put_be(out, u, 8); }
      break;
    }
    case Value::Kind::Int: {
      const std::int64_t i = *v.as_int();
      const auto u = static_cast<std::uint64_t>(i);
      // Only lower bounds are tested, so this branch relies on Int holding negative numbers. -5 is
      // the single byte FB, while -33 needs D0 DF.
      if (i >= -32) out.push_back(static_cast<std::uint8_t>(i));
      else if (i >= -128) { out.push_back(0xD0); put_be(out, u, 1); }
      else if (i >= -32768) { out.push_back(0xD1); put_be(out, u, 2); }
      else if (i >= -2147483648LL) { out.push_back(0xD2); put_be(out, u, 4); }
      else { out.push_back(0xD3); put_be(out, u, 8); }
      break;
    }
    case Value::Kind::Float:
      out.push_back(0xCB);
      // The bit pattern is written unchanged as eight bytes, even when a 32-bit float could hold
      // the number.
      put_be(out, std::bit_cast<std::uint64_t>(*v.as_float()), 8);
      break;
    case Value::Kind::Text: {
      const std::string& s = *v.as_text();
      put_len(out, s.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case Value::Kind::Bytes: {
      const Bytes& b = *v.as_bytes();
      // Binary has no short form inside the type byte, so even empty data takes two bytes, C4 00.
      put_len(out, b.size(), 0, 0, 0xC4, 0xC5, 0xC6);
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case Value::Kind::List: {
      const auto& l = *v.as_list();
      put_len(out, l.size(), 0x90, 15, 0, 0xDC, 0xDD);
      for (const auto& e : l) encode(e, out);
      break;
    }
    case Value::Kind::Map: {
      const auto& m = *v.as_map();
      // The header counts pairs, not keys plus values. Pairs follow in stored order without
      // sorting, so maps filled in a different order encode differently.
      put_len(out, m.size(), 0x80, 15, 0, 0xDE, 0xDF);
      for (const auto& [k, e] : m) {
        encode(k, out);
        encode(e, out);
      }
      break;
    }
  }
}

// ---- decoding: an explicit stack, so hostile nesting cannot exhaust the call stack ----

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  // Each pass checks one whole character; empty input is valid.
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the sequence length and the top bits of the code point. A stray
    // continuation byte such as 0x80 matches no pattern and fails.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the continuation bytes are read, since a sequence cut off at the end would
    // be read past the buffer.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, values beyond Unicode and surrogates. C0 80 yields 0, which is below
    // 0x80 for two bytes; ED A0 80 yields 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A hash that agrees with operator==: equal values hash alike (+0.0 and -0.0 too). Its cost is
// the size of the value, and decoded values are at most max_depth deep.
std::size_t key_hash(const Value& v) {
  const std::size_t kind = static_cast<std::size_t>(v.kind());
  // Mixing in the kind keeps equal payloads of different kinds apart, such as true and unsigned 1,
  // which operator== also treats as different.
  auto mix = [kind](std::size_t h) { return h ^ (kind * 0x9E3779B97F4A7C15ull); };
  // Depends on order, matching operator==, which compares lists and maps element by element.
  auto combine = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2)); };
  switch (v.kind()) {
    case Value::Kind::Nil: return mix(0);
    case Value::Kind::Bool: return mix(*v.as_bool());
    case Value::Kind::Int: return mix(std::hash<std::int64_t>{}(*v.as_int()));
    case Value::Kind::UInt: return mix(std::hash<std::uint64_t>{}(*v.as_uint()));
    case Value::Kind::Float: {
      const double d = *v.as_float();
      // Both zeros compare equal but differ in their sign bit, so they share a fixed hash instead
      // of one taken from the bits.
      return mix(d == 0.0 ? 0 : std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d)));
    }
    case Value::Kind::Text: return mix(std::hash<std::string_view>{}(*v.as_text()));
    case Value::Kind::Bytes: {
      const Bytes& b = *v.as_bytes();
      return mix(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case Value::Kind::List: {
      std::size_t h = v.as_list()->size();
      for (const Value& e : *v.as_list()) h = combine(h, key_hash(e));
      return mix(h);
    }
    case Value::Kind::Map: {
      std::size_t h = v.as_map()->size();
      for (const auto& [k, e] : *v.as_map()) h = combine(combine(h, key_hash(k)), key_hash(e));
      return mix(h);
    }
  }
  return 0;
}

// The keys of one map being decoded, so that a duplicate is found in constant time on average:
// small maps are scanned, larger ones get an index by key hash.
class KeySet {
 public:
  // False when `key` is already among the keys of `map`; otherwise it is recorded as the next one.
  bool insert_unique(const Value::Map& map, const Value& key) {
    constexpr std::size_t kScanUpTo = 16;
    // Nothing is recorded on this path: the pairs in the map are the record, and the caller
    // appends the new one.
    if (map.size() < kScanUpTo) {
      for (const auto& [k, e] : map) {
        if (k == key) return false;
      }
      return true;
    }
    // Reached first when the map already holds 16 pairs. Their keys were only scanned until now,
    // so all of them are indexed before the new key is looked up.
    if (!index_) {
      index_ = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
      for (std::size_t i = 0; i < map.size(); ++i) index_->emplace(key_hash(map[i].first), i);
    }
    const std::size_t h = key_hash(key);
    auto [first, last] = index_->equal_range(h);
    for (auto it = first; it != last; ++it) {
      // An equal hash only marks a candidate; the full comparison decides.
      if (map[it->second].first == key) return false;
    }
    // The current size is the position the new pair will take, so the caller must append it
    // straight after a true result, before any other call.
    index_->emplace(h, map.size());
    return true;
  }

 private:
  // Maps a key hash to positions in the map, which stay valid when its storage grows. It is a
  // multimap because different keys may share a hash, and it stays null for small maps.
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index_;
};

// Turns one encoded buffer into one Value. next() reads a single token and leaves its result in
// value_ or container_len_; run() assembles those results into containers on its own stack. The
// read position is never rewound, so an instance serves one run.
class Decoder {
 public:
  Decoder(ByteView data, UnpackLimits limits) : d_(data), limits_(limits) {}

  std::optional<Value> run() {
    // A container that has been opened but still lacks elements.
    struct Frame {
      Value container;
      std::size_t remaining;  // elements still to read (map: keys + values)
      // A map key that has been read and is waiting for its value.
      std::optional<Value> pending_key;
      KeySet keys;
    };
    std::vector<Frame> stack;
    // Running total of declared container lengths over the whole input, so many small containers
    // count against the limit just as one large one does. A map adds its number of pairs.
    std::size_t items = 0;
    while (true) {
      bool is_map = false;
      auto scalar = next(is_map);
      if (!scalar) return std::nullopt;
      Value v;
      if (*scalar == Token::Container) {
        items += container_len_;
        if (items > limits_.max_items) return std::nullopt;
        // Applies to empty containers too: with max_depth containers open, another one is refused
        // whatever its length.
        if (stack.size() >= limits_.max_depth) return std::nullopt;
        // Each element needs at least one byte: a length beyond what is left is malformed.
        if (container_len_ * (is_map ? 2 : 1) > d_.size() - pos_) return std::nullopt;
        // An empty container is already complete and is attached like a scalar. A frame with
        // nothing remaining would never be filled, and its counter would wrap when decremented.
        if (container_len_ == 0) {
          v = is_map ? Value(Value::Map{}) : Value(Value::List{});
        } else {
          stack.push_back(Frame{is_map ? Value(Value::Map{}) : Value(Value::List{}), container_len_ * (is_map ? 2 : 1),
                                std::nullopt, KeySet{}});
          continue;
        }
      } else {
        v = std::move(value_);
      }
      // Attach v to the enclosing containers, closing each one that becomes complete.
      while (true) {
        // With no container open, v is the root value, and the input must end exactly here.
        if (stack.empty()) {
          if (pos_ != d_.size()) return std::nullopt;  // trailing bytes
          return v;
        }
        Frame& top = stack.back();
        if (Value::Map* m = top.container.as_map()) {
          // Map elements alternate: the first is held as the key, the next completes the pair.
          if (!top.pending_key) {
            top.pending_key = std::move(v);
          } else {
            // A repeated key rejects the whole input rather than overwriting the earlier pair. The
            // check must precede the append, because the key set works from the map's current
            // size.
            if (!top.keys.insert_unique(*m, *top.pending_key)) return std::nullopt;  // duplicate key
            m->emplace_back(std::move(*top.pending_key), std::move(v));
            top.pending_key.reset();
          }
        } else {
          top.container.as_list()->push_back(std::move(v));
        }
        // Elements still missing: go back for the next token. Otherwise the finished container
        // becomes v and is attached one level up. For 92 01 91 02, the 02 completes the inner
        // list, which then completes the outer one, giving [1, [2]].
        if (--top.remaining > 0) break;
        // Moved out first, because pop_back destroys the frame that owns it.
        v = std::move(top.container);
        stack.pop_back();
      }
    }
  }

 private:
  enum class Token { Scalar, Container };

  bool take(std::size_t n, const std::uint8_t*& p) {
    // Subtracting keeps the test free of overflow for a huge n, as pos_ never exceeds the size. On
    // failure nothing is consumed.
    if (d_.size() - pos_ < n) return false;
    p = d_.data() + pos_;
    pos_ += n;
    return true;
  }
  // Reads n big-endian bytes, at most 8; out is left untouched when the input is too short.
  bool be(int n, std::uint64_t& out) {
    const std::uint8_t* p;
    if (!take(static_cast<std::size_t>(n), p)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) out = (out << 8) | p[i];
    return true;
  }
  static Value signed_value(std::int64_t i) {
    // Non-negative numbers are stored as unsigned whatever their encoding, so D0 05 and 05 give
    // equal values. Duplicate key detection depends on this.
    if (i >= 0) return Value(static_cast<std::uint64_t>(i));
    return Value(static_cast<long long>(i));
  }
  std::optional<Token> text(std::size_t n) {
    const std::uint8_t* p;
    // The length is checked first, so validation sees only bytes that are present. Invalid UTF-8
    // fails the whole decode.
    if (!take(n, p) || !valid_utf8(p, n)) return std::nullopt;
    value_ = Value(std::string(reinterpret_cast<const char*>(p), n));
    return Token::Scalar;
  }
  std::optional<Token> bin(std::size_t n) {
    const std::uint8_t* p;
    if (!take(n, p)) return std::nullopt;
    value_ = Value(Bytes(p, p + n));
    return Token::Scalar;
  }
  std::optional<Token> ext(std::size_t n) {
    const std::uint8_t* p;
    // The type is consumed but not kept: the payload becomes an ordinary Bytes value, equal to the
    // same data sent as binary.
    if (!take(1, p)) return std::nullopt;  // type byte
    return bin(n);
  }
  std::optional<Token> container(std::size_t n, bool map, bool& is_map) {
    // Only the header is consumed here; run() reads the elements. For a map, n counts pairs.
    container_len_ = n;
    is_map = map;
    return Token::Container;
  }

  // Returns nullopt when the input ends early or the token is malformed. is_map is written only
  // for containers, so the caller presets it.
  std::optional<Token> next(bool& is_map) {
    const std::uint8_t* p;
    if (!take(1, p)) return std::nullopt;
    const std::uint8_t c = *p;
    std::uint64_t u = 0;
    if (c <= 0x7F) { value_ = Value(static_cast<std::uint64_t>(c)); return Token::Scalar; }
    // The byte is its own two's complement value: E0 is -32 and FF is -1.
    if (c >= 0xE0) { value_ = Value(static_cast<long long>(static_cast<std::int8_t>(c))); return Token::Scalar; }
    if ((c & 0xF0) == 0x80) return container(c & 0x0F, true, is_map);
    if ((c & 0xF0) == 0x90) return container(c & 0x0F, false, is_map);
    if ((c & 0xE0) == 0xA0) return text(c & 0x1F);
    switch (c) {
      case 0xC0: value_ = Value(); return Token::Scalar;
      case 0xC2: value_ = Value(false); return Token::Scalar;
      case 0xC3: value_ = Value(true); return Token::Scalar;
      case 0xC4: if (!be(1, u)) return std::nullopt; return bin(u);
      case 0xC5: if (!be(2, u)) return std::nullopt; return bin(u);
      case 0xC6: if (!be(4, u)) return std::nullopt; return bin(u);
      case 0xC7: if (!be(1, u)) return std::nullopt; return ext(u);
      case 0xC8: if (!be(2, u)) return std::nullopt; return ext(u);
      case 0xC9: if (!be(4, u)) return std::nullopt; return ext(u);
      case 0xCA: {
        if (!be(4, u)) return std::nullopt;
        // Widening from float to double is exact, but packing the value again uses the eight-byte
        // form.
        value_ = Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(u))));
        return Token::Scalar;
      }
      case 0xCB: if (!be(8, u)) return std::nullopt; value_ = Value(std::bit_cast<double>(u)); return Token::Scalar;
      case 0xCC: if (!be(1, u)) return std::nullopt; value_ = Value(u); return Token::Scalar;
      case 0xCD: if (!be(2, u)) return std::nullopt; value_ = Value(u); return Token::Scalar;
      case 0xCE: if (!be(4, u)) return std::nullopt; value_ = Value(u); return Token::Scalar;
      case 0xCF: if (!be(8, u)) return std::nullopt; value_ = Value(u); return Token::Scalar;
      // Casting to the width that was read restores the sign: D0 FF reads 255, which as int8 is
      // -1. The wider cases work the same way.
      case 0xD0: if (!be(1, u)) return std::nullopt; value_ = signed_value(static_cast<std::int8_t>(u)); return Token::Scalar;
      case 0xD1: if (!be(2, u)) return std::nullopt; value_ = signed_value(static_cast<std::int16_t>(u)); return Token::Scalar;
      case 0xD2: if (!be(4, u)) return std::nullopt; value_ = signed_value(static_cast<std::int32_t>(u)); return Token::Scalar;
      case 0xD3: if (!be(8, u)) return std::nullopt; value_ = signed_value(static_cast<std::int64_t>(u)); return Token::Scalar;
      // These five type bytes imply the payload length, so no length field is read.
      case 0xD4: return ext(1);
      case 0xD5: return ext(2);
      case 0xD6: return ext(4);
      case 0xD7: return ext(8);
      case 0xD8: return ext(16);
      case 0xD9: if (!be(1, u)) return std::nullopt; return text(u);
      case 0xDA: if (!be(2, u)) return std::nullopt; return text(u);
      case 0xDB: if (!be(4, u)) return std::nullopt; return text(u);
      case 0xDC: if (!be(2, u)) return std::nullopt; return container(u, false, is_map);
      case 0xDD: if (!be(4, u)) return std::nullopt; return container(u, false, is_map);
      case 0xDE: if (!be(2, u)) return std::nullopt; return container(u, true, is_map);
      case 0xDF: if (!be(4, u)) return std::nullopt; return container(u, true, is_map);
      default: return std::nullopt;  // 0xC1 is never used
    }
  }

  ByteView d_;
  UnpackLimits limits_;
  // Offset of the next unread byte, moved only by take().
  std::size_t pos_ = 0;
  // Result of the last scalar token; run() moves it out before calling next() again.
  Value value_;
  std::size_t container_len_ = 0;
};

}  // namespace

Bytes pack(const Value& value) {
  Bytes out;
  // If a length is too large to encode, the ValueError passes to the caller and the partial output
  // is discarded.
  encode(value, out);
  return out;
}

std::optional<Value> unpack(ByteView data, UnpackLimits limits) {
  try {
    // Truncated, malformed or over-limit input comes back as nullopt from run() itself, so callers
    // never get a partly decoded value.
    return Decoder(data, limits).run();
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure on absurd input: dropped like any malformed value
  }
}

}  // namespace rns
