#include "util/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::util {
namespace {

TEST(Linkable, OnlyHttpAndHttps) {
  struct Case { std::string url; bool link; };
  const Case cases[] = {
      {"https://a.example/", true},  {"http://a.example/", true},   {"HTTPS://a.example/", true},
      {"HtTp://a.example/", true},   {"https:", true},              {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false}, {"data:text/html,<b>x</b>", false}, {"ftp://a.example/", false},
      {"reticulum:0123456789abcdef0123456789abcdef", false}, {"mailto:a@example.com", false},
      {"a.example/page", false},     {"/local", false},             {"", false},
      {" https://a.example/", false},  // not as the store keeps URLs: shown as text
      {"ht\ttps://a.example/", false}, {"httpx://a.example/", false}, {"https", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linkable(c.url), c.link) << c.url;
}

}  // namespace
}  // namespace bracken::util
