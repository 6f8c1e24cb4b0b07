/*
 * Checks how a URI is cut into parts, keeping an absent part distinct from one that is present but
 * empty. The first test flattens all five components into one line, so a table row shows the whole
 * result; the second splits parameters off a path.
 */
#include "util/uri.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::util {
namespace {

// Each component written as "-" when absent.
std::string show(const UriParts& p) {
  auto opt = [](const std::optional<std::string_view>& v) { return v ? std::string(*v) : std::string("-"); };
  return opt(p.scheme) + "|" + opt(p.authority) + "|" + std::string(p.path) + "|" + opt(p.query) + "|" + opt(p.fragment);
}

TEST(SplitUri, CutsTheFiveComponents) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"https://Ex.com:8/a/b?q=1#f", "https|Ex.com:8|/a/b|q=1|f"},
      {"http://h?", "http|h|||-"},
      {"//h/p", "-|h|/p|-|-"},
      {"/a:b", "-|-|/a:b|-|-"},          // a "/" before the ":": no scheme
      {"a/b:c", "-|-|a/b:c|-|-"},
      {"1http://h/x", "-|-|1http://h/x|-|-"},  // a scheme starts with a letter
      {"mailto:x@y", "mailto|-|x@y|-|-"},
      {"p#f?x", "-|-|p|-|f?x"},          // "?" inside the fragment is fragment
      {"", "-|-||-|-"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(split_uri(c.in)), c.out) << c.in;
}

TEST(SplitUri, PathParamsBelongToTheLastSegment) {
  // The cut falls at the first ";" after the last "/", so "b" stays in the path.
  EXPECT_EQ(split_path_params("/a;b/c;d;e").path, "/a;b/c");
  EXPECT_EQ(split_path_params("/a;b/c;d;e").params, "d;e");
  EXPECT_EQ(split_path_params("/a;b/c").path, "/a;b/c");
  EXPECT_FALSE(split_path_params("/a;b/c").params);
  EXPECT_EQ(split_path_params("x;").params, "");
}

}  // namespace
}  // namespace bracken::util
