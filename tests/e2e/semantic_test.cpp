// Semantic search through the real program: the model fetched from a model hub on 127.0.0.1 at
// start-up, pages saved by hand found by meaning where their words do not match, and a full
// re-embedding from the reindex page. Then the ways the model can be missing or broken: the
// program says so once, runs on, and searches by words alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/browser.hpp"
#include "support/fake_hub.hpp"
#include "support/models.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string REPO = "Snowflake/snowflake-arctic-embed-s";

struct Entry {
  std::string url, title, description;
};
// No word of QUERY (nor a word it is a prefix of) occurs in any of them.
const std::vector<Entry> ENTRIES = {
    {"https://tide.example/", "Tide tables", "High water comes at dawn on the north shore of the bay."},
    {"https://solar.example/", "Solar panels", "Panels on the roof turn sunlight into power for the house."},
    {"https://moss.example/", "Moss", "Moss grows on the shaded side of old stone walls in the valley."},
    {"https://bread.example/", "Sourdough", "Flour, water and a starter left overnight make the loaf rise."},
};
const std::string QUERY = "seashore walk";

// The program's environment for the model hub: only what a test sets, never the user's cache,
// token or proxies.
void isolate_hub(ScopedEnv& env, const fs::path& cache) {
  for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME", "http_proxy",
                           "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.unset(name);
  env.set("HF_HUB_CACHE", cache.string());
}

// A data directory whose database has semantic search on (the preload reads it at start-up).
void prepare_home(const fs::path& home) {
  ScopedEnv env;
  env.set("HOME", home.string());
  store::init_db();
  store::set_setting("semantic_search", "1");
  store::set_setting("use_reranker", "0");
}

double cosine(const semantic::Matrix& a, std::size_t ra, const semantic::Matrix& b, std::size_t rb) {
  double dot = 0;
  for (std::size_t c = 0; c < semantic::DIMS; ++c) dot += static_cast<double>(a.at(ra, c)) * b.at(rb, c);
  return dot;  // unit rows
}

// The entry the tiny embedder puts nearest to QUERY, as the program will chunk it.
const Entry& nearest_entry() {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  store::init_db();
  install_model(semantic::MODEL_DIR());
  semantic::_unload_session();
  semantic::_get_session();  // embed never loads the model itself
  const auto query = semantic::embed({QUERY}, true);
  std::vector<std::pair<double, std::size_t>> scored;
  for (std::size_t i = 0; i < ENTRIES.size(); ++i) {
    const auto chunks = semantic::chunk_text(ENTRIES[i].title, ENTRIES[i].description, *semantic::_model_tokenizer());
    const auto vectors = semantic::embed(chunks);
    double best = -2;
    for (std::size_t r = 0; r < vectors.rows(); ++r) best = std::max(best, cosine(query, 0, vectors, r));
    scored.emplace_back(best, i);
  }
  semantic::_unload_session();
  std::sort(scored.rbegin(), scored.rend());
  // A winner by more than float rounding (with four vectors the index's search is exhaustive).
  EXPECT_GT(scored[0].first - scored[1].first, 1e-5);
  return ENTRIES[scored[0].second];
}

class SemanticE2E : public ::testing::Test {
 protected:
  // Reads or writes the running program's database (WAL lets both in).
  void sql(const std::string& statements) {
    store::Connection c(home_.path() / ".bracken" / "index.db");
    c.exec(statements);
    c.commit();
  }
  // GETs the page until `done` holds for it; the last reply either way.
  HttpReply poll(Browser& browser, const std::string& target, const std::function<bool(const std::string&)>& done) {
    HttpReply r;
    for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      r = browser.get(target);
      if (done(r.body)) break;
    }
    return r;
  }
  static std::string first_result_url(const std::string& body) {
    const std::string mark = R"(<div class="result"><a href=")";
    const auto at = body.find(mark);
    if (at == std::string::npos) return "<no result>";
    return body.substr(at + mark.size(), body.find('"', at + mark.size()) - at - mark.size());
  }

  TempDir home_, cache_;
  ScopedEnv env_;
};

TEST_F(SemanticE2E, ModelFromTheHubPagesFoundByMeaningAndAFullReindex) {
  const Entry& nearest = nearest_entry();

  FakeHub hub;
  hub.add_file(REPO, "onnx/model_quantized.onnx", read_file(MODEL_DATA / "tiny" / "tiny-embed.onnx"), true);
  hub.add_file(REPO, "tokenizer.json", read_file(MODEL_DATA / "tokenizer.json"), false);
  hub.add_file(REPO, "tokenizer_config.json", "{}", false);
  isolate_hub(env_, cache_.path());
  env_.set("HF_ENDPOINT", hub.endpoint());
  prepare_home(home_.path());

  auto program = Program::start_server({}, home_.path());
  ASSERT_TRUE(program->wait_for_line([](const std::string& l) { return l.starts_with("Semantic search "); }, 120s) ==
              std::optional<std::string>("Semantic search ready."))
      << program->error_output();
  EXPECT_TRUE(fs::exists(embed_model_dir(home_.path()) / "model.onnx"));

  Browser browser(program->port());
  for (const Entry& e : ENTRIES) {
    const HttpReply r = browser.post("/add/manual", {{"url", e.url}, {"manual_title", e.title}, {"manual_description", e.description}});
    ASSERT_THAT(r.body, HasSubstr("Added manually: ")) << r.raw;
  }
  EXPECT_THAT(browser.get("/reindex").body, HasSubstr("<p>4 of 4 pages have embeddings.</p>"));

  // By meaning: the nearest page comes first, although no word of the query is on any page.
  const std::string target = "/?q=" + url_encode(QUERY);
  EXPECT_EQ(first_result_url(browser.get(target).body), nearest.url);
  sql("UPDATE settings SET value = '0' WHERE key = 'semantic_search'");
  EXPECT_THAT(browser.get(target).body, HasSubstr("<p>No results in your index.</p>"));  // by words alone
  sql("UPDATE settings SET value = '1' WHERE key = 'semantic_search'");

  // A page stored without vectors gets them from a full re-embedding started on the page.
  EXPECT_THAT(browser.get("/style").body, HasSubstr(R"(<a href="/reindex">manage semantic index</a>)"));
  sql("INSERT INTO pages (url, title, body) VALUES ('https://late.example/', 'Late arrival', '')");
  EXPECT_THAT(browser.get("/reindex").body, HasSubstr("<p>4 of 5 pages have embeddings.</p>"));
  const HttpReply started = browser.post("/reindex", {});
  EXPECT_EQ(started.status, 302);
  EXPECT_EQ(started.header("Location"), "/reindex");
  const HttpReply done = poll(browser, "/reindex", [](const std::string& body) {
    return !contains(body, R"(<p class="meta">Reindex)") && contains(body, "<p>5 of 5 pages have embeddings.</p>");
  });
  EXPECT_THAT(done.body, HasSubstr(R"(<p>5 of 5 pages have embeddings.</p><p class="meta" id="model-status">Model: ready.</p>)"
                                   R"(<form method="post" action="/reindex">)"))
      << done.body;
  EXPECT_NE(first_result_url(browser.get(target).body), "<no result>");  // the rebuilt index answers
}

// A model that cannot be had: one line says so, the program serves on, a page saved by hand is
// kept (only its vectors are missing) and search finds it by its words.
TEST_F(SemanticE2E, WithoutAUsableModelSearchGoesOnByWords) {
  enum class Hub { none, failing, unreachable };
  struct Case {
    std::string name;
    bool corrupt_model_file;
    Hub hub;
  };
  const Case cases[] = {
      {"a model file no runtime can load", true, Hub::none},
      {"a hub that answers every request with a server error", false, Hub::failing},
      {"a hub no one answers at", false, Hub::unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, cache;
    ScopedEnv env;
    isolate_hub(env, cache.path());
    FakeHub hub;
    hub.fail_requests(1'000'000);
    int closed_port = 0;
    {
      FakeHub gone;
      closed_port = gone.port();
    }
    switch (c.hub) {
      case Hub::none: env.set("HF_HUB_OFFLINE", "1"); break;
      case Hub::failing: env.set("HF_ENDPOINT", hub.endpoint()); break;
      case Hub::unreachable: env.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port)); break;
    }
    if (c.corrupt_model_file) install_model(embed_model_dir(home.path()), ModelFile::corrupt);
    prepare_home(home.path());

    auto program = Program::start_server({}, home.path());
    const auto line =
        program->wait_for_line([](const std::string& l) { return l.starts_with("Semantic search "); }, 120s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("Semantic search unavailable: ")) << *line;

    Browser browser(program->port());
    const HttpReply added = browser.post("/add/manual", {{"url", "https://tide.example/"}, {"manual_title", "Tide tables"},
                                                          {"manual_description", "High water at dawn."}});
    EXPECT_THAT(added.body, HasSubstr("Added manually: ")) << added.raw;
    EXPECT_TRUE(program->wait_for_line([](const std::string& l) { return l.starts_with("Error generating embeddings: "); }));
    const HttpReply found = browser.get("/?q=tide");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(first_result_url(found.body), "https://tide.example/");
  }
}

}  // namespace
}  // namespace bracken::testing

#endif  // BRACKEN_HAVE_ONNXRUNTIME
