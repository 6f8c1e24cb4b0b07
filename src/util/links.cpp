/*
 * Judges and builds link text by syntax alone, with no lookup. is_http_url has split_uri cut the
 * URL, then peels user information, host and port off the authority; tag_path escapes a name byte
 * by byte.
 */
#include "util/links.hpp"

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/uri.hpp"

namespace bracken::util {

bool is_http_url(std::string_view url) {
  const UriParts parts = split_uri(url);
  if (!parts.scheme || !parts.authority) return false;
  const std::string scheme = ascii_lower(*parts.scheme);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = *parts.authority;
  // The last "@" ends the user information: "a:b@host:80" leaves "host:80", so the colon in "a:b"
  // is not taken for the port's.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // "[::1]:8080" has its closing bracket at 4, which leaves ":8080"; in "[]" it is at 1, which
    // means no host.
    if (close == std::string_view::npos || close == 1) return false;
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else {
    const std::size_t colon = host.find(':');
    if (host.empty() || colon == 0) return false;  // no host
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  // The port, when there is one, as every request would read it: decimal, at most 65535.
  if (!port.empty()) port.remove_prefix(1);
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value from overflowing however long the port is: it peaks at
    // 65535 * 10 + 9.
    if (value > 65535) return false;
  }
  return true;
}

std::string tag_path(std::string_view name) {
  std::string path = "/tags/";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const auto u = static_cast<unsigned char>(c);
    const bool encode = c == '%' || c == '?' || c == '#' || c == '\\' || c == '/' || c == ';' || u < 0x20 ||
                        u == 0x7F || (c == ' ' && i + 1 == name.size());
    if (encode) path += fmt::format("%{:02X}", u);
    else path += c;
  }
  if (name == "." || name == "..") path += ';';
  return path;
}

}  // namespace bracken::util
