// The one normal form of a saved page's URL (clean_url) and the check every outbound page
// request passes first (_validate_url_target): no fetches from this machine or its networks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/resolver.hpp"

namespace bracken::fetch {

// Query keys clean_url removes, compared with the key lower-cased.
inline constexpr std::array<std::string_view, 18> TRACKING_PARAMS = {
    "utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content",
    "gclid", "yclid", "fbclid", "msclkid", "twclid", "igshid",
    "_ga", "_gl",
    "mc_cid", "mc_eid",
    "ref", "ref_src", "ref_url"};

// Address ranges no page is fetched from, tested in this order. IPv4 addresses are tested
// against the IPv4 ranges, IPv6 against the IPv6 ones. An IPv6 address that carries an IPv4
// address is tested as that IPv4 address: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d, so "::" and "::1" count as 0.0.0.0 and 0.0.0.1 too), NAT64 (the well-known
// 64:ff9b::/96 and the local-use 64:ff9b:1::/48, the last 32 bits), 6to4 (2002::/16, the 32
// bits after the prefix) and Teredo (2001::/32, the last 32 bits inverted). The documentation ranges stay open: test sites live there.
inline constexpr std::array<std::string_view, 14> BLOCKED_NETWORKS = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "0.0.0.0/8", "::1/128", "fc00::/7", "fe80::/10",
    "100.64.0.0/10",   // shared address space (carrier-grade NAT, overlay VPNs)
    "198.18.0.0/15",   // benchmarking networks
    "224.0.0.0/4",     // IPv4 multicast
    "240.0.0.0/4",     // reserved, the broadcast address 255.255.255.255 included
    "ff00::/8"};       // IPv6 multicast

// A URL split the way both operations read it.
struct ParsedUrl {
  std::string scheme;  // lower-cased; empty when the URL has none
  bool has_netloc = false;  // "//" followed the scheme (or began the URL)
  std::string netloc;  // as written, user information and port included
  std::string path;  // without the path parameters of an http(s) URL
  std::string params;  // after the first ";" of the last path segment (http and https only)
  std::string query;
  std::string fragment;
  std::string host;  // lower-cased (a "%zone" keeps its case), no brackets; empty: no host
  std::optional<int> port;  // none when absent, empty or 0
};

// Splits `url`. Throws TargetCheckError for a port that is not all ASCII digits or is above
// 65535.
ParsedUrl _parse_url(std::string_view url);

// The form under which a page is saved: https for http, lower-case host without a "www."
// that is not needed to resolve it, no default port, no user information, no trailing
// slashes, no tracking parameters, the rest of the query sorted, no path parameters and no
// fragment. Idempotent while the name lookups give the same answers. Throws
// TargetCheckError on a malformed port; resolver failures other than a name that does not
// resolve propagate.
std::string clean_url(std::string_view url);

// clean_url for a URL that is only shown, never saved or fetched: the same form, except that
// a "www." host stays as it is, because finding out whether it is needed takes a name lookup,
// and this looks up no name at all. Pages that list URLs use this, so rendering them never
// waits for DNS. Throws TargetCheckError on a malformed port.
std::string clean_shown_url(std::string_view url);

// What _validate_url_target checked: the host, the port it was resolved for, and every
// address it resolved to, in the resolver's order. The fetcher connects to these addresses
// only, so a second lookup cannot swap in another one.
struct CheckedTarget {
  std::string host;
  int port = 0;
  std::vector<ResolvedAddress> addresses;
};

// Refuses, with a TargetCheckError, a URL without a host ("No hostname in URL: {url}"), one
// whose host does not resolve ("Cannot resolve hostname: {host}"), and one whose host
// resolves to any address in BLOCKED_NETWORKS ("URL resolves to blocked address: {address}").
CheckedTarget _validate_url_target(std::string_view url);

}  // namespace bracken::fetch
