#include "web/trusted_links.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "util/unicode.hpp"

namespace bracken::web {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view DROP_INDEX_SQL =
    "DROP TRIGGER IF EXISTS links_ai; DROP TRIGGER IF EXISTS links_ad; DROP TRIGGER IF EXISTS links_au; "
    "DROP TABLE IF EXISTS links_fts; DROP INDEX IF EXISTS idx_links_page";

std::string utf8(std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

class TrustedLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::init_db();
    conn_ = std::make_unique<store::Connection>(store::DATABASE());
    conn_->exec("PRAGMA foreign_keys = ON");
    conn_->run("INSERT INTO pages (url, title, body) VALUES ('https://one.example/', 'One', ''), "
               "('https://two.example/', 'Two', '')");
    conn_->commit();
  }

  void add_link(long long page_id, const std::string& url, const std::optional<std::string>& label) {
    conn_->run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page_id, url, label);
  }
  void set_index(bool on) {
    conn_->exec(DROP_INDEX_SQL);
    if (on) store::_create_link_index(*conn_);
    conn_->commit();
  }
  Strings find(std::string_view query, const std::set<std::string>& shown = {}) {
    Strings out;
    for (const auto& l : _find_trusted_links(*conn_, query, shown)) out.push_back(l.url + " | " + l.label + " | " + l.source_title);
    return out;
  }

  testing::ScopedHome home_;
  std::unique_ptr<store::Connection> conn_;
};

TEST_F(TrustedLinksTest, StoredOrderSkipsAndLimit) {
  add_link(1, "https://a.example/", "Concatenate");
  add_link(2, "https://shown.example/", "cat shown");
  add_link(2, "https://a.example/", "cat again");  // same URL as a taken link
  add_link(2, "https://b.example/", std::nullopt);
  add_link(2, "https://c.example/", "Dog");
  conn_->commit();
  conn_->exec("PRAGMA foreign_keys = OFF");
  add_link(99, "https://orphan.example/", "cat without page");
  conn_->exec("PRAGMA foreign_keys = ON");
  for (int i = 0; i < 30; ++i) add_link(1, "https://m.example/" + std::to_string(i), "caterpillar");
  conn_->commit();

  for (const bool index : {false, true}) {
    set_index(index);
    const Strings got = find("  CAT  the ", {"https://shown.example/"});
    ASSERT_EQ(got.size(), 20u) << index;
    EXPECT_EQ(got[0], "https://a.example/ | Concatenate | One");
    EXPECT_EQ(got[1], "https://m.example/0 | caterpillar | One");
    EXPECT_EQ(got[19], "https://m.example/18 | caterpillar | One");
    EXPECT_EQ(find("dog cat", {}).at(1), "https://shown.example/ | cat shown | Two");
    EXPECT_EQ(find("dog"), (Strings{"https://c.example/ | Dog | Two"}));
    EXPECT_TRUE(find("").empty());
    EXPECT_TRUE(find("orphan").empty());
  }
}

// The index answers exactly what reading every link answers, for words it can serve and words
// it cannot (short ones, other scripts, combining marks, many words).
TEST_F(TrustedLinksTest, IndexGivesTheSameLinksAsReadingThemAll) {
  const Strings labels = {
      "Concatenate strings", "CAT", "ABİ test", "İstanbul guide", "ΟΔΟΣ ΣΑΣ", "Straße", "STRASSE", "Café Ünïcode",
      "Ǆemal", "KELVIN \u212A", "ᲐᲑᲒ Mtavruli", "\u13A0\uAB71 Cherokee", "x\"quote\"y", "a&b OR c", "",
      std::string("\xE2\x82 bad \xFF tail"), "ΣΊΣΥΦΟΣ", "\u216B roman", "\u1E9E capital", "ǅ title", "ſun long s",
      "snake_case AND more", "naïve approach", "dotted i\xCC\x87 inside"};
  for (std::size_t i = 0; i < labels.size(); ++i) add_link(1 + i % 2, "https://l.example/" + std::to_string(i), labels[i]);
  conn_->commit();

  const Strings queries = {
      "cat", "CA", "abi", "ABI", "i\xCC\x87stanbul", "istanbul", "stanbul", "οδος σας", "ΣΑΣ", "ΌΔΟΣ", "straße",
      "strasse", "café", "CAFÉ", "ǆem", "kelvin k", "k", "აბგ", "ᲐᲑ", "ꭰꭱ", "\"quote\"", "\"", "a&b", "or c", "bad",
      "tail", "ⅻ", "ß cap", "σίσυφος", "sun", "ſun", "xyz", "a", "snake_case", "naïve", "dotted", "i\xCC\x87 inside",
      "ive app", "ing str", std::string(100, 'x'), "one two three four five six seven eight nine ten eleven twelve "
      "thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree "
      "twentyfour twentyfive twentysix twentyseven twentyeight twentynine thirty thirtyone thirtytwo thirtythree cat"};

  std::vector<Strings> plain;
  set_index(false);
  for (const auto& q : queries) plain.push_back(find(q));
  set_index(true);
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(find(queries[i]), plain[i]) << queries[i];

  EXPECT_EQ(plain[2].size(), 1u);   // "abi" inside the lower-cased "ABİ"
  EXPECT_EQ(plain[7].size(), 1u);   // final sigma
  EXPECT_EQ(plain[15].size(), 3u);  // "k" (in "kelvin" too): the Kelvin sign, Cherokee, snake_case
}

// Every character that lower-cases into the characters the index serves is found through the
// index: a label holding it is found by a word holding its lower-case form.
TEST_F(TrustedLinksTest, IndexFoldsEveryCharacterAsLowerCasingDoes) {
  std::vector<std::pair<std::int32_t, std::string>> cases;
  for (std::int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto lower = utf8proc_tolower(cp);
    if (lower == cp && (cp < 0xA1 || cp > 0x52F)) continue;  // no case, outside the blocks served
    if (lower >= 0x530 || cp == 0x130) continue;  // such words are always answered by reading every link
    cases.emplace_back(cp, util::unicode_lower(utf8(cp)));
  }
  for (const auto& [cp, lower] : cases) add_link(1, "https://cp.example/" + std::to_string(cp), "Q" + utf8(cp) + "Zq");
  conn_->commit();
  set_index(true);

  for (const auto& [cp, lower] : cases) {
    const std::string url = "https://cp.example/" + std::to_string(cp) + " ";
    const Strings got = find("q" + lower + "z");
    const bool found = std::any_of(got.begin(), got.end(), [&](const std::string& g) { return g.starts_with(url); });
    EXPECT_TRUE(found) << "U+" << std::hex << cp;
  }
}

TEST_F(TrustedLinksTest, IndexIsUsedWhenItCanAnswer) {
  add_link(1, "https://a.example/", "concatenate");
  conn_->commit();
  set_index(true);
  // Take the label out of the index only: what the index no longer finds is not shown, while
  // words the index cannot serve still read every link.
  conn_->run("INSERT INTO links_fts(links_fts, rowid, label) VALUES ('delete', 1, 'concatenate')");
  conn_->commit();
  EXPECT_TRUE(find("concat").empty());
  EXPECT_EQ(find("ca").size(), 1u);
}

}  // namespace
}  // namespace bracken::web
