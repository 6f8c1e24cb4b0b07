#include "util/links.hpp"

#include <string>

#include "util/text.hpp"

namespace bracken::util {

bool linkable(std::string_view url) {
  const std::string head = ascii_lower(url.substr(0, 6));
  return head.starts_with("https:") || head.starts_with("http:");
}

}  // namespace bracken::util
