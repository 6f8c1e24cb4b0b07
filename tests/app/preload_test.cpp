// The model preload: its one line for each outcome, and the vector index it builds.
#include "app/preload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "store/store.hpp"
#include "support/fake_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/models.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#include "semantic/index.hpp"
#endif

namespace bracken::app {
namespace {

class Preload : public ::testing::Test {
 protected:
  // The member home_ is constructed before SetUp runs, so the database is created under the scoped
  // home.
  void SetUp() override { store::init_db(); }
  static std::string run() {
    ::testing::internal::CaptureStdout();
    // What this prints is the whole result of run(); the cases compare it as text, line breaks
    // included.
    _preload_embeddings();
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  testing::ScopedHome home_;
};

TEST_F(Preload, DisabledByDefault) { EXPECT_EQ(run(), "Semantic search disabled.\n"); }

#ifdef BRACKEN_HAVE_ONNXRUNTIME

TEST_F(Preload, LinePerOutcome) {
  testing::ScopedEnv env;
  env.set("HF_HUB_OFFLINE", "1");  // a missing model is never fetched here
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // the whole line, or its beginning for a failure
    std::size_t vectors;
    std::size_t lines = 1;
  };
  // A function rather than a value, because each case runs under a home of its own and the path
  // has to be looked up at that moment.
  const auto home = [] { return store::DATA_DIR().parent_path(); };
  // Needs the case's model installed beforehand, since it opens a session to compute the vectors.
  // The page is the first row of a fresh database and so gets id 1, the id passed to
  // store_embeddings.
  const auto store_one_page = [] {
    auto conn = store::get_db();
    conn->run("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'Tide tables')");
    conn->commit();
    semantic::_get_session();
    semantic::store_embeddings(1, "Tide tables", "", conn.get());
    // As at start-up: chunks stored, no model loaded and no index yet.
    semantic::_unload_session();
    // Emptied so that a size of 1 afterwards can only come from the preload reading the stored
    // chunk back.
    semantic::_clear_index();
  };
  // Each entry gives a name, the set-up, the start of the output, the vectors expected in the
  // index and, where it is not 1, the number of lines. The set-ups capture the two helpers by
  // reference, which holds because the loop below runs them in the same scope.
  const Case cases[] = {
      {"ready, the index built from the stored chunks",
       [&] { testing::install_model(semantic::MODEL_DIR()); store_one_page(); },
       "Semantic search ready.\n", 1},
      {"the reranker asked for and present",
       [&] {
         testing::install_model(semantic::MODEL_DIR());
         testing::install_reranker(home());
         store::set_setting("use_reranker", "1");
       },
       "Semantic search ready (with reranker).\n", 0},
      {"the reranker asked for but its files missing: the ready line, then why it is not used",
       [&] {
         testing::install_model(semantic::MODEL_DIR());
         store::set_setting("use_reranker", "1");
       },
       "Semantic search ready (with reranker).\nNo cross-encoder in ", 0, 2},
      {"the reranker asked for but it does not load: search by meaning still works, without reranking",
       [&] {
         testing::install_model(semantic::MODEL_DIR());
         testing::install_model(testing::reranker_dir(home()), testing::ModelFile::corrupt);
         store::set_setting("use_reranker", "1");
       },
       "Semantic search ready.\nThe cross-encoder in ", 0, 2},
      {"a model file no runtime can load",
       [] { testing::install_model(semantic::MODEL_DIR(), testing::ModelFile::corrupt); },
       "Semantic search unavailable: ", 0},
      {"no model and no way to fetch one (the hub offline)", [] {}, "Semantic search unavailable: ", 0},
      {"a stored vector of the wrong width",
       [&] {
         testing::install_model(semantic::MODEL_DIR());
         store_one_page();
         auto conn = store::get_db();
         // The blob is two bytes, less than a single 32-bit float. The page's good chunk is stored
         // beside it, yet the expected index size is 0: one bad row leaves the index empty, not
         // partly filled.
         conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 1, 'x', x'0102')");
         conn->commit();
       },
       "Semantic search unavailable: ", 0},
  };
  for (const Case& c : cases) {
    testing::ScopedHome home_of_case;
    store::init_db();
    // Session, reranker and index live in the process, not in the home, so a new home alone would
    // let the previous case's model answer for this one.
    semantic::_unload_session();
    semantic::_unload_reranker();
    semantic::_clear_index();
    store::set_setting("semantic_search", "1");
    c.arrange();
    const std::string out = run();
    EXPECT_TRUE(out.starts_with(c.line)) << c.name << ": " << out;
    // The prefix check above would accept extra lines; counting line breaks fixes the number. For
    // the missing reranker the prefix already spans the first break, and the count of 2 closes the
    // second line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), c.lines) << c.name << ": " << out;
    EXPECT_TRUE(out.ends_with("\n")) << c.name;
    EXPECT_EQ(semantic::_index_stats().size, c.vectors) << c.name;
  }
  // The last case's state would otherwise stay behind for later tests in the same process.
  semantic::_unload_session();
  semantic::_unload_reranker();
  semantic::_clear_index();
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

}  // namespace
}  // namespace bracken::app
