/*
 * Pins down which strings may become web links and how a tag name turns into a path, each through
 * a table of inputs and expected results. The checks are non-fatal and print the input, so one
 * wrong row does not hide the rows after it. The tests share no state.
 */
#include "util/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::util {
namespace {

// The scheme matches in either case, but a leading blank or a tab inside it makes the string no
// link. Ports are judged by value and not by digit count: 000443 passes as 443, while 65536 is one
// past the largest 16-bit port.
TEST(IsHttpUrl, OnlyHttpAndHttpsWithAHost) {
  struct Case { std::string url; bool link; };
  const Case cases[] = {
      {"https://a.example/", true},  {"http://a.example/", true},   {"HTTPS://a.example/", true},
      {"HtTp://a.example/", true},   {"https://a.example", true},   {"https://a.example:8080/x", true},
      {"https://a.example:/", true},  {"https://u:p@a.example/", true}, {"https://[::1]:8080/", true},
      {"https:", false},             {"https://", false},           {"https:///x", false},
      {"http:a.example", false},     {"https://u@/", false},        {"https://:80/", false},
      {"https://[]/", false},        {"https://[::1/", false},      {"https://[::1]x/", false},
      {"https://a.example:99999/", false}, {"https://a.example:8a/", false}, {"https://a.example:000443/", true}, {"https://a.example:65536/", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false}, {"data:text/html,<b>x</b>", false}, {"ftp://a.example/", false},
      {"reticulum:0123456789abcdef0123456789abcdef", false}, {"mailto:a@example.com", false},
      {"a.example/page", false},     {"/local", false},             {"", false},
      {" https://a.example/", false},  // not as the store keeps URLs: shown as text
      {"ht\ttps://a.example/", false}, {"httpx://a.example/", false}, {"https", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_url(c.url), c.link) << c.url;
}

// Ordinary names keep their plain form; what a path segment cannot carry is percent-encoded.
TEST(TagPath, EncodesOnlyWhatAPathSegmentCannotCarry) {
  struct Case { std::string name, path; };
  // URL clients resolve a segment of "." or ".." away, even when its dots are percent-encoded, so
  // those two names get a ";" appended. A ";" within a name becomes %3B, which keeps it apart from
  // the appended one. A blank is encoded at the end of a name but stays plain inside it.
  const Case cases[] = {
      {"solar", "/tags/solar"},
      {"solar punk", "/tags/solar punk"},
      {"café", "/tags/café"},
      {"a+b", "/tags/a+b"},
      {"<b>&\"'", "/tags/<b>&\"'"},  // HTML-escaped by the caller
      {"x=1&y=2", "/tags/x=1&y=2"},
      {"...", "/tags/..."},
      {".net", "/tags/.net"},
      {"rock;roll", "/tags/rock%3Broll"},
      {"a/b", "/tags/a%2Fb"},
      {"a/../b", "/tags/a%2F..%2Fb"},
      {"50%", "/tags/50%25"},
      {"c#", "/tags/c%23"},
      {"what?", "/tags/what%3F"},
      {"back\\slash", "/tags/back%5Cslash"},
      {"tab\there", "/tags/tab%09here"},
      {"del\x7f", "/tags/del%7F"},
      {"trailing ", "/tags/trailing%20"},
      {".", "/tags/.;"},
      {"..", "/tags/..;"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_path(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace bracken::util
