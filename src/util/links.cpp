#include "util/links.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace bracken::util {

bool linkable(std::string_view url) {
  const std::string head = ascii_lower(url.substr(0, 6));
  return head.starts_with("https:") || head.starts_with("http:");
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
