// The vector index (growth, builds, stale and remote chunks, additions during builds), the
// rankings on it (best chunk per page, reciprocal rank fusion, the reranked head and its tail)
// and the cross-encoder, against the tiny models in tests/data/models.
#include "semantic/index.hpp"
#include "semantic/index_saver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/store.hpp"
#include "store/temp_home.hpp"

namespace bracken::semantic {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;
using Vec = std::vector<float>;

const fs::path DATA = fs::path(BRACKEN_SOURCE_DIR) / "tests" / "data" / "models";

// The unit vector along axis `i`.
Vec axis(std::size_t i) {
  Vec v(DIMS, 0.0f);
  v.at(i) = 1.0f;
  return v;
}

// A unit vector whose cosine with axis 0 is `score`, off towards axis `other`.
Vec at_score(double score, std::size_t other) {
  Vec v(DIMS, 0.0f);
  v[0] = static_cast<float>(score);
  v.at(other) = static_cast<float>(std::sqrt(1.0 - score * score));
  return v;
}

// A unit vector with cosine `score` to `q` (itself unit length), off towards an axis.
Vec near(const Vec& q, double score, std::size_t axis_index) {
  Vec u = axis(axis_index);
  double dot = 0;
  for (std::size_t i = 0; i < DIMS; ++i) dot += static_cast<double>(q[i]) * u[i];
  double norm = 0;
  for (std::size_t i = 0; i < DIMS; ++i) {
    u[i] = static_cast<float>(u[i] - dot * q[i]);
    norm += static_cast<double>(u[i]) * u[i];
  }
  Vec v(DIMS);
  const double off = std::sqrt(1.0 - score * score) / std::sqrt(norm);
  for (std::size_t i = 0; i < DIMS; ++i) v[i] = static_cast<float>(score * q[i] + off * u[i]);
  return v;
}

Matrix matrix_of(const std::vector<Vec>& rows) {
  Matrix m(rows.size(), Precision::float32);
  for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.float32(r).begin());
  return m;
}

std::vector<Vec> random_vectors(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<Vec> out(n, Vec(DIMS));
  for (auto& v : out) std::generate(v.begin(), v.end(), [&] { return normal(rng); });
  return out;
}

[[maybe_unused]] void install(const fs::path& from, const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(from, dir / "model.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(DATA / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
}

class Index : public store::testing::TempHome {
 protected:
  void SetUp() override {
    store::init_db();
    pooled.emplace();
    conn = &pooled->get();
    unload_all();
  }
  void TearDown() override {
    pooled.reset();
    unload_all();
  }
  static void unload_all() {
    _on_compaction_step({});
    _clear_index();
#ifdef BRACKEN_HAVE_ONNXRUNTIME
    _unload_session();
    _unload_reranker();
#endif
  }

  std::int64_t add_page(const std::string& title, const std::string& body = "") {
    conn->run("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)",
              "https://p.example/" + std::to_string(++pages_made), title, body);
    conn->commit();
    return conn->last_insert_rowid();
  }
  // A stored chunk of a saved page (or, with remote, of a remote page), also added to the live
  // index unless only_stored.
  std::int64_t add_chunk(std::int64_t page, const std::string& text, const Vec& v, bool remote = false,
                         bool only_stored = false) {
    conn->run("INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 0, ?, ?)",
              remote ? std::nullopt : std::optional(page), remote ? std::optional(page) : std::nullopt, text,
              _vec_to_blob(v));
    const auto id = conn->last_insert_rowid();
    conn->commit();
    if (!only_stored) _add_to_index(std::span(&id, 1), matrix_of({v}), remote ? Pool::remote : Pool::own);
    return id;
  }
  std::int64_t add_remote_page() {
    conn->run("INSERT OR IGNORE INTO subscriptions (dest_hash) VALUES ('00')");
    conn->run("INSERT INTO remote_pages (subscription_id, url) VALUES (1, ?)",
              "https://r.example/" + std::to_string(++pages_made));
    conn->commit();
    return conn->last_insert_rowid();
  }
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  // The query's own vector under the tiny embedder.
  Vec query_vector(const std::string& query) {
    install(DATA / "tiny" / "tiny-embed.onnx", MODEL_DIR());
    _get_session();  // embed never loads the model itself
    const Matrix m = embed({query}, true).to_float32();
    return Vec(m.float32(0).begin(), m.float32(0).end());
  }
#endif

  std::optional<store::PooledDb> pooled;
  store::Connection* conn = nullptr;
  int pages_made = 0;
};

Ids pages_of(const std::vector<HybridHit>& hits) {
  Ids out;
  for (const auto& h : hits) out.push_back(h.page_id);
  return out;
}

// ---- the index --------------------------------------------------------------------------------

TEST_F(Index, CapacityOfBuildsAndGrowth) {
  const auto vectors = random_vectors(1027, 1);
  // A first addition makes an index of 1024.
  const std::int64_t first = 1;
  _add_to_index(std::span(&first, 1), matrix_of({vectors[0]}), Pool::own);
  EXPECT_EQ(_index_stats().capacity, 1024u);

  // Builds: capacity max(n, 1024), labels in chunk id order.
  const auto page = add_page("p");
  for (std::size_t i = 0; i < 1024; ++i) {
    conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'c', ?)", page, i,
              _vec_to_blob(vectors[i]));
  }
  conn->commit();
  build_index(conn);
  EXPECT_EQ(_index_stats().size, 1024u);
  EXPECT_EQ(_index_stats().capacity, 1024u);
  const auto rows = conn->query<std::int64_t, std::vector<std::byte>>("SELECT id, embedding FROM chunks ORDER BY id");
  Ids table_ids;
  for (const auto& [id, blob] : rows) table_ids.push_back(id);
  EXPECT_EQ(_indexed_ids(), table_ids);
  for (std::size_t i : {0u, 517u, 1023u}) {
    const auto hit = _nearest_chunks(_blob_to_vec(std::get<1>(rows[i])), 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].chunk_id, std::get<0>(rows[i]));
    EXPECT_NEAR(hit[0].score, 1.0, 1e-5);
  }

  // 1024 + 3: max(2 x 1027, 2 x 1024).
  const Ids more{2001, 2002, 2003};
  _add_to_index(more, matrix_of({vectors.begin() + 1024, vectors.end()}), Pool::own);
  EXPECT_EQ(_index_stats().size, 1027u);
  EXPECT_EQ(_index_stats().capacity, 2054u);
  EXPECT_EQ(_nearest_chunks(vectors[1025], 1).at(0).chunk_id, 2002);

  conn->run("DELETE FROM chunks WHERE id > 3");
  conn->commit();
  build_index();
  EXPECT_EQ(_index_stats().size, 3u);
  EXPECT_EQ(_index_stats().capacity, 1024u);

  // An empty table leaves no index.
  conn->run("DELETE FROM chunks");
  conn->commit();
  build_index();
  EXPECT_FALSE(_index_stats().exists);
  EXPECT_TRUE(_semantic_search_vector(axis(0)).empty());
}

TEST_F(Index, ABlobOfTheWrongWidthFailsTheBuildAndKeepsTheLiveIndex) {
  const auto page = add_page("p");
  const auto kept = add_chunk(page, "kept", axis(0));
  conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 1, 'bad', ?)", page,
            std::vector<std::byte>(100));
  conn->commit();
  const auto before = _index_stats();
  try {
    build_index();
    FAIL() << "no error";
  } catch (const BlobSizeError& e) {
    EXPECT_EQ(e.size(), 100u);
  }
  const auto after = _index_stats();
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.capacity, before.capacity);
  EXPECT_EQ(_indexed_ids(), Ids{kept});
}

// ---- the kept index -----------------------------------------------------------------------------

// Stores `vectors` as chunks of one new page (not added to the live index); their ids in order.
Ids store_chunks(store::Connection& db, std::int64_t page, const std::vector<Vec>& vectors) {
  Ids ids;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    db.run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'c', ?)", page, i,
           _vec_to_blob(vectors[i]));
    ids.push_back(db.last_insert_rowid());
  }
  db.commit();
  return ids;
}

// The chunk ids of the 10 nearest of each query.
std::vector<Ids> top10(const std::vector<Vec>& queries) {
  std::vector<Ids> out;
  for (const auto& q : queries) {
    Ids ids;
    for (const auto& hit : _nearest_chunks(q, 10)) ids.push_back(hit.chunk_id);
    out.push_back(std::move(ids));
  }
  return out;
}

// Share of the ids of `a` found in the same query's list of `b`.
double agreement(const std::vector<Ids>& a, const std::vector<Ids>& b) {
  std::size_t same = 0, total = 0;
  for (std::size_t q = 0; q < a.size(); ++q) {
    const std::set<std::int64_t> theirs(b[q].begin(), b[q].end());
    for (const auto id : a[q]) same += theirs.count(id);
    total += a[q].size();
  }
  return total ? static_cast<double>(same) / static_cast<double>(total) : 1.0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// The chunks of `vectors` stored for `page`, built into the index and written: their ids and the
// kept file's bytes.
std::pair<Ids, std::string> kept_file_of(std::int64_t page, const std::vector<Vec>& vectors) {
  auto db = store::get_db();
  Ids ids = store_chunks(*db, page, vectors);
  build_index();
  EXPECT_TRUE(save_index());
  return {std::move(ids), read_file(INDEX_FILE())};
}

// Puts a valid checksum at the end of a file whose body was changed on purpose.
void reseal(std::string& file) {
  const auto body = std::as_bytes(std::span(file.data(), file.size() - 8));
  const std::uint64_t sum = _index_checksum(body);
  std::memcpy(file.data() + file.size() - 8, &sum, 8);
}

TEST_F(Index, AKeptIndexLoadsAndFindsWhatAFreshBuildFinds) {
  const auto page = add_page("p");
  store_chunks(*conn, page, random_vectors(1000, 11));
  const auto queries = random_vectors(50, 12);

  build_index(conn, 1);
  const auto one_thread = top10(queries);
  build_index(conn, 4);
  const auto parallel = top10(queries);
  // Graphs built in another order find the same neighbours up to HNSW's approximation.
  EXPECT_GE(agreement(parallel, one_thread), 0.95);

  EXPECT_TRUE(_index_needs_saving());
  EXPECT_TRUE(save_index());
  EXPECT_FALSE(save_index());  // nothing changed since
  _clear_index();
  const auto start = load_index();
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_EQ(start.kept, KeptIndex::loaded);
  EXPECT_EQ(start.added, 0u);
  EXPECT_EQ(start.dropped, 0u);
  EXPECT_FALSE(_index_needs_saving());  // the file is what was loaded
  EXPECT_EQ(_index_stats().size, 1000u);
  // The very graph that was written: the same answers, in the same order.
  EXPECT_EQ(top10(queries), parallel);
}

TEST_F(Index, ChunksStoredAndDeletedWhileStoppedAreTakenIntoAccountAtLoad) {
  const auto kept_page = add_page("kept");
  const auto gone_page = add_page("gone");
  const auto kept = store_chunks(*conn, kept_page, random_vectors(300, 21));
  const auto gone = store_chunks(*conn, gone_page, random_vectors(40, 22));
  build_index();
  save_index();
  _clear_index();  // stopped: what follows reaches only the table

  conn->run("DELETE FROM pages WHERE id = ?", gone_page);  // its chunks go with it
  conn->commit();
  const auto later_vectors = random_vectors(25, 23);
  const auto later = store_chunks(*conn, add_page("later"), later_vectors);

  const auto start = load_index();
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_EQ(start.added, 25u);
  EXPECT_EQ(start.dropped, 40u);
  EXPECT_TRUE(_index_needs_saving());
  Ids expected = kept;
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(_indexed_ids(), expected);
  for (std::size_t i = 0; i < later.size(); ++i) {
    const auto hit = _nearest_chunks(later_vectors[i], 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].chunk_id, later[i]);
  }
  // The next write and load hold the same.
  save_index();
  _clear_index();
  EXPECT_EQ(load_index().added, 0u);
  EXPECT_EQ(_indexed_ids(), expected);
}

// A start compares the kept file's ids with the table's through sums over them, and lists every
// id only when those differ. Both ways must find what changed: chunks stored after the file was
// written, and a chunk below the file's highest id that never reached it (its vector was still
// on its way into the index when the file was written).
TEST_F(Index, ALoadFindsChunksMissingBelowTheKeptFilesHighestIdAsWellAsNewerOnes) {
  const auto page = add_page("p");
  const auto vectors = random_vectors(30, 25);
  const auto first = store_chunks(*conn, page, {vectors.begin(), vectors.begin() + 10});
  build_index();
  Ids late;  // stored, not yet in the index when the file is written
  for (std::size_t i = 10; i < 13; ++i) late.push_back(add_chunk(page, "late", vectors[i], false, true));
  Ids indexed;
  for (std::size_t i = 13; i < 20; ++i) indexed.push_back(add_chunk(page, "indexed", vectors[i]));
  ASSERT_TRUE(save_index());
  _clear_index();

  auto start = load_index();
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_EQ(start.added, late.size());
  EXPECT_EQ(start.dropped, 0u);
  Ids all = first;
  all.insert(all.end(), indexed.begin(), indexed.end());
  all.insert(all.end(), late.begin(), late.end());
  EXPECT_EQ(_indexed_ids(), all);
  for (std::size_t i = 0; i < late.size(); ++i) EXPECT_EQ(_nearest_chunks(vectors[10 + i], 1).at(0).chunk_id, late[i]);

  // Saved again: the file and the table agree, and only chunks stored later are added.
  ASSERT_TRUE(save_index());
  const auto newer = store_chunks(*conn, page, {vectors.begin() + 20, vectors.end()});
  _clear_index();
  start = load_index();
  EXPECT_EQ(start.added, newer.size());
  EXPECT_EQ(start.dropped, 0u);
  all.insert(all.end(), newer.begin(), newer.end());
  EXPECT_EQ(_indexed_ids(), all);
}

TEST_F(Index, AKeptIndexThatDoesNotMatchIsRebuilt) {
  const auto page = add_page("p");
  const auto ids = store_chunks(*conn, page, random_vectors(200, 31));
  build_index();
  save_index();
  const std::string good = read_file(INDEX_FILE());
  // Header: magic (8), format (4), dims (4), M (8), ef_construction (8), model length (4),
  // model, mark length (4), mark.
  constexpr std::size_t FORMAT_AT = 8, DIMS_AT = 12, MODEL_AT = 36;
  // Then the labels, live vectors and highest id (8 each), the ids (8 per label), the graph's
  // header (24), zeros up to a multiple of 64, and its first element, whose links follow their
  // 4-byte count.
  const std::size_t HEADER_END = MODEL_AT + MODEL_ID.size() + 4 + 32 + 24 + 8 * ids.size() + 24;
  const std::size_t LEVEL0_AT = (HEADER_END + 63) / 64 * 64;
  const std::size_t LINKS_AT = LEVEL0_AT + 4;
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    KeptIndex why;
  };
  const std::vector<Case> cases = {
      {"another format", [](std::string& f) { f[FORMAT_AT] = 9, reseal(f); }, KeptIndex::other_format},
      {"the format of one graph for every chunk", [](std::string& f) { f[FORMAT_AT] = 1, reseal(f); },
       KeptIndex::other_format},
      {"padding that is not there", [&](std::string& f) { f.erase(HEADER_END, LEVEL0_AT - HEADER_END), reseal(f); },
       KeptIndex::damaged},
      {"other dimensions", [](std::string& f) { f[DIMS_AT] = 1, reseal(f); }, KeptIndex::other_dims},
      {"another model", [](std::string& f) { f[MODEL_AT] = 'Q', reseal(f); }, KeptIndex::other_model},
      {"a flipped byte", [](std::string& f) { f[f.size() / 2] ^= 0x10; }, KeptIndex::damaged},
      {"truncated", [](std::string& f) { f.resize(f.size() / 2); }, KeptIndex::damaged},
      {"a few bytes", [](std::string& f) { f.resize(12); }, KeptIndex::damaged},
      {"empty", [](std::string& f) { f.clear(); }, KeptIndex::damaged},
      {"links out of the graph, resealed", [&](std::string& f) { std::memset(f.data() + LINKS_AT, 0x7f, 8), reseal(f); },
       KeptIndex::damaged},
      {"an upper link to an element below its level, resealed", [&](std::string& f) {
         // After the level-0 block: each element's upper links, their byte count first.
         constexpr std::size_t PER_ELEMENT = 4 + 2 * HNSW_M * 4 + DIMS * 4 + 8, PER_LEVEL = 4 + HNSW_M * 4;
         std::size_t at = LEVEL0_AT + ids.size() * PER_ELEMENT;
         std::vector<std::size_t> upper_lists, level0_only;
         for (std::size_t i = 0; i < ids.size(); ++i) {
           std::uint32_t size = 0;
           std::memcpy(&size, f.data() + at, 4);
           std::uint32_t links = 0;  // on level 1 (the count is the low half of its first word)
           if (size) std::memcpy(&links, f.data() + at + 4, 4);
           if (!size) level0_only.push_back(i);
           else if ((links & 0xffff) > 0) upper_lists.push_back(at + 4);
           at += 4 + size;
         }
         ASSERT_FALSE(upper_lists.empty());
         ASSERT_FALSE(level0_only.empty());
         ASSERT_EQ(PER_LEVEL, 68u);
         const auto target = static_cast<std::uint32_t>(level0_only[0]);
         std::memcpy(f.data() + upper_lists[0] + 4, &target, 4);  // its first link on level 1
         reseal(f);
       },
       KeptIndex::damaged},
      {"no file", [](std::string&) { fs::remove(INDEX_FILE()); }, KeptIndex::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = good;
    c.change(file);
    if (c.why != KeptIndex::missing) write_file(INDEX_FILE(), file);
    else c.change(file);
    _clear_index();
    const auto start = load_index();
    EXPECT_EQ(start.state, IndexStart::State::rebuilt);
    EXPECT_EQ(start.kept, c.why);
    EXPECT_EQ(_indexed_ids(), ids);
  }

  // The format before the level-0 block was aligned still loads (copied, not mapped), and the
  // next save writes it in the current format.
  {
    std::string older = good;
    older.erase(HEADER_END, LEVEL0_AT - HEADER_END);
    older[FORMAT_AT] = 2;
    reseal(older);
    write_file(INDEX_FILE(), older);
    _clear_index();
    const auto start = load_index();
    EXPECT_EQ(start.state, IndexStart::State::loaded);
    EXPECT_EQ(_indexed_ids(), ids);
    EXPECT_TRUE(_index_needs_saving());
    ASSERT_TRUE(save_index());
    EXPECT_EQ(read_file(INDEX_FILE()), good);
  }

  // Another database: a copied or replaced index.db brings another mark.
  write_file(INDEX_FILE(), good);
  conn->run("UPDATE settings SET value = ? WHERE key = ?", std::string(32, 'a'), INDEX_MARK_SETTING);
  conn->commit();
  _clear_index();
  EXPECT_EQ(load_index().kept, KeptIndex::other_database);
  EXPECT_EQ(_indexed_ids(), ids);
}

// A loaded graph works on the kept file's pages in place (mapped, copied on write): deletions and
// additions change the live index and never the file, and growing past the room it was given
// moves the graph into memory of its own without losing a vector.
TEST_F(Index, ALoadedIndexChangesAndGrowsWithoutTouchingItsFile) {
  const auto page = add_page("p");
  const auto vectors = random_vectors(100, 27);
  const auto [ids, file] = kept_file_of(page, vectors);
  _clear_index();
  ASSERT_EQ(load_index().state, IndexStart::State::loaded);

  conn->run("DELETE FROM chunks WHERE id IN (?, ?)", ids[0], ids[1]);
  conn->commit();
  // More than the room after the loaded elements: the graph is resized.
  const auto more_vectors = random_vectors(INITIAL_CAPACITY + 200, 28);
  const auto more = store_chunks(*conn, page, more_vectors);
  _add_to_index(more, matrix_of(more_vectors), Pool::own);
  EXPECT_EQ(read_file(INDEX_FILE()), file);

  Ids expected(ids.begin() + 2, ids.end());
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(_indexed_ids(), expected);
  for (std::size_t i = 2; i < vectors.size(); i += 7) EXPECT_EQ(_nearest_chunks(vectors[i], 1).at(0).chunk_id, ids[i]);
  for (std::size_t i = 0; i < more.size(); i += 97) EXPECT_EQ(_nearest_chunks(more_vectors[i], 1).at(0).chunk_id, more[i]);
  EXPECT_NE(_nearest_chunks(vectors[0], 1).at(0).chunk_id, ids[0]);

  // What is written now loads again whole.
  ASSERT_TRUE(save_index());
  _clear_index();
  EXPECT_EQ(load_index().state, IndexStart::State::loaded);
  EXPECT_EQ(_indexed_ids(), expected);
}

// A large kept file is put to use at once, without the chunks stored after it was written: they
// join when the load is finished, each once, however else they reached the index meanwhile.
TEST_F(Index, ALargeKeptFileIsUsedAtOnceAndTheChunksStoredSinceJoinAfter) {
  const auto page = add_page("p");
  const auto vectors = random_vectors(60, 30);
  const auto [ids, file] = kept_file_of(page, {vectors.begin(), vectors.begin() + 40});
  _clear_index();  // stopped: what follows reaches only the table
  const auto later = store_chunks(*conn, page, {vectors.begin() + 40, vectors.end()});
  conn->run("DELETE FROM chunks WHERE id IN (?, ?)", ids[0], ids[1]);
  conn->commit();

  const auto start = load_index(0, 0);  // every file counts as large
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_FALSE(start.finished);
  EXPECT_EQ(start.dropped, 2u);
  EXPECT_EQ(start.added, 0u);
  EXPECT_EQ(start.to_add, later.size());
  Ids expected(ids.begin() + 2, ids.end());
  EXPECT_EQ(_indexed_ids(), expected);
  EXPECT_EQ(_nearest_chunks(vectors[5], 1).at(0).chunk_id, ids[5]);  // in use already

  // Meanwhile one of them is added by its writer and another deleted.
  _add_to_index(std::span(&later[0], 1), matrix_of({vectors[40]}), Pool::own);
  conn->run("DELETE FROM chunks WHERE id = ?", later[1]);
  conn->commit();
  EXPECT_TRUE(finish_loaded_index());
  expected.push_back(later[0]);
  expected.insert(expected.end(), later.begin() + 2, later.end());
  EXPECT_EQ(_indexed_ids(), expected);
  for (std::size_t i = 2; i < later.size(); ++i) EXPECT_EQ(_nearest_chunks(vectors[40 + i], 1).at(0).chunk_id, later[i]);
  EXPECT_TRUE(_index_needs_saving());
}

// A large kept file is used before its checksum is verified; a damaged one is then rebuilt from
// the table, and an intact one stays as loaded.
TEST_F(Index, AKeptFileUsedBeforeItsChecksumIsRebuiltWhenTheChecksumFails) {
  const auto page = add_page("p");
  const auto vectors = random_vectors(300, 29);
  const auto [ids, good] = kept_file_of(page, vectors);

  _clear_index();
  auto start = load_index(0, 0);  // every file counts as large
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_FALSE(start.finished);
  EXPECT_TRUE(finish_loaded_index());
  EXPECT_TRUE(finish_loaded_index());  // nothing waits any more
  EXPECT_FALSE(_index_needs_saving());

  // One float of a vector changed: the structure is sound, so the file is loaded and used.
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x01;
  write_file(INDEX_FILE(), damaged);
  _clear_index();
  start = load_index(0, 0);
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_FALSE(start.finished);
  EXPECT_FALSE(finish_loaded_index());
  EXPECT_EQ(_indexed_ids(), ids);
  EXPECT_TRUE(_index_needs_saving());  // the rebuilt index replaces the damaged file
  for (std::size_t i = 0; i < vectors.size(); i += 11) EXPECT_EQ(_nearest_chunks(vectors[i], 1).at(0).chunk_id, ids[i]);

  // Verified before use (the default), the same file is turned down at once.
  write_file(INDEX_FILE(), damaged);
  _clear_index();
  start = load_index();
  EXPECT_EQ(start.kept, KeptIndex::damaged);
  EXPECT_TRUE(start.finished);
}

TEST_F(Index, ADeletedPageLeavesTheIndexAtOnceAndNeverComesBack) {
  const auto page = add_page("deleted");
  const auto other = add_page("other");
  const auto vectors = random_vectors(6, 41);
  Ids deleted;
  for (std::size_t i = 0; i < 3; ++i) deleted.push_back(add_chunk(page, "d", vectors[i]));
  const auto kept = add_chunk(other, "k", vectors[3]);

  // A deletion that is rolled back changes nothing.
  conn->run("DELETE FROM pages WHERE id = ?", page);
  conn->rollback();
  EXPECT_EQ(_index_stats().size, 4u);

  // Stored again: the old chunk's vector goes with its row.
  conn->run("DELETE FROM chunks WHERE id = ?", deleted[0]);
  const auto replaced = store_chunks(*conn, page, {vectors[4]});
  _add_to_index(replaced, matrix_of({vectors[4]}), Pool::own);
  EXPECT_EQ(_index_stats().size, 4u);
  EXPECT_NE(_nearest_chunks(vectors[0], 1).at(0).chunk_id, deleted[0]);

  // Deleted: its chunks go by cascade, and their vectors with them, at the commit.
  conn->run("DELETE FROM pages WHERE id = ?", page);
  EXPECT_EQ(_index_stats().size, 4u);  // not before
  conn->commit();
  EXPECT_EQ(_index_stats().size, 1u);
  EXPECT_EQ(_index_stats().deleted, 4u);
  for (std::size_t i = 0; i < 5; ++i) {
    for (const auto& hit : _nearest_chunks(vectors[i], 10)) EXPECT_EQ(hit.chunk_id, kept);
  }
  // Nor after a write and a load.
  save_index();
  _clear_index();
  load_index();
  EXPECT_EQ(_indexed_ids(), Ids{kept});
  EXPECT_EQ(_nearest_chunks(vectors[1], 10).size(), 1u);
}

TEST_F(Index, TheSaverWritesAfterChangesAndAtItsStop) {
  const auto page = add_page("p");
  const auto vectors = random_vectors(2, 51);
  {
    IndexSaver saver(std::chrono::milliseconds(10));
    add_chunk(page, "a", vectors[0]);
    for (int i = 0; i < 500 && _index_needs_saving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(_index_needs_saving());
    EXPECT_TRUE(fs::exists(INDEX_FILE()));
  }
  {
    IndexSaver saver(std::chrono::hours(1));  // the first change is written at once, then none
    add_chunk(page, "b", vectors[1]);
    saver.stop();  // writes what is left
    EXPECT_FALSE(_index_needs_saving());
  }
  _clear_index();
  EXPECT_EQ(load_index().state, IndexStart::State::loaded);
  EXPECT_EQ(_index_stats().size, 2u);
}

// ---- compaction ---------------------------------------------------------------------------------

// Stores `vectors` as chunks of `page` (of a remote page for the remote pool) and adds them to
// that pool of the live index; their ids in order.
Ids index_chunks(store::Connection& db, std::int64_t page, const std::vector<Vec>& vectors, Pool pool) {
  const bool own = pool == Pool::own;
  Ids ids;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    db.run("INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, 'c', ?)",
           own ? std::optional(page) : std::nullopt, own ? std::nullopt : std::optional(page), i,
           _vec_to_blob(vectors[i]));
    ids.push_back(db.last_insert_rowid());
  }
  db.commit();
  _add_to_index(ids, matrix_of(vectors), pool);
  return ids;
}

// Deletes chunk rows in one commit (their vectors leave the index through the store's listener).
void delete_chunks(store::Connection& db, const Ids& ids) {
  for (const auto id : ids) db.run("DELETE FROM chunks WHERE id = ?", id);
  db.commit();
}

// The chunk ids of the 10 nearest of each query in one pool.
std::vector<Ids> top10_in(Pool pool, const std::vector<Vec>& queries) {
  std::vector<Ids> out;
  for (const auto& q : queries) {
    Ids ids;
    for (const auto& hit : _nearest_chunks(q, 10, pool)) ids.push_back(hit.chunk_id);
    out.push_back(std::move(ids));
  }
  return out;
}

class Compaction : public Index {
 protected:
  // A pool whose graph is due: `live` + COMPACTION_FLOOR + 76 vectors added, all but the `live`
  // (every fourth from the start) deleted again. Returns the live ids.
  Ids make_due(Pool pool, std::size_t live, unsigned seed) {
    const std::int64_t page = pool == Pool::own ? add_page("p" + std::to_string(seed)) : add_remote_page();
    const std::size_t total = live + COMPACTION_FLOOR + 76;
    vectors_ = random_vectors(total, seed);
    const Ids ids = index_chunks(*conn, page, vectors_, pool);
    Ids kept, gone;
    for (std::size_t i = 0; i < total; ++i) (i % 4 == 0 && kept.size() < live ? kept : gone).push_back(ids[i]);
    delete_chunks(*conn, gone);
    return kept;
  }
  std::vector<Vec> vectors_;  // of the last make_due, in id order
};

bool same_stats(const IndexStats& a, const IndexStats& b) {
  return a.exists == b.exists && a.size == b.size && a.capacity == b.capacity && a.deleted == b.deleted;
}

TEST_F(Compaction, AMostlyDeletedPoolIsRebuiltAndTheOtherIsLeftAsItIs) {
  // Friends' pool: more deleted than live, but fewer than the floor: not due.
  const auto remote_page = add_remote_page();
  const auto remote_ids = index_chunks(*conn, remote_page, random_vectors(100, 61), Pool::remote);
  delete_chunks(*conn, Ids(remote_ids.begin(), remote_ids.begin() + 60));
  EXPECT_FALSE(_compaction_due());
  EXPECT_FALSE(compact_index());

  const Ids kept = make_due(Pool::own, 300, 62);
  const auto own_before = _index_stats(Pool::own);
  ASSERT_EQ(own_before.size, 300u);
  ASSERT_GT(own_before.deleted, own_before.size);
  ASSERT_GT(own_before.capacity, INITIAL_CAPACITY);
  EXPECT_TRUE(_compaction_due());
  const auto remote_before = _index_stats(Pool::remote);
  const auto queries = random_vectors(30, 63);
  const auto own_found = top10_in(Pool::own, queries);
  const auto remote_found = top10_in(Pool::remote, queries);
  save_index();

  EXPECT_TRUE(compact_index());
  const auto own_after = _index_stats(Pool::own);
  EXPECT_EQ(own_after.size, 300u);
  EXPECT_EQ(own_after.deleted, 0u);
  EXPECT_EQ(own_after.capacity, INITIAL_CAPACITY);
  EXPECT_EQ(_indexed_ids(Pool::own), kept);
  EXPECT_GE(agreement(top10_in(Pool::own, queries), own_found), 0.95);
  for (std::size_t i = 0; i < kept.size(); i += 7) {
    const auto hit = _nearest_chunks(vectors_[i * 4], 1, Pool::own);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].chunk_id, kept[i]);
  }
  // The friends' graph is the very one it was: its deleted slots too.
  EXPECT_TRUE(same_stats(_index_stats(Pool::remote), remote_before));
  EXPECT_EQ(top10_in(Pool::remote, queries), remote_found);

  EXPECT_FALSE(_compaction_due());
  EXPECT_FALSE(compact_index());
  // The compacted graph is what the next write keeps.
  EXPECT_TRUE(_index_needs_saving());
  save_index();
  _clear_index();
  EXPECT_EQ(load_index().kept, KeptIndex::loaded);
  EXPECT_EQ(_index_stats(Pool::own).deleted, 0u);
  EXPECT_EQ(_indexed_ids(Pool::own), kept);
}

TEST_F(Compaction, ChangesWhileItRunsAreKeptInBothPools) {
  const auto own_page = add_page("own");
  const auto own_vectors = random_vectors(60, 71);
  Ids own = index_chunks(*conn, own_page, own_vectors, Pool::own);
  Ids remote = make_due(Pool::remote, 200, 72);
  const auto remote_page = add_remote_page();
  const auto later = random_vectors(12, 73);

  // Both pools change after the friends' rows are read, and again after their graph is built.
  Ids added_remote, added_own, removed;
  _on_compaction_step([&](Pool pool, CompactionStep step, const std::atomic<bool>*) {
    EXPECT_EQ(pool, Pool::remote);
    auto db = store::get_db();
    const std::size_t at = step == CompactionStep::rows_read ? 0 : 6;
    for (const auto id : index_chunks(*db, remote_page, {later[at], later[at + 1], later[at + 2]}, Pool::remote)) {
      added_remote.push_back(id);
    }
    for (const auto id : index_chunks(*db, own_page, {later[at + 3], later[at + 4], later[at + 5]}, Pool::own)) {
      added_own.push_back(id);
    }
    // One live chunk of each pool read before, and one added just now.
    const Ids gone{remote[at], own[at], added_remote.back()};
    delete_chunks(*db, gone);
    removed.insert(removed.end(), gone.begin(), gone.end());
  });
  EXPECT_TRUE(compact_index());
  _on_compaction_step({});

  const auto expect_ids = [&](Pool pool, Ids ids) {
    ids.erase(std::remove_if(ids.begin(), ids.end(),
                             [&](std::int64_t id) { return std::count(removed.begin(), removed.end(), id) > 0; }),
              ids.end());
    std::sort(ids.begin(), ids.end());
    auto indexed = _indexed_ids(pool);
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, ids);
  };
  Ids remote_all = remote, own_all = own;
  remote_all.insert(remote_all.end(), added_remote.begin(), added_remote.end());
  own_all.insert(own_all.end(), added_own.begin(), added_own.end());
  expect_ids(Pool::remote, remote_all);
  expect_ids(Pool::own, own_all);
  // The rebuilt graph holds only the slots of what changed while it ran; the live own graph
  // took each change once.
  EXPECT_EQ(_index_stats(Pool::remote).deleted, 4u);
  EXPECT_EQ(_index_stats(Pool::own).deleted, 2u);
  EXPECT_EQ(_index_stats(Pool::own).size, 64u);
  for (std::size_t i = 0; i < later.size(); ++i) {
    const bool is_remote = i % 6 < 3;
    const auto pool = is_remote ? Pool::remote : Pool::own;
    const auto id = (is_remote ? added_remote : added_own).at(i / 6 * 3 + i % 3);
    const auto hit = _nearest_chunks(later[i], 1, pool);
    ASSERT_EQ(hit.size(), 1u);
    if (std::count(removed.begin(), removed.end(), id)) {
      EXPECT_NE(hit[0].chunk_id, id);
    } else {
      EXPECT_EQ(hit[0].chunk_id, id);
    }
  }
  EXPECT_NE(_nearest_chunks(own_vectors[0], 1, Pool::own).at(0).chunk_id, own[0]);

  // A full build started while a compaction runs wins over it.
  make_due(Pool::own, 10, 74);
  _on_compaction_step([&](Pool, CompactionStep step, const std::atomic<bool>*) {
    if (step == CompactionStep::rows_read) build_index();
  });
  EXPECT_FALSE(compact_index());
  EXPECT_EQ(_index_stats().deleted, 0u);
  EXPECT_EQ(static_cast<std::int64_t>(_index_stats().size),
            conn->query_one<std::int64_t>("SELECT count(*) FROM chunks").value_or(0));
}

TEST_F(Compaction, TheSaverCompactsBeforeItWritesAndItsStopCancelsACompaction) {
  const Ids kept = make_due(Pool::own, 300, 81);
  const auto before = _index_stats(Pool::own);
  const auto page = add_page("more");
  // Waits (at most about 10 s) until `done`.
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  // Stopped once the rows are read: the build gives up at its first point and nothing is
  // published.
  std::atomic<bool> reading_done{false}, built{false};
  _on_compaction_step([&](Pool, CompactionStep step, const std::atomic<bool>* cancel) {
    if (step == CompactionStep::built) {
      built = true;
      return;
    }
    reading_done = true;
    while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  {
    IndexSaver saver(std::chrono::milliseconds(10));
    ASSERT_TRUE(wait_for([&] { return reading_done.load(); }));
    saver.stop();
  }
  EXPECT_FALSE(built);
  EXPECT_TRUE(same_stats(_index_stats(Pool::own), before));
  EXPECT_EQ(_indexed_ids(Pool::own), kept);
  EXPECT_FALSE(_index_needs_saving());  // the stop wrote the live index
  _on_compaction_step({});

  // A compaction that fails is told; the write goes on, and the live index stays.
  conn->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'bad', ?)", page,
            std::vector<std::byte>(100));
  conn->commit();
  const auto bad = conn->last_insert_rowid();
  ::testing::internal::CaptureStdout();
  {
    IndexSaver saver(std::chrono::milliseconds(10));
    index_chunks(*conn, page, random_vectors(1, 82), Pool::own);
    EXPECT_TRUE(wait_for([] { return !_index_needs_saving(); }));
  }
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Semantic index not compacted: "), std::string::npos) << said;
  EXPECT_EQ(said.find("Semantic index not saved"), std::string::npos) << said;
  EXPECT_EQ(_index_stats(Pool::own).deleted, before.deleted);
  EXPECT_TRUE(_compaction_due());

  // Without the bad row, the next write holds the compacted graph.
  delete_chunks(*conn, {bad});
  {
    IndexSaver saver(std::chrono::milliseconds(10));
    index_chunks(*conn, page, random_vectors(1, 83), Pool::own);
    EXPECT_TRUE(wait_for([] { return !_index_needs_saving() && !_compaction_due(); }));
  }
  EXPECT_EQ(_index_stats(Pool::own).deleted, 0u);
  EXPECT_EQ(_index_stats(Pool::own).size, 302u);
  _clear_index();
  EXPECT_EQ(load_index().kept, KeptIndex::loaded);
  EXPECT_EQ(_index_stats(Pool::own).deleted, 0u);
}

// ---- semantic search ----------------------------------------------------------------------------

TEST_F(Index, BestChunkPerPageAndTheFirstOfEqualScores) {
  const auto page = add_page("p");
  const auto other = add_page("o");
  const auto a = add_chunk(page, "first 0.83", at_score(0.83, 1));
  const auto b = add_chunk(page, "second 0.83", at_score(0.83, 2));
  add_chunk(page, "0.71", at_score(0.71, 3));
  add_chunk(other, "0.9", at_score(0.9, 4));

  // Which of the two equal chunks the index gives first is its own affair; the page takes that one.
  std::string first_equal;
  for (const auto& hit : _nearest_chunks(axis(0), 4)) {
    if (hit.chunk_id == a || hit.chunk_id == b) {
      first_equal = hit.chunk_id == a ? "first 0.83" : "second 0.83";
      break;
    }
  }
  const auto hits = _semantic_search_vector(axis(0));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page_id, other);
  EXPECT_NEAR(hits[0].score, 0.9, 1e-6);
  EXPECT_EQ(hits[1].page_id, page);
  EXPECT_NEAR(hits[1].score, 0.83, 1e-6);
  EXPECT_EQ(hits[1].chunk_text, first_equal);

  EXPECT_EQ(_semantic_search_vector(axis(0), 1).size(), 1u);
}

TEST_F(Index, StaleRemoteAndDeletedChunksAreNeverRanked) {
  // A page stored again: its old vector (the query itself) leaves the index with its row.
  const auto stored_again = add_page("again");
  add_chunk(stored_again, "old", axis(0));
  conn->run("DELETE FROM chunks WHERE page_id = ?", stored_again);
  conn->commit();
  add_chunk(stored_again, "new", at_score(0.5, 1));
  // A page whose only near chunks are remote or deleted.
  const auto remote = add_remote_page();
  add_chunk(remote, "remote", at_score(0.99, 2), true);
  const auto deleted = add_page("deleted");
  add_chunk(deleted, "gone", at_score(0.98, 3));
  conn->run("DELETE FROM chunks WHERE page_id = ?", deleted);
  conn->run("DELETE FROM pages WHERE id = ?", deleted);
  conn->commit();
  const auto plain = add_page("plain");
  add_chunk(plain, "plain", at_score(0.7, 4));

  const auto hits = _semantic_search_vector(axis(0));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page_id, plain);
  EXPECT_EQ(hits[1].page_id, stored_again);
  EXPECT_NEAR(hits[1].score, 0.5, 1e-6);
  EXPECT_EQ(hits[1].chunk_text, "new");
  // The vectors of the deleted rows left the index with them.
  EXPECT_EQ(_index_stats().size, 3u);
  EXPECT_EQ(_index_stats().deleted, 2u);

  // The next build holds only the live ones.
  build_index();
  EXPECT_EQ(_index_stats().size, 3u);
  EXPECT_EQ(_index_stats().deleted, 0u);
}

// Semantic ranks of `hits`: page id and score, to compare whole results.
std::vector<std::pair<std::int64_t, double>> ranked(const std::vector<SemanticHit>& hits) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& h : hits) out.emplace_back(h.page_id, h.score);
  return out;
}

TEST_F(Index, FriendsPagesNearerTheQueryNeverDisplaceYourOwn) {
  // Five own pages, far from the query; then more friends' pages than the candidates asked for
  // (3 x 100), every one nearer than any own page.
  Ids own;
  for (std::size_t i = 0; i < 5; ++i) {
    own.push_back(add_page("own " + std::to_string(i)));
    add_chunk(own.back(), "own", at_score(0.3 + 0.05 * static_cast<double>(i), 1 + i));
  }
  const auto alone = ranked(_semantic_search_vector(axis(0)));
  ASSERT_EQ(alone.size(), 5u);
  EXPECT_TRUE(_remote_semantic_search_vector(axis(0)).empty());
  std::vector<std::pair<std::int64_t, double>> friends;  // remote page and its score
  for (std::size_t i = 0; i < 400; ++i) {
    const auto remote = add_remote_page();
    const double score = 0.6 + 0.3 * static_cast<double>(i) / 400.0;
    add_chunk(remote, "friend " + std::to_string(i), at_score(score, 10 + i % 300), true);
    friends.emplace_back(remote, score);
  }
  std::sort(friends.begin(), friends.end(), [](auto& a, auto& b) { return a.second > b.second; });

  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto own_now = ranked(_semantic_search_vector(axis(0)));
    ASSERT_EQ(own_now.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(own_now[i].first, alone[i].first);
      EXPECT_NEAR(own_now[i].second, alone[i].second, 1e-6);
    }
    // The friends' pool ranks its own pages, nearest first, with their chunk text.
    const auto theirs = _remote_semantic_search_vector(axis(0), 20);
    ASSERT_EQ(theirs.size(), 20u);
    std::size_t same = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      same += std::any_of(friends.begin(), friends.begin() + 20, [&](auto& f) { return f.first == theirs[i].remote_page_id; });
      if (i > 0) {
        EXPECT_GE(theirs[i - 1].score, theirs[i].score);
      }
      EXPECT_EQ(theirs[i].chunk_text.rfind("friend ", 0), 0u);
    }
    EXPECT_GE(same, 19u);  // HNSW's approximation aside
    EXPECT_EQ(_index_stats(Pool::own).size, 5u);
    EXPECT_EQ(_index_stats(Pool::remote).size, 400u);
  };
  check("added one by one");
  build_index();
  check("built from the table");
  save_index();
  _clear_index();
  EXPECT_EQ(load_index().state, IndexStart::State::loaded);
  check("loaded from the kept file");

  // A friend's page stored while stopped joins the friends' pool at the load, not the own one.
  _clear_index();
  const auto late = add_remote_page();
  const auto late_chunk = add_chunk(late, "friend late", axis(0), true, true);
  const auto start = load_index();
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_EQ(start.added, 1u);
  EXPECT_EQ(_nearest_chunks(axis(0), 1, Pool::remote).at(0).chunk_id, late_chunk);
  EXPECT_EQ(_remote_semantic_search_vector(axis(0), 1).at(0).remote_page_id, late);
  EXPECT_EQ(ranked(_semantic_search_vector(axis(0))).front().first, alone.front().first);

  // Unsubscribed: the friends' pages go, and their vectors with them, at the commit.
  conn->run("DELETE FROM remote_pages");
  conn->commit();
  EXPECT_EQ(_index_stats(Pool::remote).size, 0u);
  EXPECT_TRUE(_remote_semantic_search_vector(axis(0)).empty());
  EXPECT_EQ(_indexed_ids(), _indexed_ids(Pool::own));
  EXPECT_EQ(_indexed_ids(Pool::own).size(), 5u);
}

TEST_F(Index, NoIndexNeedsNoModel) {
  // No model files in this HOME: embedding the query would fail.
  EXPECT_TRUE(semantic_search("tides").empty());
  EXPECT_TRUE(remote_semantic_search("tides").empty());
  EXPECT_TRUE(hybrid_search("tides", {}, 10).empty());
  const Ids bm25{3, 1, 2};
  EXPECT_EQ(pages_of(hybrid_search("tides", bm25, 10)), bm25);
}

// ---- hybrid ranking -----------------------------------------------------------------------------

#ifdef BRACKEN_HAVE_ONNXRUNTIME
TEST_F(Index, ReciprocalRankFusion) {
  const std::string query = "tides at dawn";
  const Vec q = query_vector(query);
  const auto A = add_page("A"), B = add_page("B"), C = add_page("C");
  struct Case {
    std::string name;
    Ids bm25;
    std::vector<std::pair<std::int64_t, double>> semantic;  // pages with one chunk each, at that score
    Ids want;
  };
  const std::vector<Case> cases = {
      {"both lists", {A, B}, {{B, 0.9}, {C, 0.5}}, {B, A, C}},
      {"equal scores: BM25 met first", {A}, {{C, 0.9}}, {A, C}},
      {"no BM25 hits: the semantic order", {}, {{C, 0.9}, {B, 0.8}}, {C, B}},
      {"neither", {}, {}, {}},
  };
  for (const auto& c : cases) {
    conn->run("DELETE FROM chunks");
    conn->commit();
    _clear_index();
    std::size_t axis_index = 1;
    for (const auto& [page, score] : c.semantic) add_chunk(page, "chunk of " + std::to_string(page), near(q, score, axis_index++));
    const auto hits = hybrid_search(query, c.bm25, 10);
    EXPECT_EQ(pages_of(hits), c.want) << c.name;
    for (const auto& h : hits) {
      const bool semantic = std::any_of(c.semantic.begin(), c.semantic.end(), [&](auto& s) { return s.first == h.page_id; });
      EXPECT_EQ(h.chunk_text, semantic ? "chunk of " + std::to_string(h.page_id) : "") << c.name;
    }
  }
}

#endif

TEST_F(Index, LimitsWithAndWithoutTheReranker) {
  // 40 pages in BM25 order; pages 3 and 7 of the head are gone from `pages`; no index.
  Ids bm25;
  for (int i = 0; i < 40; ++i) bm25.push_back(add_page("page " + std::to_string(i)));
  for (int i = 40; i < 120; ++i) bm25.push_back(1000 + i);  // BM25 ids beyond: only counted
  conn->run("DELETE FROM pages WHERE id IN (?, ?)", bm25[2], bm25[6]);
  conn->commit();
  EXPECT_EQ(pages_of(hybrid_search("q", bm25, 100)), Ids(bm25.begin(), bm25.begin() + 100));

  // Reranking asked for but not possible: exactly the results without it, whatever the limit.
  const auto same_as_off = [&](const std::string& why) {
    for (const Ids& ids : {bm25, Ids{9001, 9002}}) {
      for (const std::size_t limit : {std::size_t{100}, std::size_t{5}}) {
        EXPECT_EQ(pages_of(hybrid_search("q", ids, limit, nullptr, true)), pages_of(hybrid_search("q", ids, limit)))
            << why << ", limit " << limit;
      }
    }
  };
  same_as_off("no cross-encoder in its folder");

#ifdef BRACKEN_HAVE_ONNXRUNTIME
  fs::create_directories(RERANKER_DIR());
  std::ofstream(RERANKER_DIR() / "model.onnx") << "not a model";
  fs::copy_file(DATA / "tokenizer.json", RERANKER_DIR() / "tokenizer.json");
  same_as_off("a cross-encoder that does not load");
  EXPECT_THROW(_get_reranker(), ModelError);
  EXPECT_THROW(_get_reranker(), ModelError);  // the same files: the same failure

  // A working one put in its place: the next search starts its load in the background and goes
  // on without it; once it is loaded, the head of existing pages is reranked and fused ranks up
  // to 30 follow, whatever the limit.
  install(DATA / "tiny" / "tiny-rerank.onnx", RERANKER_DIR());
  EXPECT_EQ(pages_of(hybrid_search("q", bm25, 100, nullptr, true)), pages_of(hybrid_search("q", bm25, 100)));
  ASSERT_NE(_get_reranker(), nullptr);  // waits for the background load
  Ids want;
  for (std::size_t i = 0; i < 30; ++i) {
    if (i != 2 && i != 6) want.push_back(bm25[i]);
  }
  for (const std::size_t limit : {std::size_t{100}, std::size_t{5}}) {
    Ids got = pages_of(hybrid_search("q", bm25, limit, nullptr, true));
    ASSERT_LE(got.size(), 30u);
    EXPECT_EQ(Ids(got.begin() + 18, got.end()), Ids(want.begin() + 18, want.end())) << limit;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << limit;
  }
#endif
}

TEST_F(Index, RerankerDocuments) {
  std::string smileys;
  for (int i = 0; i < 300; ++i) smileys += "\U0001F600";
  struct Case {
    std::string title, body;
    std::optional<std::string> best_chunk;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Tide tables", "Body that is not used.", "Tide tables: high water at dawn",
       "Tide tables. Tide tables: high water at dawn"},
      // 200 code points of the body: 150 a's, an e acute, 49 x's.
      {"Long", std::string(150, 'a') + "\u00e9" + std::string(2000, 'x'), std::nullopt,
       "Long. " + std::string(150, 'a') + "\u00e9" + std::string(49, 'x')},
      {"Wide", smileys, std::nullopt, "Wide. " + smileys.substr(0, 800)},
      {"Short", "", "s", "Short. s"},
  };
  Ids head{4242};  // not in `pages`: dropped
  std::unordered_map<std::int64_t, std::string> best;
  for (const auto& c : cases) {
    head.push_back(add_page(c.title, c.body));
    if (c.best_chunk) best[head.back()] = *c.best_chunk;
  }
  const auto docs = _rerank_documents(head, best, *conn);
  ASSERT_EQ(docs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(docs[i].page_id, head[i + 1]);
    EXPECT_EQ(docs[i].text, cases[i].want) << cases[i].title;
  }
}

// ---- the cross-encoder --------------------------------------------------------------------------

#ifdef BRACKEN_HAVE_ONNXRUNTIME

TEST_F(Index, RerankScoresAndOrder) {
  const std::vector<std::string> docs{"one", "two", "three"};
  // No files: the documents' own order, neutral scores, at most `limit`.
  const auto neutral = rerank("q", docs, 2);
  ASSERT_EQ(neutral.size(), 2u);
  EXPECT_EQ(neutral[0].index, 0u);
  EXPECT_EQ(neutral[1].index, 1u);
  EXPECT_EQ(neutral[1].score, 0.0);
  EXPECT_EQ(_get_reranker(), nullptr);

  // Files placed later are found without a restart; the scores are the model's.
  install(DATA / "tiny" / "tiny-rerank.onnx", RERANKER_DIR());
  const auto expected = [] {
    std::ifstream in(DATA / "tiny" / "expected.json");
    return nlohmann::json::parse(in);
  }();
  const double tolerance = expected["tolerance"];
  std::map<std::string, std::vector<std::pair<std::string, double>>> by_query;
  for (const auto& r : expected["rerank"]) {
    by_query[r["text"].get<std::string>()].emplace_back(r["text_pair"].get<std::string>(), r["logit"].get<double>());
  }
  for (const auto& [query, pairs] : by_query) {
    std::vector<std::string> documents;
    for (const auto& [doc, logit] : pairs) documents.push_back(doc);
    const auto hits = rerank(query, documents, 10);
    ASSERT_EQ(hits.size(), pairs.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_NEAR(hits[i].score, pairs.at(hits[i].index).second, tolerance) << query;
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
  }
  // Equal scores keep document order.
  const auto same = rerank("q", {"same", "same", "same"}, 3);
  ASSERT_EQ(same.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(same[i].index, i);
  EXPECT_EQ(_get_reranker(), _get_reranker());
}

// ---- concurrency --------------------------------------------------------------------------------

TEST_F(Index, BuildsAdditionsAndSearchesAtOnceLoseNoVector) {
  install(DATA / "tiny" / "tiny-embed.onnx", MODEL_DIR());
  Ids pages;
  for (int i = 0; i < 8; ++i) pages.push_back(add_page("page " + std::to_string(i)));
  // Enough rows that a build takes a while, so pages are stored while it runs.
  const auto remote = add_remote_page();
  for (const auto& v : random_vectors(200, 2)) {
    conn->run("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'r', ?)", remote,
              _vec_to_blob(v));
  }
  conn->commit();
  _get_session();
  embed({"warm up"});

  std::atomic<bool> failed{false};
  std::atomic<int> builders_left{2};
  const auto guard = [&](auto body) {
    return [&failed, body] {
      try {
        body();
      } catch (const std::exception& e) {
        failed = true;
        ADD_FAILURE() << e.what();
      }
    };
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back(guard([&, w] {
      auto db = store::get_db();
      for (int i = 0; i < 200 && builders_left > 0; ++i) {
        const auto page = pages[static_cast<std::size_t>((w * 4 + i) % 8)];
        store_embeddings(page, "writer " + std::to_string(w),
                         "Version " + std::to_string(i) + " of page " + std::to_string(page) + " by " + std::to_string(w) +
                             ".\n\nA second paragraph, number " + std::to_string(i) + ".",
                         *db);
      }
    }));
  }
  threads.emplace_back(guard([&] {
    for (int i = 0; i < 3; ++i) build_index();
    --builders_left;
  }));
  threads.emplace_back(guard([&] {
    auto db = store::get_db();
    for (int i = 0; i < 3; ++i) build_index(&*db);
    --builders_left;
  }));
  threads.emplace_back(guard([&] {
    for (int i = 0; builders_left > 0; ++i) {
      semantic_search("page version", 5);
      hybrid_search("page version", pages, 10, nullptr, i % 2 == 0);
    }
  }));
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  const auto rows =
      conn->query<std::int64_t, std::vector<std::byte>, bool>("SELECT id, embedding, page_id IS NULL FROM chunks");
  const auto indexed = _indexed_ids();
  const std::set<std::int64_t> in_index(indexed.begin(), indexed.end());
  for (const auto& [id, blob, remote] : rows) {
    EXPECT_TRUE(in_index.count(id)) << "chunk " << id << " lost";
    const auto hit = _nearest_chunks(_blob_to_vec(blob), 1, remote ? Pool::remote : Pool::own);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_NEAR(hit[0].score, 1.0, 1e-5) << "chunk " << id;
  }
  // A build now holds exactly the table.
  build_index();
  EXPECT_EQ(_index_stats().size, rows.size());
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

}  // namespace
}  // namespace bracken::semantic
