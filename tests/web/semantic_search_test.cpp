// The search page with semantic search on, against the tiny embedder: the ranking is
// hybrid_search's (with and without the reranker), and a model that fails or a stored vector of
// the wrong width leaves the BM25 ranking standing.
#ifdef BRACKEN_HAVE_ONNXRUNTIME

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "web/search.hpp"
#include "library/sync.hpp"
#include "support/handler_test.hpp"
#include "support/models.hpp"

namespace bracken::web {
namespace {

struct Page {
  std::string url, title, body;
};
const std::vector<Page> PAGES = {
    {"https://a.example/", "Solar panels", "Panels on the roof turn sunlight into power for the house."},
    {"https://b.example/", "Tide tables", "High water comes at dawn on the north shore of the bay."},
    {"https://c.example/", "Moss", "Moss grows on the shaded side of old stone walls in the valley."},
    {"https://d.example/", "Sun kettle", "A kettle that boils water with a mirror dish."},
};

class SemanticSearch : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    semantic::_unload_session();
    semantic::_unload_reranker();
    semantic::_clear_index();
    testing::install_model(semantic::MODEL_DIR());
    semantic::_get_session();  // embed never loads the model itself
    auto conn = store::get_db();
    for (const Page& p : PAGES) {
      conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", p.url, p.title, p.body);
      const std::int64_t id = conn->last_insert_rowid();
      conn->commit();
      semantic::store_embeddings(id, p.title, p.body, conn.get());
      ids_.push_back(id);
    }
    store::set_setting("semantic_search", "1");
  }
  void TearDown() override {
    semantic::_unload_session();
    semantic::_unload_reranker();
    semantic::_clear_index();
  }

  // The URLs of the results shown, in page order.
  static std::vector<std::string> shown(const std::string& q) {
    FormFields query;
    query.add("q", q);
    const Response r = handle_search(query);
    EXPECT_EQ(r.status, 200);
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const Page& p : PAGES) {
      const auto at = r.body.find(R"(<div class="result"><a href=")" + p.url + "\"");
      if (at != std::string::npos) found.emplace_back(at, p.url);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> urls;
    for (auto& [at, url] : found) urls.push_back(url);
    return urls;
  }
  // BM25 for "solar": the one page that has the word.
  std::vector<std::int64_t> bm25_solar() const { return {ids_[0]}; }
  std::vector<std::string> urls_of(const std::vector<semantic::HybridHit>& hits) const {
    std::vector<std::string> urls;
    for (const auto& h : hits) {
      const auto at = std::find(ids_.begin(), ids_.end(), h.page_id);
      urls.push_back(PAGES.at(static_cast<std::size_t>(at - ids_.begin())).url);
    }
    return urls;
  }

  std::vector<std::int64_t> ids_;
};

TEST_F(SemanticSearch, RankingComesFromHybridSearch) {
  struct Case {
    std::string use_reranker;  // the setting, as the page reads it
    bool reranker_files;
  };
  for (const Case& c : {Case{"0", false}, Case{"1", false}, Case{"1", true}}) {
    if (c.reranker_files) {
      testing::install_reranker(store::DATA_DIR().parent_path());
      semantic::_get_reranker();  // a search never loads it: it would go on without it meanwhile
    }
    store::set_setting("use_reranker", c.use_reranker);
    std::vector<std::string> want;
    {
      auto conn = store::get_db();
      want = urls_of(semantic::hybrid_search("solar", bm25_solar(), 100, &conn.get(), c.use_reranker == "1"));
    }
    ASSERT_EQ(want.size(), PAGES.size());  // every page has a semantic hit
    EXPECT_EQ(shown("solar"), want) << c.use_reranker << c.reranker_files;
  }
  store::set_setting("semantic_search", "0");
  EXPECT_EQ(shown("solar"), std::vector<std::string>{"https://a.example/"});
}

// Never saved, the flag is off here as on the settings page and at start-up: the reranker,
// though its files are there, does not reorder the results.
TEST_F(SemanticSearch, RerankerIsOffUntilTheUserTurnsItOn) {
  testing::install_reranker(store::DATA_DIR().parent_path());
  semantic::_get_reranker();  // a search never loads it: it would go on without it meanwhile
  std::vector<std::string> plain, reranked;
  {
    auto conn = store::get_db();
    plain = urls_of(semantic::hybrid_search("solar", bm25_solar(), 100, &conn.get(), false));
    reranked = urls_of(semantic::hybrid_search("solar", bm25_solar(), 100, &conn.get(), true));
  }
  ASSERT_NE(plain, reranked);  // else this test could not tell the two apart
  EXPECT_EQ(shown("solar"), plain);
}

TEST_F(SemanticSearch, FailingModelKeepsTheBm25Ranking) {
  store::set_setting("use_reranker", "0");
  ASSERT_EQ(shown("solar").size(), PAGES.size());
  semantic::_unload_session();
  testing::install_model(semantic::MODEL_DIR(), testing::ModelFile::corrupt);
  EXPECT_EQ(shown("solar"), std::vector<std::string>{"https://a.example/"});
}

TEST_F(SemanticSearch, VectorOfTheWrongWidthNeverBreaksThePage) {
  store::set_setting("use_reranker", "0");
  {
    auto conn = store::get_db();
    conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 9, 'Tide', x'0102030405')",
              ids_[1]);
    conn->commit();
  }
  // The live index keeps what it had; a rebuild refuses the table and leaves it so.
  EXPECT_THROW(semantic::build_index(), semantic::BlobSizeError);
  EXPECT_EQ(shown("solar").size(), PAGES.size());
  // With no live index at all, the page falls back to BM25 alone.
  semantic::_clear_index();
  EXPECT_THROW(semantic::build_index(), semantic::BlobSizeError);
  EXPECT_EQ(shown("solar"), std::vector<std::string>{"https://a.example/"});
}

// Many friends' pages nearer the query than any of the user's own (their vectors are the query's
// own): the own results stay as they were, and the friends' section lists the friends' pages
// found by meaning, though no word of the query is in them. Unsubscribing takes them away.
TEST_F(SemanticSearch, FriendsPagesFoundByMeaningNeverDisplaceYourOwn) {
  store::set_setting("use_reranker", "0");
  const auto own = shown("solar");
  ASSERT_EQ(own.size(), PAGES.size());
  const semantic::Matrix query = semantic::embed({"solar"}, true);
  long long subscription = 0;
  {
    auto conn = store::get_db();
    conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?)", std::string(32, 'a'), "Friend");
    subscription = conn->last_insert_rowid();
    conn->commit();
    // More than the candidates a search asks for (3 x 100).
    for (int i = 0; i < 350; ++i) {
      conn->run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, '')", subscription,
                "https://friend.example/" + std::to_string(i), "Friend page " + std::to_string(i));
      const std::int64_t page = conn->last_insert_rowid();
      conn->run("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, ?, ?)", page,
                "Friend page " + std::to_string(i), semantic::_vec_to_blob(query.to_float32().float32(0)));
      const std::int64_t chunk = conn->last_insert_rowid();
      conn->commit();
      semantic::_add_to_index(std::span(&chunk, 1), query, semantic::Pool::remote);
    }
  }
  const auto page = [](const std::string& query = "solar") {
    FormFields q;
    q.add("q", query);
    return handle_search(q).body;
  };
  EXPECT_EQ(shown("solar"), own);
  EXPECT_NE(page().find(R"(<details class="remote" open><summary>from Friend (50)</summary>)"), std::string::npos);
  EXPECT_NE(page().find("https://friend.example/"), std::string::npos);
  // Friends' pages are never checked: a query for pages with a problem finds none of them, by
  // meaning no more than by words.
  EXPECT_EQ(page("solar is:dead").find(R"(class="remote")"), std::string::npos);

  // Semantic search off: friends' pages are found by their words only (none here).
  store::set_setting("semantic_search", "0");
  EXPECT_EQ(page().find(R"(class="remote")"), std::string::npos);
  store::set_setting("semantic_search", "1");

  library::remove_subscription(subscription);
  EXPECT_EQ(semantic::_index_stats(semantic::Pool::remote).size, 0u);
  EXPECT_EQ(page().find(R"(class="remote")"), std::string::npos);
  EXPECT_EQ(shown("solar"), own);
}

}  // namespace
}  // namespace bracken::web

#endif  // BRACKEN_HAVE_ONNXRUNTIME
