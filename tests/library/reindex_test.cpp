// The full re-embedding against the tiny embedder: progress per saved page, remote pages
// embedded without progress, pages without text left out, stale vectors gone from the rebuilt
// index, a run that fails part way (old vectors kept, where and why it stopped), a page deleted
// during the run, and a run that goes on from where the last one stopped.
#include "library/reindex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "store/temp_home.hpp"
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#include "semantic/hub.hpp"
#include "support/fake_hub.hpp"
#include "support/models.hpp"
#include "support/temp_dir.hpp"

namespace bracken::library {
using namespace bracken::semantic;
namespace {

using Progress = std::vector<std::pair<std::size_t, std::size_t>>;

class Reindex : public store::testing::TempHome {
 protected:
  void SetUp() override {
    _unload_session();
    _clear_index();
    store::init_db();
    bracken::testing::install_model(MODEL_DIR());
    _get_session();  // embed never loads the model itself
  }
  void TearDown() override {
    _unload_session();
    _clear_index();
  }

  static std::int64_t add_page(const std::string& url, const std::string& title, const std::string& body) {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", url, title, body);
    const std::int64_t id = conn->last_insert_rowid();
    conn->commit();
    return id;
  }
  static void add_remote(const std::string& url, const std::string& title, const std::string& note) {
    auto conn = store::get_db();
    if (!conn->query_one<std::int64_t>("SELECT id FROM subscriptions"))
      conn->run("INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'Friend')");
    conn->run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, ?, ?, ?)", url, title, note);
    conn->commit();
  }
  static std::int64_t count(const std::string& sql) {
    auto conn = store::get_db();
    return conn->query_one<std::int64_t>(sql).value_or(-1);
  }
  using ChunkRows = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;  // id, page, text
  static ChunkRows chunk_rows() {
    auto conn = store::get_db();
    return conn->query<std::int64_t, std::int64_t, std::string>(
        "SELECT id, ifnull(page_id, -remote_page_id), chunk_text FROM chunks ORDER BY id");
  }
  // Saved pages with their vectors stored, as a run finds them.
  static std::vector<std::int64_t> embedded_pages(int n) {
    std::vector<std::int64_t> ids;
    auto conn = store::get_db();
    for (int i = 0; i < n; ++i) {
      const std::string title = "Page " + std::to_string(i);
      const std::string body = "Moss grows on the shaded side of stone wall number " + std::to_string(i) + ".";
      conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://p.example/" + std::to_string(i), title, body);
      ids.push_back(conn->last_insert_rowid());
      conn->commit();
      store_embeddings(ids.back(), title, body, conn.get());
    }
    return ids;
  }
};

TEST(ReindexMessage, NumbersAreGroupedInThousands) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {10000, "10,000"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(group_thousands(n), text);
  const ReindexError e(ReindexError::Phase::pages, 412, 10000, "the hub is out of reach", nullptr);
  EXPECT_STREQ(e.what(), "stopped at 412 of 10,000: the hub is out of reach");
}

TEST_F(Reindex, EverySavedPageWithProgressThenRemotePagesThenOneVectorPerChunk) {
  const auto first = add_page("https://a.example/", "Tide tables", "High water comes at dawn on the north shore.");
  add_page("https://b.example/", "Lichen", "");
  add_page("https://c.example/", "", "Moss grows on the shaded side of old stone walls.");
  add_remote("https://r.example/", "Remote fern", "a note about ferns");
  // Vectors of an older text of the first page: their rows go, and the rebuild drops them.
  {
    auto conn = store::get_db();
    store_embeddings(first, "Tide tables", "An older text about the tides and the moon.", conn.get());
  }
  ASSERT_EQ(_index_stats().size, 1u);

  Progress seen;
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) { seen.emplace_back(done, total); });

  EXPECT_EQ(seen, (Progress{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks WHERE page_id IS NOT NULL"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE remote_page_id IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE chunk_text LIKE '%older text%'"), 0);
  EXPECT_EQ(static_cast<std::int64_t>(_index_stats().size), count("SELECT COUNT(*) FROM chunks"));
}

TEST_F(Reindex, PageWithoutTextGetsNoChunkButCountsInTheProgress) {
  add_page("https://blank.example/", "", "  \n ");
  add_page("https://fern.example/", "Fern", "");
  Progress seen;
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (Progress{{1, 2}, {2, 2}}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks"), 1);
}

// The progress is written in the transaction of the page's chunks: until that commits, another
// connection sees neither; afterwards both.
TEST_F(Reindex, ProgressCommitsTogetherWithThePagesChunks) {
  add_page("https://a.example/", "Tide tables", "High water comes at dawn on the north shore.");
  add_page("https://b.example/", "", "Moss grows on the shaded side of old stone walls.");
  store::Connection other(store::DATABASE());
  auto stored = [](store::Connection& db) {
    return db.query_one<std::string>("SELECT value FROM settings WHERE key = 'progress'").value_or("none");
  };
  auto pages_with_chunks = [](store::Connection& db) {
    return db.query_one<std::int64_t>("SELECT COUNT(DISTINCT page_id) FROM chunks").value_or(-1);
  };
  std::vector<std::string> seen_elsewhere;
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection& db) {
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(pages_with_chunks(db), static_cast<std::int64_t>(done));
    EXPECT_EQ(pages_with_chunks(other), static_cast<std::int64_t>(done - 1));
    seen_elsewhere.push_back(stored(other));
    store::set_setting(db, "progress", std::to_string(done) + "/" + std::to_string(total));
  });
  EXPECT_EQ(seen_elsewhere, (std::vector<std::string>{"none", "1/2"}));
  EXPECT_EQ(stored(other), "2/2");
  EXPECT_EQ(pages_with_chunks(other), 2);
}

TEST_F(Reindex, OnTheCallersConnection) {
  add_page("https://fern.example/", "Fern", "");
  store::Connection own(store::DATABASE());  // not one of the pool's
  reindex_all(&own);
  EXPECT_EQ(own.query_one<std::int64_t>("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_FALSE(own.in_transaction());  // everything committed
  EXPECT_EQ(_index_stats().size, 1u);
}

// The run owns its transactions: a connection that still holds the caller's writes is refused
// before anything is deleted, and those writes stay the caller's to commit or roll back.
TEST_F(Reindex, RefusesAConnectionWithTheCallersTransactionOpen) {
  const auto id = add_page("https://fern.example/", "Fern", "");
  {
    auto conn = store::get_db();
    store_embeddings(id, "Fern", "", conn.get());
  }
  store::Connection own(store::DATABASE());
  own.run("UPDATE pages SET note = 'pending' WHERE id = ?", id);
  EXPECT_THROW(reindex_all(&own), store::Error);
  ASSERT_TRUE(own.in_transaction());
  own.rollback();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE note = 'pending'"), 0);
}

TEST_F(Reindex, NothingStoredLeavesNoChunksAndNoIndex) {
  {
    auto conn = store::get_db();
    const auto id = add_page("https://gone.example/", "Gone", "");
    store_embeddings(id, "Gone", "", conn.get());
    conn->run("DELETE FROM pages");
    conn->commit();
  }
  ASSERT_TRUE(_index_stats().exists);
  reindex_all();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_FALSE(_index_stats().exists);
}

TEST_F(Reindex, AFailingModelEndsTheRunWithoutARebuild) {
  const auto id = add_page("https://a.example/", "Tide tables", "");
  {
    auto conn = store::get_db();
    store_embeddings(id, "Tide tables", "", conn.get());
  }
  _unload_session();
  bracken::testing::install_model(MODEL_DIR(), bracken::testing::ModelFile::corrupt);

  Progress seen;
  EXPECT_ANY_THROW(reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) { seen.emplace_back(done, total); }));
  EXPECT_TRUE(seen.empty());
  // The model is had before anything is deleted: a run that cannot have it changes nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(_index_stats().size, 1u);  // the old index stays until a run completes
}

// The model out of reach (not on disk, the hub refusing connections): the run stops before its
// first page, says where and why, and every stored vector stays, in the table and the index.
TEST_F(Reindex, TheModelOutOfReachStopsTheRunAndKeepsEveryVector) {
  embedded_pages(3);
  const ChunkRows before = chunk_rows();
  ASSERT_EQ(before.size(), 3u);
  _unload_session();
  std::filesystem::remove_all(MODEL_DIR());
  bracken::testing::TempDir cache;
  bracken::testing::ScopedEnv env;
  for (const char* name : {"HF_TOKEN", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME"}) env.unset(name);
  env.set("HF_HUB_CACHE", cache.path().string());
  env.set("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing listens there

  try {
    reindex_all();
    FAIL() << "the run did not stop";
  } catch (const ReindexError& e) {
    EXPECT_EQ(e.phase(), ReindexError::Phase::pages);
    EXPECT_EQ(e.at(), 1u);
    EXPECT_EQ(e.total(), 3u);
    EXPECT_EQ(std::string(e.what()), "stopped at 1 of 3: " + e.reason());
    try {
      std::rethrow_exception(e.cause());
    } catch (const HubError& cause) {
      EXPECT_EQ(cause.kind(), HubError::Kind::network);
    } catch (...) {
      ADD_FAILURE() << "the cause is not the hub's failure: " << e.reason();
    }
  }
  EXPECT_EQ(chunk_rows(), before);
  EXPECT_EQ(_index_stats().size, 3u);
}

// A failure part way (here: in the second page's own transaction): the first page keeps its new
// vectors, every later one its old ones, and the next run goes on with the second page.
TEST_F(Reindex, AStoppedRunKeepsOldVectorsAndTheNextRunGoesOnFromThere) {
  const auto ids = embedded_pages(3);
  const ChunkRows before = chunk_rows();
  Progress seen;
  try {
    reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) {
      if (done == 2) throw std::runtime_error("disk trouble");
      seen.emplace_back(done, total);
    });
    FAIL() << "the run did not stop";
  } catch (const ReindexError& e) {
    EXPECT_STREQ(e.what(), "stopped at 2 of 3: disk trouble");
  }
  EXPECT_EQ(seen, (Progress{{1, 3}}));
  ChunkRows after = chunk_rows();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::vector(after.begin(), after.begin() + 2), std::vector(before.begin() + 1, before.end()));  // untouched
  EXPECT_EQ(std::get<1>(after[2]), ids[0]);  // redone: a new row
  EXPECT_GT(std::get<0>(after[2]), std::get<0>(before[2]));

  seen.clear();
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (Progress{{2, 3}, {3, 3}}));
  const ChunkRows resumed = chunk_rows();
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_EQ(resumed[0], after[2]);  // the first page was not done again
  EXPECT_EQ(std::get<1>(resumed[1]), ids[1]);
  EXPECT_EQ(std::get<1>(resumed[2]), ids[2]);
  EXPECT_EQ(_index_stats().size, 3u);

  // Complete: the run after it starts from the first page again.
  seen.clear();
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection&) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (Progress{{1, 3}, {2, 3}, {3, 3}}));
}

// A page deleted while the run goes on (after the run read it, before its vectors are stored)
// is skipped; the run goes on and completes.
TEST_F(Reindex, APageDeletedDuringTheRunIsSkipped) {
  const auto ids = embedded_pages(3);
  Progress seen;
  reindex_all(nullptr, [&](std::size_t done, std::size_t total, store::Connection& db) {
    seen.emplace_back(done, total);
    if (done == 1) db.run("DELETE FROM pages WHERE id = ?", ids[1]);  // commits with the first page
  });
  EXPECT_EQ(seen, (Progress{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(ids[1])), 0);
  EXPECT_EQ(static_cast<std::int64_t>(_index_stats().size), count("SELECT COUNT(*) FROM chunks"));
}

}  // namespace
}  // namespace bracken::library
