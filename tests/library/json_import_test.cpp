/*
 * Feeds JSON text to read_json_import with an element limit and checks the two possible outcomes:
 * the whole text refused with a kind, or each array element sorted into entries, bad or skipped.
 */
#include "library/json_import.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bracken::library {
namespace {

TEST(JsonImport, RefusalsComeAsKinds) {
  const std::pair<std::string, JsonImportRefusal> cases[] = {
      {"[{\"url\": ", JsonImportRefusal::invalid_json},
      {"[\"\xFF\"]", JsonImportRefusal::invalid_json},  // not UTF-8
      {"{\"url\": \"https://a.example/\"}", JsonImportRefusal::not_array},
      {"[{}, {}, {}]", JsonImportRefusal::too_many},
      {"[{}, {}]", JsonImportRefusal::none},
  };
  for (const auto& [text, refusal] : cases) {
    // With a limit of 2, three elements are refused but two pass, so the limit is inclusive; empty
    // objects cause no refusal.
    const JsonImport read = read_json_import(text, 2);
    EXPECT_EQ(read.refusal, refusal) << text;
    if (refusal != JsonImportRefusal::none) {
      EXPECT_TRUE(read.entries.empty() && read.bad == 0 && read.skipped == 0) << text;
    }
  }
}

// Entries come in order, stripped; bad ones and those without a URL are counted apart.
TEST(JsonImport, EveryElementIsAccountedFor) {
  const JsonImport read = read_json_import(
      R"([{"url": " https://a.example/ ", "note": "\u3000why "}, 7, {"url": 1}, {"url": "https://b.example/",
          "note": null}, {"note": "no url"}, {"url": "  "}, {"url": "https://c.example/", "title": "ignored"}])",
      100);
  ASSERT_EQ(read.refusal, JsonImportRefusal::none);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].url, "https://a.example/");
  EXPECT_EQ(read.entries[0].note, "why");
  EXPECT_EQ(read.entries[1].url, "https://c.example/");
  EXPECT_EQ(read.entries[1].note, "");
  // Bad: 7, the numeric url and the null note. Skipped: the missing and the blank url. With two
  // entries, that makes seven.
  EXPECT_EQ(read.bad, 3u);
  EXPECT_EQ(read.skipped, 2u);
}

}  // namespace
}  // namespace bracken::library
