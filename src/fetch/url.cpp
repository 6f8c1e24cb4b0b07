#include "fetch/url.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "fetch/errors.hpp"
#include "util/text.hpp"
#include "util/uri.hpp"

namespace bracken::fetch {
namespace {

constexpr auto npos = std::string_view::npos;

bool _is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool _is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> _parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (!_is_ascii_digit(c))
      throw TargetCheckError("Port could not be cast to integer value as '" + std::string(text) +
                             "'");
    value = value * 10 + (c - '0');
    if (value > 65535) throw TargetCheckError("Port out of range 0-65535");
  }
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

// Host and port of a network location: user information runs to the last "@"; an IPv6
// literal sits in brackets, and its port follows the "]:". Only a "[" that begins the host
// opens a literal: one further in is part of the name, or the brackets written back around a
// host holding ":" would be read differently the next time.
void _split_host_port(std::string_view netloc, ParsedUrl& out) {
  if (auto at = netloc.rfind('@'); at != npos) netloc.remove_prefix(at + 1);
  std::string_view host, port;
  if (netloc.starts_with('[')) {
    std::string_view bracketed = netloc.substr(1);
    auto close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != npos) {
      std::string_view after = bracketed.substr(close + 1);
      if (auto colon = after.find(':'); colon != npos) port = after.substr(colon + 1);
    }
  } else {
    auto colon = netloc.find(':');
    host = netloc.substr(0, colon);
    if (colon != npos) port = netloc.substr(colon + 1);
  }
  // An IPv6 zone ("%eth0") names an interface and keeps its case.
  auto percent = host.find('%');
  out.host = util::ascii_lower(host.substr(0, percent));
  if (percent != npos) out.host += host.substr(percent);
  out.port = _parse_port(port);
}

bool _is_unreserved(unsigned char c) {
  return _is_ascii_alpha(static_cast<char>(c)) || _is_ascii_digit(static_cast<char>(c)) ||
         c == '_' || c == '.' || c == '-' || c == '~';
}

std::string _percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (_is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

bool _is_tracking_param(std::string_view key) {
  std::string lower = util::ascii_lower(key);
  return std::find(TRACKING_PARAMS.begin(), TRACKING_PARAMS.end(), lower) !=
         TRACKING_PARAMS.end();
}

// Fields split at "&" only; fields without "=" or with an empty value are dropped. Keys and
// values are compared as UTF-8 bytes, which orders valid UTF-8 (all percent_decode gives) by
// code point.
std::string _clean_query(std::string_view query) {
  std::map<std::string, std::vector<std::string>> fields;
  while (true) {
    auto amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    auto eq = field.find('=');
    if (eq != npos && eq + 1 < field.size()) {
      std::string key = util::percent_decode(field.substr(0, eq), true);
      if (!_is_tracking_param(key))
        fields[std::move(key)].push_back(util::percent_decode(field.substr(eq + 1), true));
    }
    if (amp == npos) break;
    query.remove_prefix(amp + 1);
  }
  std::string out;
  for (auto& [key, values] : fields) {
    std::sort(values.begin(), values.end());
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += _percent_encode(key);
      out += '=';
      out += _percent_encode(value);
    }
  }
  return out;
}

// Trailing slashes go. For http(s) a path parameter that removing them brings into the last
// segment ("/a;p/") goes too, as a second cleaning would drop it: cleaning stays idempotent.
std::string _clean_path(std::string path, bool http) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!http) break;
    auto last_slash = path.rfind('/');
    auto semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi == std::string::npos) break;
    path.resize(semi);
  }
  return path.empty() ? "/" : path;
}

struct IpAddress {
  int family = 0;
  std::uint8_t bytes[16] = {};  // network order; IPv4 uses the first 4
};

struct Network {
  IpAddress base;
  int prefix_bits = 0;
};

std::optional<IpAddress> _parse_ip(int family, std::string_view text) {
  IpAddress ip;
  ip.family = family;
  // inet_pton reads up to a NUL: "8.8.8.8\0junk" is not an address.
  if (text.find('\0') != npos) return std::nullopt;
  std::string plain(text);
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  if (inet_pton(family, plain.c_str(), ip.bytes) != 1) return std::nullopt;
  return ip;
}

const std::vector<Network>& _blocked_networks() {
  static const std::vector<Network> networks = [] {
    std::vector<Network> out;
    for (std::string_view cidr : BLOCKED_NETWORKS) {
      auto slash = cidr.find('/');
      std::string_view base = cidr.substr(0, slash);
      int family = base.find(':') == npos ? AF_INET : AF_INET6;
      out.push_back({*_parse_ip(family, base), std::stoi(std::string(cidr.substr(slash + 1)))});
    }
    return out;
  }();
  return networks;
}

bool _in_network(const IpAddress& ip, const Network& net) {
  if (ip.family != net.base.family) return false;
  int bits = net.prefix_bits;
  int whole = bits / 8;
  if (!std::equal(ip.bytes, ip.bytes + whole, net.base.bytes)) return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (ip.bytes[whole] & mask) == (net.base.bytes[whole] & mask);
}

// The IPv4 address an IPv6 address carries, for the forms that reach it: IPv4-mapped
// (::ffff:0:0/96), IPv4-compatible (::/96, where a host with a tunnel device still routes it),
// NAT64 with the well-known prefix (64:ff9b::/96) and NAT64 within the local-use block
// (64:ff9b:1::/48, where a site's translator reaches its own IPv4 network; taken as the usual
// /96 prefix inside it) in the last 32 bits, 6to4 (2002::/16) in the 32 bits after the prefix,
// Teredo (2001::/32) as the client address, the last 32 bits inverted.
std::optional<IpAddress> _embedded_ipv4(const IpAddress& ip) {
  static constexpr std::uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t COMPATIBLE_PREFIX[12] = {};
  static constexpr std::uint8_t NAT64_PREFIX[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t LOCAL_NAT64_PREFIX[6] = {0, 0x64, 0xFF, 0x9B, 0, 0x01};
  static constexpr std::uint8_t SIX_TO_FOUR_PREFIX[2] = {0x20, 0x02};
  static constexpr std::uint8_t TEREDO_PREFIX[4] = {0x20, 0x01, 0, 0};
  if (ip.family != AF_INET6) return std::nullopt;
  IpAddress v4;
  v4.family = AF_INET;
  const auto starts_with = [&](const auto& prefix) {
    return std::equal(std::begin(prefix), std::end(prefix), ip.bytes);
  };
  if (starts_with(MAPPED_PREFIX) || starts_with(COMPATIBLE_PREFIX) || starts_with(NAT64_PREFIX) ||
      starts_with(LOCAL_NAT64_PREFIX)) {
    std::copy(ip.bytes + 12, ip.bytes + 16, v4.bytes);
  } else if (starts_with(SIX_TO_FOUR_PREFIX)) {
    std::copy(ip.bytes + 2, ip.bytes + 6, v4.bytes);
  } else if (starts_with(TEREDO_PREFIX)) {
    for (int i = 0; i < 4; ++i) v4.bytes[i] = static_cast<std::uint8_t>(~ip.bytes[12 + i]);
  } else {
    return std::nullopt;
  }
  return v4;
}

bool _is_blocked(IpAddress ip) {
  if (auto v4 = _embedded_ipv4(ip)) ip = *v4;
  for (const Network& net : _blocked_networks())
    if (_in_network(ip, net)) return true;
  // The unspecified address "::" is refused as well: on Linux a connection to it reaches
  // this machine's loopback, just like one to 0.0.0.0.
  if (ip.family == AF_INET6)
    return std::all_of(ip.bytes, ip.bytes + 16, [](std::uint8_t b) { return b == 0; });
  return false;
}

// The address in its standard text form, zone kept; nullopt when it is not an address of
// its family.
std::optional<std::pair<std::string, IpAddress>> _normalise(const ResolvedAddress& address) {
  std::string_view text = address.address;
  // No address or zone name holds a blank, a control character or a non-ASCII byte.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  std::string_view zone;
  if (auto percent = text.find('%'); percent != npos) {
    // A zone belongs to IPv6 only and names an interface: "%" alone is no zone.
    if (address.family != AF_INET6 || percent + 1 == text.size()) return std::nullopt;
    zone = text.substr(percent);
    text = text.substr(0, percent);
  }
  auto ip = _parse_ip(address.family, text);
  if (!ip) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip->family, ip->bytes, buf, sizeof buf);
  return std::pair{std::string(buf) + std::string(zone), *ip};
}

}  // namespace

ParsedUrl _parse_url(std::string_view url) {
  ParsedUrl out;
  const util::UriParts parts = util::split_uri(url);
  if (parts.scheme) out.scheme = util::ascii_lower(*parts.scheme);
  out.has_netloc = parts.authority.has_value();
  out.netloc = std::string(parts.authority.value_or(""));
  out.fragment = std::string(parts.fragment.value_or(""));
  out.query = std::string(parts.query.value_or(""));
  std::string_view rest = parts.path;
  if (out.scheme == "http" || out.scheme == "https") {
    const util::PathParams cut = util::split_path_params(rest);
    rest = cut.path;
    out.params = std::string(cut.params.value_or(""));
  }
  out.path = std::string(rest);
  _split_host_port(out.netloc, out);
  return out;
}

namespace {

// Whether cleaning may look up a name to find out if a "www." can go.
enum class WwwLookup { resolve, keep_as_is };

std::string _clean(std::string_view url, WwwLookup www) {
  const ParsedUrl parsed = _parse_url(url);
  const bool http = parsed.scheme == "http" || parsed.scheme == "https";
  const std::string scheme = http ? "https" : parsed.scheme;

  // Drop "www." only when the name without it resolves too; only the first one counts. A
  // host that would still begin with "www." keeps both: a second cleaning would otherwise
  // look up the next one and drop it too ("www.www.a" -> "www.a" -> "a"), and cleaning a
  // cleaned URL must give it back.
  std::string host = parsed.host;
  if (www == WwwLookup::resolve && host.starts_with("www.") && host.size() > 4 &&
      !std::string_view(host).substr(4).starts_with("www.")) {
    std::string candidate = host.substr(4);
    int lookup_port = parsed.port.value_or(scheme == "https" ? 443 : 80);
    try {
      resolve_host(candidate, lookup_port);
      host = std::move(candidate);
    } catch (const ResolutionError&) {
      // keep the "www."
    }
  }

  std::optional<int> port = parsed.port;
  if (port && ((*port == 443 && scheme == "https") || (*port == 80 && parsed.scheme == "http")))
    port.reset();

  // An IPv6 literal gets its brackets back, so that "https://[::1]:8080/" stays a usable URL;
  // so does a host that itself begins with "[" (from "[[x]"), which would otherwise read back
  // as the start of a literal.
  std::string netloc;
  if (host.find(':') != std::string::npos || host.starts_with('[')) {
    netloc.append("[").append(host).append("]");
  } else {
    netloc = host;
  }
  if (port) netloc.append(":").append(std::to_string(*port));

  const std::string path = _clean_path(parsed.path, http);
  const std::string query = parsed.query.empty() ? std::string() : _clean_query(parsed.query);

  // "//" is written for https always, for another scheme when the URL had it (so
  // "file:///x" keeps it), and whenever the path itself begins with "//": without it the
  // path would read back as a network location.
  const bool slashes = !netloc.empty() || scheme == "https" ||
                       (parsed.has_netloc && !scheme.empty()) || path.starts_with("//");
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (slashes) {
    out += "//";
    out += netloc;
    if (!path.starts_with('/')) out += '/';  // "https:page" would otherwise name host "page"
  }
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace

std::string clean_url(std::string_view url) { return _clean(url, WwwLookup::resolve); }

std::string clean_shown_url(std::string_view url) { return _clean(url, WwwLookup::keep_as_is); }

CheckedTarget _validate_url_target(std::string_view url) {
  const ParsedUrl parsed = _parse_url(url);
  CheckedTarget target;
  target.port = parsed.port.value_or(parsed.scheme == "https" ? 443 : 80);
  if (parsed.host.empty()) throw TargetCheckError("No hostname in URL: " + std::string(url));
  target.host = parsed.host;

  try {
    target.addresses = resolve_host(target.host, target.port);
  } catch (const ResolutionError&) {
    throw TargetCheckError("Cannot resolve hostname: " + target.host);
  }
  if (target.addresses.empty()) throw TargetCheckError("Cannot resolve hostname: " + target.host);

  for (ResolvedAddress& address : target.addresses) {
    auto normal = _normalise(address);
    if (!normal) throw TargetCheckError("Resolver gave an unusable address: " + address.address);
    address.address = std::move(normal->first);
    if (_is_blocked(normal->second))
      throw TargetCheckError("URL resolves to blocked address: " + address.address);
  }
  return target;
}

}  // namespace bracken::fetch
