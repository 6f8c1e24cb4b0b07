// Model downloads against a fake hub on 127.0.0.1: the cache layout other Hub clients share,
// reuse without network, tokens, redirects, offline mode, checksums and cut downloads.
#include "semantic/hub.hpp"

#include "semantic/embed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "fetch/http_client.hpp"
#include "support/fake_hub.hpp"
#include "support/temp_dir.hpp"

namespace bracken::semantic {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::ScopedEnv;

constexpr const char* REPO = "Snowflake/snowflake-arctic-embed-s";
constexpr const char* MODEL = "onnx/model_quantized.onnx";
constexpr const char* TOKENIZER = "tokenizer.json";
constexpr const char* CONFIG = "tokenizer_config.json";

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

HubError::Kind kind_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const HubError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no HubError";
  return HubError::Kind::io;
}

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HUB_OFFLINE", "HF_HOME", "XDG_CACHE_HOME",
                             "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(name);
    env.set("HF_HUB_CACHE", cache_dir.path().string());
    env.set("HF_ENDPOINT", hub.endpoint() + "/");  // a trailing slash is dropped
    hub.add_file(REPO, MODEL, model, true);
    hub.add_file(REPO, TOKENIZER, tokenizer, false);
    hub.add_file(REPO, CONFIG, config, false);
  }

  fs::path repo_dir() const { return cache_dir.path() / "models--Snowflake--snowflake-arctic-embed-s"; }
  fs::path model_blob() const { return repo_dir() / "blobs" / FakeHub::sha256_hex(model); }
  fs::path snapshot(const std::string& path) const { return repo_dir() / "snapshots" / FakeHub::COMMIT / path; }

  // Lays out the cache as another Hub client leaves it.
  void fill_cache_as_other_tool(const fs::path& cache) {
    fs::path dir = cache / "models--Snowflake--snowflake-arctic-embed-s";
    write(dir / "blobs" / FakeHub::sha256_hex(model), model);
    write(dir / "blobs" / FakeHub::git_sha1_hex(tokenizer), tokenizer);
    write(dir / "refs" / "main", FakeHub::COMMIT);
    fs::path snap = dir / "snapshots" / FakeHub::COMMIT;
    fs::create_directories(snap / "onnx");
    fs::create_symlink(fs::path("../../../blobs") / FakeHub::sha256_hex(model), snap / MODEL);
    fs::create_symlink(fs::path("../../blobs") / FakeHub::git_sha1_hex(tokenizer), snap / TOKENIZER);
  }

  const std::string model = random_bytes(300 * 1024);
  const std::string tokenizer = R"({"model": {"type": "WordPiece"}})";
  const std::string config = R"({"do_lower_case": true})";
  testing::ScopedHome home;
  testing::TempDir cache_dir;
  ScopedEnv env;
  FakeHub hub;
};

TEST_F(HubTest, FreshDownloadLaysOutTheCacheAsHubClientsDo) {
  fs::path model_path = hub_download(REPO, MODEL);
  fs::path tokenizer_path = hub_download(REPO, TOKENIZER);

  EXPECT_EQ(model_path, snapshot(MODEL));
  EXPECT_EQ(tokenizer_path, snapshot(TOKENIZER));
  // Relative symlinks, one ".." per folder of the path inside the repo plus two.
  EXPECT_EQ(fs::read_symlink(model_path), fs::path("../../../blobs") / FakeHub::sha256_hex(model));
  EXPECT_EQ(fs::read_symlink(tokenizer_path), fs::path("../../blobs") / FakeHub::git_sha1_hex(tokenizer));
  EXPECT_EQ(read(model_blob()), model);
  EXPECT_EQ(read(repo_dir() / "blobs" / FakeHub::git_sha1_hex(tokenizer)), tokenizer);
  EXPECT_EQ(read(repo_dir() / "refs" / "main"), FakeHub::COMMIT);
  for (const auto& entry : fs::recursive_directory_iterator(cache_dir.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();

  // Metadata from the hub, the large file from the download host.
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/Snowflake/snowflake-arctic-embed-s/resolve/main/onnx/model_quantized.onnx");
  EXPECT_EQ(seen[0].headers["accept-encoding"], "identity");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/cdn/" + FakeHub::sha256_hex(model));
  EXPECT_TRUE(seen[1].headers["host"].starts_with("localhost:"));
  EXPECT_EQ(seen[3].method, "GET");  // a small file comes from the hub itself
  EXPECT_EQ(seen[3].target, "/Snowflake/snowflake-arctic-embed-s/resolve/main/tokenizer.json");
}

TEST_F(HubTest, CachedFileIsReusedWithoutAnyRequest) {
  fs::path first = hub_download(REPO, MODEL);
  hub.clear_requests();
  EXPECT_EQ(hub_download(REPO, MODEL), first);
  EXPECT_TRUE(hub.requests().empty());
}

// A cache another Hub client filled, found through each of the places the cache may be.
TEST_F(HubTest, CacheFilledByOtherToolsIsFoundWherever) {
  testing::TempDir other;
  struct Case {
    const char* variable;
    fs::path value;
    fs::path cache;
  } cases[] = {
      {"HF_HUB_CACHE", other.path() / "a", other.path() / "a"},
      {"HF_HOME", other.path() / "b", other.path() / "b" / "hub"},
      {"XDG_CACHE_HOME", other.path() / "c", other.path() / "c" / "huggingface" / "hub"},
      {"HOME", home.path(), home.path() / ".cache" / "huggingface" / "hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ScopedEnv local;
    for (const char* name : {"HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME"}) local.unset(name);
    local.set(c.variable, c.value.string());
    fill_cache_as_other_tool(c.cache);
    EXPECT_EQ(hub_cache_dir(), c.cache);
    EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
    EXPECT_EQ(read(hub_download(REPO, TOKENIZER)), tokenizer);
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubTest, TokenGoesToTheEndpointOnlyNeverToTheDownloadHost) {
  hub.require_token("secret");
  env.set("HF_TOKEN", "secret");
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer secret");
  EXPECT_TRUE(seen[1].headers["host"].starts_with("localhost:"));
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

TEST_F(HubTest, TokenSavedByAHubLoginIsUsedWhenHfTokenIsUnset) {
  hub.require_token("saved");
  testing::TempDir hf_home;
  env.set("HF_HOME", hf_home.path().string());
  write(hf_home.path() / "token", "saved\n");
  EXPECT_EQ(read(hub_download(REPO, TOKENIZER)), tokenizer);
  EXPECT_EQ(hub.requests().at(0).headers["authorization"], "Bearer saved");
}

TEST_F(HubTest, GatedRepositoryWithoutTokenIsAnHttpStatusError) {
  hub.require_token("secret");
  try {
    hub_download(REPO, MODEL);
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::http_status);
    EXPECT_EQ(e.status(), 401);
    EXPECT_THAT(std::string(e.what()), HasSubstr("HF_TOKEN")) << e.what();
  }
  EXPECT_EQ(hub.requests().size(), 1u);  // a 4xx is not retried
  EXPECT_FALSE(fs::exists(repo_dir() / "snapshots"));
}

TEST_F(HubTest, RenamedRepositoryRedirectIsFollowedWithTheToken) {
  hub.rename_repo("Old/name", REPO);
  env.set("HF_TOKEN", "t");
  fs::path path = hub_download("Old/name", TOKENIZER);
  EXPECT_EQ(read(path), tokenizer);
  auto seen = hub.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/Snowflake/snowflake-arctic-embed-s/resolve/main/tokenizer.json");
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer t");  // same host
  // Cached under the name asked for.
  EXPECT_TRUE(fs::exists(cache_dir.path() / "models--Old--name" / "refs" / "main"));
}

TEST_F(HubTest, OfflineModeUsesTheCacheOnly) {
  for (const char* value : {"1", "true", "YES", "on"}) {
    SCOPED_TRACE(value);
    ScopedEnv local;
    local.set("HF_HUB_OFFLINE", value);
    EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::offline_missing);
  }
  EXPECT_TRUE(hub.requests().empty());

  fill_cache_as_other_tool(cache_dir.path());
  env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
  EXPECT_TRUE(hub.requests().empty());

  env.set("HF_HUB_OFFLINE", "0");  // anything else is online
  EXPECT_EQ(read(hub_download(REPO, CONFIG)), config);
  EXPECT_FALSE(hub.requests().empty());
}

TEST_F(HubTest, ChecksumMismatchLeavesNothingThatLooksComplete) {
  hub.corrupt_downloads(true);
  EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::checksum_mismatch);
  EXPECT_FALSE(fs::exists(model_blob()));
  EXPECT_FALSE(fs::exists(fs::path(model_blob()) += ".incomplete"));
  EXPECT_FALSE(fs::is_symlink(snapshot(MODEL)));
  EXPECT_FALSE(fs::exists(repo_dir() / "refs" / "main"));

  hub.corrupt_downloads(false);
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
}

TEST_F(HubTest, CutDownloadIsResumedWithARangeRequest) {
  hub.cut_downloads(1, 100000);
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 3u);  // HEAD, the cut GET, the resuming GET
  EXPECT_EQ(seen[1].headers.count("range"), 0u);
  EXPECT_EQ(seen[2].headers["range"], "bytes=100000-");
}

// A stop of the program does not wait for a slow download: the fetch module's cancellation
// ends it, and what arrived is resumed by the next run.
TEST_F(HubTest, AStopEndsADownloadInFlightAndTheNextRunResumesIt) {
  hub.throttle_downloads(20 * 1024);  // about 15 s for the whole file
  const fs::path partial = fs::path(model_blob()) += ".incomplete";
  auto download = std::async(std::launch::async, [] { return kind_of([] { hub_download(REPO, MODEL); }); });
  // Waits for the first bytes on disk (a bound for a stuck download, not a speed target).
  std::error_code ec;
  const auto arrived = [&] { return fs::exists(partial, ec) && fs::file_size(partial, ec) > 0; };
  for (int i = 0; i < 1000 && !arrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fetch::cancel_fetches();
  const HubError::Kind kind = download.get();
  fetch::resume_fetches();
  EXPECT_EQ(kind, HubError::Kind::cancelled);
  const auto kept = fs::file_size(partial, ec);
  ASSERT_GT(kept, 0u);
  EXPECT_LT(kept, model.size());
  EXPECT_FALSE(fs::exists(model_blob()));

  hub.throttle_downloads(0);
  hub.clear_requests();
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
  auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);  // HEAD, then the GET of the rest
  EXPECT_EQ(seen[1].headers["range"], "bytes=" + std::to_string(kept) + "-");
}

// A cache on a disk with no room: the failure says so as its own kind (freeing space is the
// cure, not another download), after one request for the file, and nothing looks complete.
TEST_F(HubTest, ACacheWithNoRoomIsADiskFullError) {
  const fs::path partial = fs::path(model_blob()) += ".incomplete";
  fs::create_directories(partial.parent_path());
  fs::create_symlink("/dev/full", partial);  // every write there fails with ENOSPC
  EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::disk_full);
  EXPECT_FALSE(fs::exists(model_blob()));
  EXPECT_FALSE(fs::is_symlink(snapshot(MODEL)));
  int gets = 0;
  for (const auto& request : hub.requests()) gets += request.method == "GET";
  EXPECT_EQ(gets, 1);

  fs::remove(partial);
  EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
}

TEST_F(HubTest, RerunResumesOrRestartsWhatAnEarlierRunLeft) {
  for (bool server_resumes : {true, false}) {
    SCOPED_TRACE(server_resumes ? "resumed" : "restarted");
    fs::remove_all(repo_dir());
    hub.clear_requests();
    hub.ignore_range(!server_resumes);
    // Every attempt of the first run is cut: the run fails and keeps its part.
    hub.cut_downloads(3, 50000);
    EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::network);
    fs::path partial = fs::path(model_blob()) += ".incomplete";
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(model_blob()));
    EXPECT_FALSE(fs::is_symlink(snapshot(MODEL)));

    hub.clear_requests();
    EXPECT_EQ(read(hub_download(REPO, MODEL)), model);
    EXPECT_FALSE(fs::exists(partial));
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].headers["range"].starts_with("bytes=")) << seen[1].headers["range"];
  }
}

TEST_F(HubTest, ServerErrorsAreRetriedAFewTimesThenReported) {
  hub.fail_requests(2);  // the HEAD twice
  EXPECT_EQ(read(hub_download(REPO, TOKENIZER)), tokenizer);
  EXPECT_EQ(hub.requests().size(), 4u);

  hub.clear_requests();
  hub.fail_requests(100);
  try {
    hub_download(REPO, CONFIG);
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::http_status);
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(HubTest, HostileMetadataCannotNameAFileOutsideTheCache) {
  EXPECT_EQ(kind_of([] { hub_download(REPO, "../../etc/passwd"); }), HubError::Kind::bad_response);
  EXPECT_EQ(kind_of([] { hub_download("Snowflake/..", MODEL); }), HubError::Kind::bad_response);
  EXPECT_TRUE(hub.requests().empty());

  // An identity that would climb out of blobs/ is refused before anything is written.
  for (const char* etag : {"\"../../../escaped\"", "\"a/b\"", "\"..\"", "\"\""}) {
    SCOPED_TRACE(etag);
    hub.override_etag(etag);
    EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::bad_response);
  }
  EXPECT_FALSE(fs::exists(cache_dir.path() / "escaped"));
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs"));
}

TEST_F(HubTest, MissingFileAndUnreachableHubAreTypedErrors) {
  try {
    hub_download(REPO, "no-such-file.bin");
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::http_status);
    EXPECT_EQ(e.status(), 404);
    EXPECT_THAT(std::string(e.what()), HasSubstr("EntryNotFound")) << e.what();
  }
  int closed_port = 0;
  {
    FakeHub gone;
    closed_port = gone.port();
  }
  env.set("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(kind_of([] { hub_download(REPO, MODEL); }), HubError::Kind::network);
}

// _ensure_model: the model folder under HOME.
class EnsureModelTest : public HubTest {
 protected:
  fs::path model_dir() const { return home.path() / ".bracken" / "models" / "snowflake-arctic-embed-s"; }
};

TEST_F(EnsureModelTest, CopiesTheThreeFilesIntoTheModelFolder) {
  _ensure_model();
  EXPECT_EQ(read(model_dir() / "model.onnx"), model);
  EXPECT_EQ(read(model_dir() / "tokenizer.json"), tokenizer);
  EXPECT_EQ(read(model_dir() / "tokenizer_config.json"), config);
  EXPECT_FALSE(fs::is_symlink(model_dir() / "model.onnx"));  // a copy, not a link into the cache
  for (const auto& entry : fs::directory_iterator(model_dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".incomplete")) << entry.path();
}

TEST_F(EnsureModelTest, SkipsWhenModelAndTokenizerAreThere) {
  write(model_dir() / "model.onnx", "m");
  write(model_dir() / "tokenizer.json", "t");
  _ensure_model();
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(model_dir() / "tokenizer_config.json"));
}

TEST_F(EnsureModelTest, FetchesOnlyTheMissingFiles) {
  write(model_dir() / "model.onnx", "kept");
  _ensure_model();
  EXPECT_EQ(read(model_dir() / "model.onnx"), "kept");
  EXPECT_EQ(read(model_dir() / "tokenizer.json"), tokenizer);
  for (const auto& r : hub.requests()) EXPECT_THAT(r.target, Not(HasSubstr("model_quantized"))) << r.target;
}

TEST_F(EnsureModelTest, FailedDownloadKeepsTheFilesCopiedBefore) {
  hub.corrupt_downloads(true);  // the model, the first file, fails
  write(model_dir() / "tokenizer.json", tokenizer);
  EXPECT_EQ(kind_of([] { _ensure_model(); }), HubError::Kind::checksum_mismatch);
  EXPECT_FALSE(fs::exists(model_dir() / "model.onnx"));
  EXPECT_EQ(read(model_dir() / "tokenizer.json"), tokenizer);
  hub.corrupt_downloads(false);
  _ensure_model();
  EXPECT_EQ(read(model_dir() / "model.onnx"), model);
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME
TEST_F(EnsureModelTest, AHubThatCannotBeReachedIsNotAskedAgainForAWhile) {
  _unload_session();
  hub.fail_requests(1000);
  EXPECT_EQ(kind_of([] { _get_session(); }), HubError::Kind::http_status);
  const auto asked = hub.requests().size();
  EXPECT_GT(asked, 0u);
  // The next save's call fails at once from what was remembered, without a request.
  EXPECT_EQ(kind_of([] { _get_session(); }), HubError::Kind::http_status);
  EXPECT_EQ(hub.requests().size(), asked);

  // A failure of another kind is not remembered: offline, every call looks at the cache again.
  _unload_session();  // also forgets the failure
  env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(kind_of([] { _get_session(); }), HubError::Kind::offline_missing);
  env.unset("HF_HUB_OFFLINE");
  hub.fail_requests(0);
  EXPECT_ANY_THROW(_get_session());  // fetched now; the fake hub's model is no real model
  EXPECT_TRUE(fs::exists(model_dir() / "model.onnx"));
  _unload_session();
}
#endif

}  // namespace
}  // namespace bracken::semantic
