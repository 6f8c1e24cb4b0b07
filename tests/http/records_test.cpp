#include "http/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace bracken::http {
namespace {

TEST(FormFields, KeepsFirstAppearanceOrderAndEveryValue) {
  FormFields f;
  f.add("b", "1");
  f.add("a", "2");
  f.add("b", "3");
  f.add("", "4");
  EXPECT_EQ(f.entries(), (std::vector<FormFields::Entry>{{"b", {"1", "3"}}, {"a", {"2"}}, {"", {"4"}}}));
  EXPECT_EQ(f.first("b"), "1");
  EXPECT_EQ(f.all("b"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(f.contains(""));
  EXPECT_FALSE(f.contains("c"));
  EXPECT_EQ(f.first("c", "fallback"), "fallback");
  EXPECT_TRUE(f.all("c").empty());

  // A copy looks up on its own entries, and keeps adding in place.
  FormFields copy = f;
  copy.add("a", "5");
  EXPECT_EQ(copy.all("a"), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(f.all("a"), (std::vector<std::string>{"2"}));
  EXPECT_NE(copy, f);
  EXPECT_EQ(FormFields({{"x", "1"}, {"y", "2"}}), FormFields({{"x", "1"}, {"y", "2"}}));
}

// Adding a name costs the same however many names came before: 200,000 distinct names, which
// took minutes when each one was looked up in the list, take about a second even in a
// sanitizer build.
TEST(FormFields, ManyDistinctNamesInLinearTime) {
  const std::size_t n = 200000;
  const auto started = std::chrono::steady_clock::now();
  FormFields f;
  for (std::size_t i = 0; i < n; ++i) f.add("k" + std::to_string(i), "v");
  f.add("k0", "again");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_EQ(f.entries().size(), n);
  EXPECT_EQ(f.entries().front().first, "k0");
  EXPECT_EQ(f.entries().back().first, "k" + std::to_string(n - 1));
  EXPECT_EQ(f.all("k0"), (std::vector<std::string>{"v", "again"}));
  EXPECT_EQ(f.first("k123456"), "v");
}

}  // namespace
}  // namespace bracken::http
