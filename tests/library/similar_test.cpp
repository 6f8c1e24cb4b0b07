// Similar pages on a small library: by distinctive words with semantic search off, by stored
// vectors with it on (hand-made vectors whose order is known, and the tiny embedder end to end),
// never the page itself, never a private page to the shared audience; and the HTML fragment.
#include "library/similar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "store/store.hpp"
#include "store/tags.hpp"
#include "support/handler_test.hpp"
#include "support/models.hpp"
#include "web/read.hpp"
#include "web/similar.hpp"

namespace bracken::library {
namespace {

using semantic::DIMS;

// Fixture for the similar-page tests. The vector index lives outside the database, as state shared
// by the whole process, so it is cleared before and after each test; otherwise vectors of one test
// could answer the queries of the next.
class Similar : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    semantic::_clear_index();
  }
  void TearDown() override { semantic::_clear_index(); }

  // Inserts one page and returns its id. Tags go through the same connection before the commit, so
  // a page and its private or public tag become visible together.
  std::int64_t add(const std::string& title, const std::string& body, const std::string& tags = "") {
    auto conn = store::get_db();
    // The counter makes each address different, so pages with equal titles and bodies can stand
    // side by side.
    conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
              "https://p.example/" + std::to_string(++made_), title, body);
    const std::int64_t id = conn->last_insert_rowid();
    if (!tags.empty()) store::_set_page_tags(id, tags, &conn.get());
    conn->commit();
    return id;
  }
  // A stored chunk with this vector, in the table and in the live index.
  static void add_vector(std::int64_t page, std::vector<float> v) {
    // Scales the vector to length one. For example (1, 0.2) has a squared length of 1.04 and
    // becomes about (0.981, 0.196). An all-zero vector would divide by zero, so callers must give
    // at least one component a value.
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    auto conn = store::get_db();
    conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'c', ?)", page,
              semantic::_vec_to_blob(v));
    // The chunk's row id is also its key in the index, which is what ties an index hit back to a
    // chunk and its page. It is read before another insert on this connection can replace it.
    const std::int64_t id = conn->last_insert_rowid();
    conn->commit();
    semantic::Matrix m(1, semantic::Precision::float32);
    // The row is filled from the whole vector, so the vector must have exactly DIMS values, as
    // those from axes have.
    std::copy(v.begin(), v.end(), m.float32(0).begin());
    semantic::_add_to_index(std::span(&id, 1), m, semantic::Pool::own);
  }
  // Only the first three components can differ from zero, so the angle between two such vectors
  // can be worked out by hand.
  static std::vector<float> axes(float x, float y, float z = 0) {
    std::vector<float> v(DIMS, 0.0f);
    v[0] = x, v[1] = y, v[2] = z;
    return v;
  }
  // Keeps the order of the results, so a test can check the ranking; tests that don't care about
  // rank put the ids into a set.
  static std::vector<std::int64_t> ids(const std::vector<SimilarPage>& pages) {
    std::vector<std::int64_t> out;
    for (const auto& p : pages) out.push_back(p.id);
    return out;
  }

  int made_ = 0;
};

// Three pages about sourdough (one of them private), two about other things.
struct Bakery {
  // The order of the members must match the order of the add calls that fill them. Braced
  // initializers run from left to right, so moss is also the page inserted last.
  std::int64_t starter, rye, trouble, secret, tides, moss;
};

TEST_F(Similar, ByWordsListsThePagesSharingDistinctiveTermsAndNeverThePageItself) {
  const Bakery b{
      add("Sourdough starter", "Feed the sourdough starter with rye flour every morning. A lively starter bubbles."),
      add("Rye sourdough loaf", "A dense rye loaf from a sourdough starter, flour and salt."),
      add("Sourdough troubleshooting", "A flat sourdough loaf means a sleepy starter: feed it rye flour."),
      add("Grandmother's sourdough", "Her sourdough starter lived forty years on rye flour.", "private"),
      add("Tide tables", "High water comes at dawn on the north shore of the bay, low water at noon."),
      add("Moss on walls", "Moss grows on the shaded side of old stone walls in the valley."),
  };
  const auto found = ids(similar_pages(b.starter));
  EXPECT_EQ(std::set<std::int64_t>(found.begin(), found.end()),
            (std::set<std::int64_t>{b.rye, b.trouble, b.secret}));
  // The shared audience never sees the private page, nor anything from it.
  const auto shared = ids(similar_pages(b.starter, Audience::shared));
  EXPECT_EQ(std::set<std::int64_t>(shared.begin(), shared.end()), (std::set<std::int64_t>{b.rye, b.trouble}));
  // Privacy covers the page asked about too: the shared audience gets nothing for a private page,
  // although the owner gets matches for it.
  EXPECT_TRUE(similar_pages(b.secret, Audience::shared).empty());
  EXPECT_FALSE(similar_pages(b.secret, Audience::owner).empty());
  // A page sharing no distinctive word with any other, and an unknown page.
  EXPECT_TRUE(similar_pages(b.tides).empty());
  // No page was added after moss, so an id 100 higher belongs to none; the answer is empty, not an
  // error.
  EXPECT_TRUE(similar_pages(b.moss + 100).empty());
  // Three pages match for the owner, so a single result shows that the limit cuts the list.
  EXPECT_EQ(similar_pages(b.starter, Audience::owner, 1).size(), 1u);
}

TEST_F(Similar, UnderRequirePublicOnlyPublicPagesReachTheSharedAudience) {
  const auto a = add("Kite building", "Spars of bamboo and ripstop sails make a sturdy kite.", "public");
  const auto b = add("Kite flying", "A sturdy kite with bamboo spars flies in steady wind.", "public");
  const auto c = add("Kite repairs", "Patch ripstop sails and splint cracked bamboo spars.");
  // In this mode a missing tag is enough to hide a page. The third page shares bamboo, spars,
  // ripstop and sails with the first, yet only the owner sees it.
  store::set_setting("sharing_mode", "require_public");
  EXPECT_EQ(ids(similar_pages(a, Audience::shared)), std::vector<std::int64_t>{b});
  EXPECT_EQ(ids(similar_pages(a, Audience::owner)).size(), 2u);
  EXPECT_TRUE(similar_pages(c, Audience::shared).empty());
}

TEST_F(Similar, TermsAreLowerCasedWordsOfThreeOrMoreWithTitleWordsCountingMore) {
  struct Case {
    std::string title, body, first;
    int count;
  };
  // A title word adds TITLE_WEIGHT to its count, so Otters in the title and twice in the body
  // gives 2 + TITLE_WEIGHT. In the third case "of" occurs four times and urchin once, yet urchin
  // comes first because common words, numbers and two-letter words are dropped. The last case
  // needs lower-casing beyond ASCII to reach 2.
  const std::vector<Case> cases = {
      {"", "Kelp kelp KELP forest", "kelp", 3},
      {"Otters", "otters otters", "otters", 2 + TITLE_WEIGHT},
      {"", "the the the and and of of of of 2024 2024 2024 ox ox ox urchin", "urchin", 1},
      {"", "Ünïcode words ünïcode", "ünïcode", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto terms = _page_terms(c.title, c.body, "");
    // Stops here on an empty list, since front() below would be undefined.
    ASSERT_FALSE(terms.empty());
    EXPECT_EQ(terms.front().term, c.first);
    EXPECT_EQ(terms.front().count, c.count);
  }
  const auto none = _page_terms("", "the and 12 of ox a", "");
  EXPECT_TRUE(none.empty());
}

TEST_F(Similar, WithSemanticSearchOnStoredVectorsDecideTheOrder) {
  // No word in common: only the vectors can find them.
  const auto x = add("Alpha", "Lorem ipsum dolor sit amet.");
  const auto near = add("Bravo", "Quick brown foxes jump.");
  const auto far = add("Charlie", "Zebras graze savannah grass.");
  const auto hidden = add("Delta", "Whales sing beneath icebergs.", "private");
  add_vector(x, axes(1, 0));
  add_vector(x, axes(1, 0.1f));  // a page of two chunks: their mean is asked
  add_vector(near, axes(1, 0.2f));
  add_vector(far, axes(0.2f, 1));
  add_vector(hidden, axes(1, 0.3f));
  store::set_setting("semantic_search", "1");
  // The two chunks of the asked page point at 0 and about 6 degrees, so their mean lies near 3.
  // The others lie at about 11 (near), 17 (hidden) and 79 (far), which gives this order.
  EXPECT_EQ(ids(similar_pages(x)), (std::vector<std::int64_t>{near, hidden, far}));
  EXPECT_EQ(ids(similar_pages(x, Audience::shared)), (std::vector<std::int64_t>{near, far}));
  // Switched off, the vectors are not asked and the words find nothing.
  store::set_setting("semantic_search", "0");
  EXPECT_TRUE(similar_pages(x).empty());
}

// Both other pages have the same vector, so vectors could not tell them apart. Smoke, honeybees,
// hive and frames are shared with the second page only, so finding it alone shows that the words
// decided.
TEST_F(Similar, APageWithoutVectorsFallsBackToItsWords) {
  const auto a = add("Beekeeping", "Smoke calms the honeybees before the hive frames are lifted.");
  const auto b = add("Honey harvest", "Lift the hive frames gently; the honeybees stay calm with smoke.");
  const auto c = add("Violin", "Rosin the bow.");
  add_vector(b, axes(1, 0));
  add_vector(c, axes(1, 0));
  store::set_setting("semantic_search", "1");
  EXPECT_EQ(ids(similar_pages(a)), std::vector<std::int64_t>{b});
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME
TEST_F(Similar, TheTinyEmbedderFindsAPagesTwinFirst) {
  // Drops any session already loaded, so that the one opened below uses the model just installed.
  semantic::_unload_session();
  testing::install_model(semantic::MODEL_DIR());
  semantic::_get_session();
  const std::string text = "Harbour seals haul out on the sandbanks at low tide to rest and warm up.";
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"Seals", text}, {"Seals", text}, {"Orchard", "Apple trees want pruning in late winter."},
      {"Bicycles", "Chains need oil after rain."}};
  std::vector<std::int64_t> page_ids;
  for (const auto& [title, body] : pages) {
    page_ids.push_back(add(title, body));
    auto conn = store::get_db();
    semantic::store_embeddings(page_ids.back(), title, body, conn.get());
  }
  store::set_setting("semantic_search", "1");
  const auto found = ids(similar_pages(page_ids[0]));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), page_ids[1]);
  // The page's own vector is in the index and would match itself best, so it has to be filtered
  // out.
  EXPECT_EQ(std::count(found.begin(), found.end(), page_ids[0]), 0);
  // TearDown clears only the index, so the session is released here.
  semantic::_unload_session();
}
#endif

TEST_F(Similar, TheFragmentEscapesEveryValueAndLinksOnlyWebUrls) {
  const auto a = add("Pottery glaze", "Celadon glaze crackles in the kiln when cooled quickly.");
  add("<script>alert(1)</script> celadon", "The celadon glaze crackles after the kiln.");
  {
    // Inserted directly because add always builds a web address, and this page needs a script one.
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body) VALUES ('javascript:alert(2)', 'Kiln log', "
              "'Celadon glaze fired in the kiln.')");
    conn->commit();
  }
  const std::string html = web::similar_pages_fragment(a);
  EXPECT_TRUE(testing::contains(html, "<h3>similar pages</h3>"));
  EXPECT_TRUE(testing::contains(html, "&lt;script&gt;alert(1)&lt;/script&gt; celadon"));
  EXPECT_FALSE(testing::contains(html, "<script>"));
  EXPECT_FALSE(testing::contains(html, R"(href="javascript:)"));
  // The page is still listed by its title; only the link to its address is withheld.
  EXPECT_TRUE(testing::contains(html, "Kiln log"));

  const auto alone = add("Oboe reeds", "Scrape the cane thin.");
  // With nothing similar the fragment is empty, without even a heading, so the reading view below
  // shows no such section.
  EXPECT_EQ(web::similar_pages_fragment(alone), "");
  // The reading view lists them, each leading to its own kept copy.
  const std::string read = web::handle_read(a, {}).body;
  EXPECT_TRUE(testing::contains(read, "<h3>similar pages</h3>"));
  EXPECT_TRUE(testing::contains(read, R"(<a href="/read/)"));
  EXPECT_FALSE(testing::contains(web::handle_read(alone, {}).body, "similar pages"));
}

}  // namespace
}  // namespace bracken::library
