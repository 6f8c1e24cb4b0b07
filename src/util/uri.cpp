/*
 * Cuts URI references by position into views, so the caller's text must outlive the results.
 * split_uri takes scheme and authority off the front, then fragment and query off the back, and
 * what remains is the path.
 */
#include "util/uri.hpp"

namespace bracken::util {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_uri_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

UriParts split_uri(std::string_view s) {
  UriParts p;
  // The scheme ends at the first ":", and only if no "/", "?" or "#" comes before it.
  if (const std::size_t colon = s.find_first_of(":/?#"); colon != npos && s[colon] == ':') {
    // "a:b" has the scheme "a"; "1a:b" fails the scheme test and stays whole as a path.
    if (const std::string_view scheme = s.substr(0, colon); is_uri_scheme(scheme)) {
      p.scheme = scheme;
      s.remove_prefix(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    const std::size_t end = s.find_first_of("/?#", 2);
    p.authority = s.substr(2, end == npos ? npos : end - 2);
    s.remove_prefix(end == npos ? s.size() : end);
  }
  // The fragment goes before the query, because a "?" behind the "#" belongs to the fragment:
  // "p#a?b" has no query.
  if (const std::size_t hash = s.find('#'); hash != npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const std::size_t question = s.find('?'); question != npos) {
    p.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  p.path = s;
  return p;
}

PathParams split_path_params(std::string_view path) {
  const std::size_t last_slash = path.rfind('/');
  // Searching from the last slash passes over earlier parameters: "/a;b/c" has it at 4 and no ";"
  // after it, so the path comes back whole.
  const std::size_t semi = path.find(';', last_slash == npos ? 0 : last_slash);
  if (semi == npos) return {path, std::nullopt};
  return {path.substr(0, semi), path.substr(semi + 1)};
}

}  // namespace bracken::util
