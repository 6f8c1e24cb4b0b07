// Slow work off the request path: the embedding model's download and load run on the loader
// thread while the pages keep answering, and a pasted import is fetched by the import workers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/fake_hub.hpp"
#include "support/handler_test.hpp"
#include "support/models.hpp"
#include "support/temp_dir.hpp"
#include "semantic/embed.hpp"
#include "web/add.hpp"
#include "web/reindex.hpp"
#include "web/settings.hpp"

namespace bracken::web {
namespace {

using namespace std::chrono_literals;
using testing::contains;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string committed(const std::string& sql) {
  store::Connection c(store::DATA_DIR() / "index.db");
  return c.query_one<std::string>(sql).value_or("");
}

// Polls `done` every 20 ms for up to 30 s (a bound for a stuck run, not a speed target).
template <typename F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

class BackgroundJobs : public testing::HandlerTest {};

#ifdef BRACKEN_HAVE_ONNXRUNTIME
// Downloads go to `hub` and into `cache`, whatever the machine's own settings say.
void use_hub(testing::ScopedEnv& env, const testing::TempDir& cache, const testing::FakeHub& hub) {
  for (const char* name : {"HF_TOKEN", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME", "http_proxy", "HTTP_PROXY",
                           "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.unset(name);
  env.set("HF_HUB_CACHE", cache.path().string());
  env.set("HF_ENDPOINT", hub.endpoint());
}

// No model loaded, and downloads going to a fake hub of the test's own (use_hub).
struct OwnHub {
  testing::TempDir cache;
  testing::ScopedEnv env;
  testing::FakeHub hub;
  OwnHub() {
    semantic::_unload_session();
    use_hub(env, cache, hub);
  }
};

TEST_F(BackgroundJobs, PagesAnswerWhileTheModelDownloadsAndPagesSavedMeanwhileGetTheirVectors) {
  OwnHub own;
  testing::FakeHub& hub = own.hub;
  const std::string repo(semantic::MODEL_ID);
  hub.add_file(repo, "onnx/model_quantized.onnx",
               read_file(testing::MODEL_DATA / "tiny" / "tiny-embed.onnx"), true);
  hub.add_file(repo, "tokenizer.json", read_file(testing::MODEL_DATA / "tokenizer.json"), false);
  hub.add_file(repo, "tokenizer_config.json", "{}", false);
  hub.hold_downloads(true);

  // Switching semantic search on answers at once and starts the download.
  EXPECT_EQ(semantic::model_status().state, semantic::ModelState::not_loaded);
  const Response saved = handle_style_submit({{"semantic_search", "1"}});
  EXPECT_TRUE(contains(saved.body, "Saved. Restart Bracken")) << saved.body;
  ASSERT_TRUE(eventually([] { return semantic::model_status().state == semantic::ModelState::downloading; }));

  // While it is held: a manual entry is saved and answered, without vectors yet; the settings
  // and reindex pages show the download.
  const Response added = handle_add_manual_submit(
      {{"url", "https://m.example/a"}, {"manual_title", "Tide tables"}, {"manual_description", "monthly tides"}});
  EXPECT_TRUE(contains(added.body, "Added manually: ")) << added.body;
  EXPECT_EQ(committed("SELECT count(*) FROM pages WHERE url = 'https://m.example/a'"), "1");
  EXPECT_EQ(committed("SELECT count(*) FROM chunks"), "0");
  // Its size is known once the hub has answered for the file; nothing has come yet.
  EXPECT_TRUE(eventually([] { return contains(handle_style_form().body, "Model: downloading 0.0 of 1.4 MB."); }))
      << handle_style_form().body;
  EXPECT_TRUE(contains(handle_reindex_form().body, "Model: downloading 0.0 of 1.4 MB.")) << handle_reindex_form().body;

  // Released: the loader loads, then gives the page saved meanwhile its vectors.
  hub.hold_downloads(false);
  semantic::_get_session();
  EXPECT_EQ(committed("SELECT count(*) FROM chunks c JOIN pages p ON p.id = c.page_id "
                      "WHERE p.url = 'https://m.example/a'"),
            "1");
  EXPECT_TRUE(contains(handle_style_form().body, R"(<p class="meta" id="model-status">Model: ready.</p>)"));
  semantic::_unload_session();
}

// A slow line to the hub: the settings and reindex pages answer while the download goes on and
// show how far it has come.
TEST_F(BackgroundJobs, ThePagesShowTheDownloadAsItGoes) {
  OwnHub own;
  testing::FakeHub& hub = own.hub;
  const std::string repo(semantic::MODEL_ID);
  const std::string model = read_file(testing::MODEL_DATA / "tiny" / "tiny-embed.onnx");
  ASSERT_EQ(model.size() / 100'000, 14u);  // the page below shows it as 1.4 MB
  hub.add_file(repo, "onnx/model_quantized.onnx", model, true);
  hub.add_file(repo, "tokenizer.json", read_file(testing::MODEL_DATA / "tokenizer.json"), false);
  hub.add_file(repo, "tokenizer_config.json", "{}", false);
  hub.throttle_downloads(model.size() / 4);  // about 4 s for the whole file

  handle_style_submit({{"semantic_search", "1"}});
  // Some bytes in, not all: the page shows the figures of a download on its way.
  const std::regex shown(R"(Model: downloading (\d+\.\d) of 1\.4 MB\.)");
  std::smatch m;
  std::string body;
  ASSERT_TRUE(eventually([&] {
    body = handle_style_form().body;
    return std::regex_search(body, m, shown) && m[1] != "0.0";
  })) << body;
  EXPECT_EQ(semantic::model_status().state, semantic::ModelState::downloading);  // the page did not wait for it
  EXPECT_TRUE(contains(handle_reindex_form().body, "Model: downloading ")) << handle_reindex_form().body;

  semantic::_get_session();  // the rest of the download, then the load
  EXPECT_TRUE(contains(handle_style_form().body, R"(<p class="meta" id="model-status">Model: ready.</p>)"));
  semantic::_unload_session();
}

TEST_F(BackgroundJobs, AFailedLoadShowsItsReason) {
  semantic::_unload_session();
  store::set_setting("semantic_search", "1");
  testing::install_model(semantic::MODEL_DIR(), testing::ModelFile::corrupt);
  EXPECT_ANY_THROW(semantic::_get_session());
  const std::string body = handle_reindex_form().body;
  EXPECT_TRUE(contains(body, "Model: failed: cannot load ")) << body;
  EXPECT_TRUE(contains(body, "Tried again at the next save or search.</p>")) << body;
  semantic::_unload_session();
}
#endif

// A pasted list goes to the import workers; the form follows the job to its final count.
// Loopback targets are refused by the target check, so every fetch fails at once.
TEST_F(BackgroundJobs, PastedImportRunsInTheBackgroundAndEndsWithTheCounts) {
  const Response started = handle_import_submit(
      {{"data", R"([{"url": "https://127.0.0.1/a"}, {"url": "https://[::1]/b", "note": "n"}, {"note": "no url"},)"
                R"( 7, {"url": 3}])"}});
  EXPECT_EQ(started.status, 200);
  const std::string first = started.body;
  EXPECT_TRUE(contains(first, "Importing 2 page(s) in the background") || contains(first, "Imported 0 page(s). 4 error(s)."))
      << first;
  const auto job = committed("SELECT max(id) FROM import_jobs");
  ASSERT_TRUE(eventually([&] {
    return contains(handle_import_status({{"job", job}}).body, "<p>Imported 0 page(s). 4 error(s).</p>");
  })) << handle_import_status({{"job", job}}).body;
  EXPECT_EQ(committed("SELECT count(*) FROM pages"), "0");  // a failed pasted entry saves nothing
}

TEST_F(BackgroundJobs, PastedListWithNothingToFetchAnswersAtOnce) {
  const Response r = handle_import_submit({{"data", R"([{"note": "x"}, [1]])"}});
  EXPECT_TRUE(contains(r.body, "<p>Imported 0 page(s). 1 error(s).</p>")) << r.body;
  EXPECT_EQ(committed("SELECT count(*) FROM import_jobs"), "0");
}

}  // namespace
}  // namespace bracken::web
