// The check every outbound page request passes first. Input: one byte of flags, then a URL (or
// a bare host, put into a URL here), then after a NUL the resolver's answers for names that are
// not IP literals, one address per line. No DNS: literals go to the system resolver, which reads
// them without a lookup; other names get the scripted answers (stand_in_resolver.hpp).
// Oracle: a table of the blocked ranges written here, with its own reading of the address
// forms (inet_aton's octal, hex and short forms; IPv6 with embedded IPv4 in the mapped,
// compatible, NAT64, 6to4 and Teredo forms). No address it calls blocked is ever accepted:
// neither an address the resolver answered nor the host itself when the system reads it as a
// literal; every address the check hands on is one it can read; a refusal naming a blocked
// address names one the table blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "stand_in_resolver.hpp"

namespace {

using V6 = std::array<std::uint8_t, 16>;

bool is_dec(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// inet_aton's reading, the whole text: one to four parts split at "."; a part is decimal,
// octal after a leading "0", hexadecimal after "0x"; the last part fills the bytes left.
std::optional<std::uint32_t> read_ipv4_any_form(std::string_view s) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  for (;;) {
    if (i >= s.size() || !is_dec(s[i])) return std::nullopt;
    std::uint64_t v = 0;
    bool any = false;
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      i += 2;
      while (i < s.size() && hex_value(s[i]) >= 0) {
        v = v * 16 + static_cast<std::uint64_t>(hex_value(s[i++]));
        any = true;
        if (v > 0xFFFFFFFFu) return std::nullopt;
      }
      if (!any) return std::nullopt;
    } else if (s[i] == '0') {
      ++i;
      while (i < s.size() && is_dec(s[i])) {
        if (s[i] > '7') return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(s[i++] - '0');
        if (v > 0xFFFFFFFFu) return std::nullopt;
      }
    } else {
      while (i < s.size() && is_dec(s[i])) {
        v = v * 10 + static_cast<std::uint64_t>(s[i++] - '0');
        if (v > 0xFFFFFFFFu) return std::nullopt;
      }
    }
    parts.push_back(v);
    if (i == s.size()) break;
    if (s[i] != '.' || parts.size() == 4) return std::nullopt;
    ++i;
  }
  std::uint32_t out = 0;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    out |= static_cast<std::uint32_t>(parts[k]) << (24 - 8 * k);
  }
  const std::uint64_t last_max = 0xFFFFFFFFu >> (8 * (parts.size() - 1));
  if (parts.back() > last_max) return std::nullopt;
  return out | static_cast<std::uint32_t>(parts.back());
}

// The plain dotted quad: four decimal parts of 0 to 255, no leading zeros.
std::optional<std::uint32_t> read_dotted_quad(std::string_view s) {
  std::uint32_t out = 0;
  int count = 0;
  std::size_t i = 0;
  while (count < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && is_dec(s[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
    ++count;
    if (count < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Textual IPv6: hex groups of one to four digits, at most one "::" standing for one or more zero
// groups, optionally a dotted quad as the last 32 bits, optionally a non-empty "%zone".
std::optional<V6> read_ipv6(std::string_view s) {
  if (auto percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return std::nullopt;
    s = s.substr(0, percent);
  }
  auto read_groups = [](std::string_view side, bool last_side, std::vector<std::uint16_t>& out) {
    if (side.empty()) return true;
    std::size_t i = 0;
    for (;;) {
      std::size_t end = side.find(':', i);
      std::string_view group = side.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      if (end == std::string_view::npos && last_side && group.find('.') != std::string_view::npos) {
        auto v4 = read_dotted_quad(group);
        if (!v4) return false;
        out.push_back(static_cast<std::uint16_t>(*v4 >> 16));
        out.push_back(static_cast<std::uint16_t>(*v4 & 0xFFFF));
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      unsigned v = 0;
      for (char c : group) {
        if (hex_value(c) < 0) return false;
        v = v * 16 + static_cast<unsigned>(hex_value(c));
      }
      out.push_back(static_cast<std::uint16_t>(v));
      if (end == std::string_view::npos) return true;
      i = end + 1;
    }
  };
  std::vector<std::uint16_t> left, right;
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!read_groups(s, true, left) || left.size() != 8) return std::nullopt;
  } else {
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!read_groups(s.substr(0, gap), false, left) || !read_groups(s.substr(gap + 2), true, right))
      return std::nullopt;
    if (left.size() + right.size() > 7) return std::nullopt;
    left.resize(8 - right.size(), 0);
    left.insert(left.end(), right.begin(), right.end());
  }
  V6 out{};
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(left[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(left[g] & 0xFF);
  }
  return out;
}

struct Range4 {
  std::uint32_t base;
  int bits;
};
// Loopback, private, link-local, this network, shared address space, benchmarking, multicast,
// reserved (broadcast included).
constexpr Range4 BLOCKED4[] = {
    {0x7F000000, 8},  {0x0A000000, 8},  {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16},
    {0x00000000, 8},  {0x64400000, 10}, {0xC6120000, 15}, {0xE0000000, 4},  {0xF0000000, 4}};

bool blocked4(std::uint32_t a) {
  for (const Range4& r : BLOCKED4) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return true;
  }
  return false;
}

std::uint32_t bytes_to_v4(const V6& a, int at) {
  return (std::uint32_t{a[at]} << 24) | (std::uint32_t{a[at + 1]} << 16) | (std::uint32_t{a[at + 2]} << 8) | a[at + 3];
}

bool blocked6(const V6& a) {
  auto zero_until = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (a[i] != 0) return false;
    return true;
  };
  // IPv4 carried inside: compatible (::a.b.c.d, which also covers :: and ::1), mapped
  // (::ffff:a.b.c.d), NAT64 (64:ff9b::a.b.c.d, and 64:ff9b:1::/48 with it in the last 32
  // bits), 6to4 (2002:AABB:CCDD::), Teredo (2001:0::, the client address inverted in the
  // last 32 bits).
  if (zero_until(12)) return blocked4(bytes_to_v4(a, 12));
  if (zero_until(10) && a[10] == 0xFF && a[11] == 0xFF) return blocked4(bytes_to_v4(a, 12));
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {
    bool rest_zero = true;
    for (int i = 4; i < 12; ++i) rest_zero = rest_zero && a[i] == 0;
    if (rest_zero) return blocked4(bytes_to_v4(a, 12));
    if (a[4] == 0 && a[5] == 1) return blocked4(bytes_to_v4(a, 12));  // local-use 64:ff9b:1::/48
  }
  if (a[0] == 0x20 && a[1] == 0x02) return blocked4(bytes_to_v4(a, 2));
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) return blocked4(~bytes_to_v4(a, 12));
  if ((a[0] & 0xFE) == 0xFC) return true;  // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (a[0] == 0xFF) return true;  // multicast
  return false;
}

// The oracle's verdict on an address text: nullopt when it is no address it can read.
std::optional<bool> blocked_text(std::string_view text, bool any_ipv4_form) {
  if (text.find(':') != std::string_view::npos) {
    auto v6 = read_ipv6(text);
    if (!v6) return std::nullopt;
    return blocked6(*v6);
  }
  auto v4 = any_ipv4_form ? read_ipv4_any_form(text) : read_dotted_quad(text);
  if (!v4) return std::nullopt;
  return blocked4(*v4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  fuzz::StandInResolver& resolver = fuzz::install_stand_in_resolver();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const auto [first, answers] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));

  resolver.calls.clear();
  resolver.scripted.clear();
  resolver.use_script = (flags & 2) != 0;
  for (std::size_t at = 0; at <= answers.size();) {
    std::size_t end = answers.find('\n', at);
    if (end == std::string_view::npos) end = answers.size();
    if (end > at) resolver.scripted.emplace_back(answers.substr(at, end - at));
    at = end + 1;
  }

  std::string url;
  if (flags & 1) {
    url = first;
  } else {  // a bare host, put into a URL the way a link would carry it
    static constexpr std::string_view SCHEMES[] = {"http://", "https://", "HTTP://", "ftp://"};
    const bool v6 = first.find(':') != std::string_view::npos;
    url = std::string(SCHEMES[(flags >> 2) & 3]) + (v6 ? "[" : "") + std::string(first) + (v6 ? "]" : "");
    if (flags & 0x10) url += ":8080";
    url += "/x";
  }

  fetch::CheckedTarget target;
  bool accepted = false;
  std::string refusal;
  try {
    target = fetch::_validate_url_target(url);
    accepted = true;
  } catch (const fetch::TargetCheckError& e) {
    refusal = e.what();
  }
  FUZZ_CHECK(resolver.calls.size() <= 1, "more than one name lookup");

  if (accepted) {
    FUZZ_CHECK(resolver.calls.size() == 1, "accepted without a lookup");
    const auto& call = resolver.calls[0];
    FUZZ_CHECK(target.host == call.host && target.port == call.port, "checked another host than it looked up");
    FUZZ_CHECK(target.addresses.size() == call.answer.size(), "addresses lost or added");
    for (const auto& answered : call.answer) {
      // Whatever the resolver said, the table must not call it blocked.
      const auto verdict = blocked_text(answered.address, false);
      FUZZ_CHECK(verdict != std::optional<bool>(true), "answer in a blocked range accepted: " + answered.address);
    }
    for (const auto& address : target.addresses) {
      const auto verdict = blocked_text(address.address, false);
      FUZZ_CHECK(verdict.has_value(), "handed on an address the table cannot read: " + address.address);
      FUZZ_CHECK(!*verdict, "blocked address handed on: " + address.address);
      FUZZ_CHECK((address.family == AF_INET6) == (address.address.find(':') != std::string::npos),
                 "address of the wrong family: " + address.address);
    }
    if (call.literal) {
      const auto verdict = blocked_text(call.host, true);
      FUZZ_CHECK(verdict != std::optional<bool>(true), "blocked literal host accepted: " + call.host);
    }
  } else {
    static constexpr std::string_view BLOCKED = "URL resolves to blocked address: ";
    if (refusal.starts_with(BLOCKED)) {
      const std::string named = refusal.substr(BLOCKED.size());
      const auto verdict = blocked_text(named, false);
      FUZZ_CHECK(verdict == std::optional<bool>(true), "refused naming an address the table allows: " + named);
    }
  }
  return 0;
}
