// The one translation unit that includes hnswlib (its header defines functions that are not
// inline, so a second includer would break the link).
#include "semantic/index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/store.hpp"
#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/session.hpp"
#endif
#include "util/thread_annotations.hpp"
#include "util/unicode.hpp"

namespace bracken::semantic {

std::filesystem::path RERANKER_DIR() { return store::DATA_DIR() / "models" / "cross-encoder"; }

namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;

// The inner-product space over DIMS floats, shared by every index and never destroyed (an index
// keeps a pointer to it). Its constructor sets hnswlib's global SIMD function pointers, so it is
// made once rather than once per index, where two builds at once would race on them.
hnswlib::SpaceInterface<float>& space() {
  static auto* s = new hnswlib::InnerProductSpace(DIMS);
  return *s;
}

// Cosine distance on the inner-product space: every vector is scaled to unit length on its way
// in, the query too (a zero vector stays zero).
void normalise_into(std::span<const float> in, float* out) {
  double sum = 0;
  for (float v : in) sum += static_cast<double>(v) * v;
  const double scale = 1.0 / (std::sqrt(sum) + 1e-30);
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i] * scale);
}

std::unique_ptr<Hnsw> new_index(std::size_t capacity) {
  auto index = std::make_unique<Hnsw>(&space(), capacity, HNSW_M, EF_CONSTRUCTION);
  index->setEf(EF_SEARCH);
  return index;
}

// Adds rows of DIMS unit floats under the labels that continue the index's count.
void add_rows(Hnsw& index, const float* rows, std::size_t count) {
  const std::size_t first = index.cur_element_count;
  for (std::size_t i = 0; i < count; ++i) index.addPoint(rows + i * DIMS, first + i);
}

// Vectors given to _add_to_index while a build was reading the table, for that build to replay.
struct Pending {
  std::uint64_t seq;  // order of the addition, counted over the process
  std::vector<std::int64_t> ids;
  std::vector<float> rows;  // ids.size() x DIMS, unit length
};

util::Mutex _hnsw_lock;
// The live index (null while none exists); the vector under label i belongs to chunk
// _hnsw_ids[i], so the two change together.
std::unique_ptr<Hnsw> _hnsw_index GUARDED_BY(_hnsw_lock);
std::vector<std::int64_t> _hnsw_ids GUARDED_BY(_hnsw_lock);
// Builds between their start and their replacement, the additions made since the oldest of
// them started, the sequence number of the next addition, and the generations of builds
// started and published (an older build never replaces the index of a newer one).
std::size_t _builds_running GUARDED_BY(_hnsw_lock) = 0;
std::vector<Pending> _pending GUARDED_BY(_hnsw_lock);
std::uint64_t _next_seq GUARDED_BY(_hnsw_lock) = 0;
std::uint64_t _builds_started GUARDED_BY(_hnsw_lock) = 0;
std::uint64_t _build_published GUARDED_BY(_hnsw_lock) = 0;

// The id list's length, written under _hnsw_lock: the first look of a search, taken without it.
std::atomic<std::size_t> _indexed_hint{0};

// Appends unit rows with their ids to the live index (creating and growing it as needed).
void add_locked(std::span<const std::int64_t> ids, const float* rows) REQUIRES(_hnsw_lock) {
  if (!_hnsw_index) {
    _hnsw_index = new_index(INITIAL_CAPACITY);
    _hnsw_ids.clear();
  }
  const std::size_t needed = _hnsw_ids.size() + ids.size();
  if (needed > _hnsw_index->max_elements_) {
    _hnsw_index->resizeIndex(std::max(2 * needed, 2 * _hnsw_index->max_elements_));
  }
  add_rows(*_hnsw_index, rows, ids.size());
  _hnsw_ids.insert(_hnsw_ids.end(), ids.begin(), ids.end());
  _indexed_hint.store(_hnsw_ids.size(), std::memory_order_relaxed);
}

// A build from its start to its end: registered so that additions meanwhile are kept for it.
class BuildTicket {
 public:
  BuildTicket() {
    util::MutexLock lock(_hnsw_lock);
    ++_builds_running;
    generation_ = ++_builds_started;
    first_seq_ = _next_seq;
  }
  ~BuildTicket() {
    util::MutexLock lock(_hnsw_lock);
    if (--_builds_running == 0) _pending.clear();
  }
  BuildTicket(const BuildTicket&) = delete;
  BuildTicket& operator=(const BuildTicket&) = delete;

  // Replaces the live index by the one built from `ids` (ascending, as read), after
  // replaying into it the additions made since this build started whose ids it did not read.
  void publish(std::vector<std::int64_t> ids) {
    util::MutexLock lock(_hnsw_lock);
    if (generation_ < _build_published) return;  // a newer build has replaced the index already
    std::vector<const Pending*> replay;
    std::size_t extra = 0;
    for (const auto& p : _pending) {
      if (p.seq < first_seq_) continue;
      replay.push_back(&p);
      extra += p.ids.size();
    }
    // The index itself is made outside the lock in build_index; replayed vectors are few.
    std::unique_ptr<Hnsw> index;
    if (!ids.empty() || extra > 0) {
      index = std::move(built_);
      if (!index) index = new_index(INITIAL_CAPACITY);
    }
    const std::size_t read = ids.size();
    for (const auto* p : replay) {
      for (std::size_t i = 0; i < p->ids.size(); ++i) {
        if (std::binary_search(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(read), p->ids[i])) continue;
        if (index->cur_element_count == index->max_elements_) index->resizeIndex(2 * index->max_elements_);
        index->addPoint(p->rows.data() + i * DIMS, index->cur_element_count);
        ids.push_back(p->ids[i]);
      }
    }
    _hnsw_index = std::move(index);
    _hnsw_ids = std::move(ids);
    _build_published = generation_;
    _indexed_hint.store(_hnsw_ids.size(), std::memory_order_relaxed);
  }

  // The index made from the rows read, built before publish without the lock.
  void set_built(std::unique_ptr<Hnsw> index) { built_ = std::move(index); }

 private:
  std::uint64_t generation_ = 0;
  std::uint64_t first_seq_ = 0;
  std::unique_ptr<Hnsw> built_;
};

// The caller's connection, or one from the pool for the duration of the call.
class ConnectionFor {
 public:
  explicit ConnectionFor(store::Connection* given) : given_(given) {
    if (!given_) pooled_.emplace();
  }
  store::Connection& operator*() { return given_ ? *given_ : pooled_->get(); }
  store::Connection* operator->() { return &**this; }
  // Gives a pooled connection back now (nothing for the caller's).
  void release() { pooled_.reset(); }

 private:
  store::Connection* given_;
  std::optional<store::PooledDb> pooled_;
};

}  // namespace

// ---- the live index ---------------------------------------------------------------------------

void build_index(store::Connection* db) {
  BuildTicket ticket;
  std::vector<std::int64_t> ids;
  std::vector<float> rows;
  {
    ConnectionFor conn(db);
    const auto count = conn->query_one<std::int64_t>("SELECT count(*) FROM chunks").value_or(0);
    if (count > 0) {
      ids.reserve(static_cast<std::size_t>(count));
      rows.reserve(static_cast<std::size_t>(count) * DIMS);
      // Pages of INDEX_BATCH_SIZE rows in id order, each starting after the last id read:
      // rows deleted meanwhile (a page stored again) cannot shift a later page past rows it
      // should have held, as an offset would.
      std::int64_t after = std::numeric_limits<std::int64_t>::min();
      for (;;) {
        auto st = conn->prepare("SELECT id, embedding FROM chunks WHERE id > ? ORDER BY id LIMIT ?");
        st.bind_all(after, INDEX_BATCH_SIZE);
        std::size_t got = 0;
        while (st.step()) {
          const auto id = st.get<std::int64_t>(0);
          const auto vec = _blob_to_vec(st.get<std::vector<std::byte>>(1));
          const std::size_t at = rows.size();
          rows.resize(at + DIMS);
          normalise_into(vec, rows.data() + at);
          ids.push_back(id);
          after = id;
          ++got;
        }
        if (got < INDEX_BATCH_SIZE) break;
      }
    }
    conn.release();
  }
  if (!ids.empty()) {
    auto index = new_index(std::max(ids.size(), INITIAL_CAPACITY));
    add_rows(*index, rows.data(), ids.size());
    rows = {};
    ticket.set_built(std::move(index));
  }
  ticket.publish(std::move(ids));
}

void _add_to_index(std::span<const std::int64_t> ids, const Matrix& vectors) {
  if (ids.size() != vectors.rows()) {
    throw std::invalid_argument(std::to_string(ids.size()) + " ids for " + std::to_string(vectors.rows()) +
                                " vectors");
  }
  if (ids.empty()) return;
  Matrix widened;
  const Matrix& f32 = vectors.precision() == Precision::float32 ? vectors : (widened = vectors.to_float32());
  std::vector<float> rows(ids.size() * DIMS);
  for (std::size_t r = 0; r < ids.size(); ++r) normalise_into(f32.float32(r), rows.data() + r * DIMS);

  util::MutexLock lock(_hnsw_lock);
  add_locked(ids, rows.data());
  if (_builds_running > 0) {
    _pending.push_back({_next_seq, std::vector<std::int64_t>(ids.begin(), ids.end()), std::move(rows)});
  }
  ++_next_seq;
}

IndexStats _index_stats() {
  util::MutexLock lock(_hnsw_lock);
  if (!_hnsw_index) return {};
  return {true, _hnsw_ids.size(), _hnsw_index->max_elements_};
}

std::vector<std::int64_t> _indexed_ids() {
  util::MutexLock lock(_hnsw_lock);
  return _hnsw_ids;
}

void _clear_index() {
  util::MutexLock lock(_hnsw_lock);
  _hnsw_index.reset();
  _hnsw_ids.clear();
  _indexed_hint.store(0, std::memory_order_relaxed);
}

std::vector<ChunkHit> _nearest_chunks(std::span<const float> query_vector, std::size_t k) {
  if (query_vector.size() != DIMS) {
    throw std::invalid_argument("query vector of " + std::to_string(query_vector.size()) + " values");
  }
  std::vector<float> query(DIMS);
  normalise_into(query_vector, query.data());

  std::vector<ChunkHit> hits;
  util::MutexLock lock(_hnsw_lock);
  if (!_hnsw_index || _hnsw_ids.empty()) return hits;
  k = std::min(k, _hnsw_ids.size());
  if (k == 0) return hits;
  auto found = _hnsw_index->searchKnn(query.data(), k);
  hits.resize(found.size());
  // The queue gives the farthest first: fill from the back, nearest first.
  for (std::size_t i = found.size(); i-- > 0; found.pop()) {
    const auto& [distance, label] = found.top();
    hits[i] = {_hnsw_ids.at(label), 1.0 - static_cast<double>(distance)};
  }
  return hits;
}

// ---- rankings -----------------------------------------------------------------------------------

std::vector<SemanticHit> semantic_search(std::string_view query, std::size_t limit, store::Connection* db) {
  if (_indexed_hint.load(std::memory_order_relaxed) == 0) return {};
  const Matrix vector = embed({std::string(query)}, true).to_float32();
  return _semantic_search_vector(vector.float32(0), limit, db);
}

std::vector<SemanticHit> _semantic_search_vector(std::span<const float> query_vector, std::size_t limit,
                                                 store::Connection* db) {
  // Several chunks of one page collapse into one result: ask for three per page wanted.
  const auto hits = _nearest_chunks(query_vector, std::min(limit, std::numeric_limits<std::size_t>::max() / 3) * 3);
  if (hits.empty()) return {};

  std::vector<std::int64_t> chunk_ids;
  chunk_ids.reserve(hits.size());
  for (const auto& h : hits) chunk_ids.push_back(h.chunk_id);
  struct Row {
    std::optional<std::int64_t> page_id;
    std::string text;
  };
  std::unordered_map<std::int64_t, Row> rows;
  {
    ConnectionFor conn(db);
    for (auto& [id, page_id, text] : conn->query<std::int64_t, std::optional<std::int64_t>, std::string>(
             "SELECT id, page_id, chunk_text FROM chunks WHERE id IN (" + store::placeholders(chunk_ids.size()) + ")",
             chunk_ids)) {
      rows.emplace(id, Row{page_id, std::move(text)});
    }
  }

  std::vector<SemanticHit> pages;  // in the order first met
  std::unordered_map<std::int64_t, std::size_t> position;
  for (const auto& h : hits) {
    const auto row = rows.find(h.chunk_id);
    if (row == rows.end() || !row->second.page_id) continue;  // gone, or a remote page's chunk
    const std::int64_t page = *row->second.page_id;
    const auto [at, fresh] = position.try_emplace(page, pages.size());
    if (fresh) {
      pages.push_back({page, h.score, row->second.text});
    } else if (h.score > pages[at->second].score) {
      pages[at->second].score = h.score;
      pages[at->second].chunk_text = row->second.text;
    }
  }
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (pages.size() > limit) pages.resize(limit);
  return pages;
}

namespace {

// The first `n` code points of `text`. They lie within its first 4n bytes, so only those are
// decoded (a page body may be long).
std::string_view first_chars(std::string_view text, std::size_t n) {
  const std::string_view head = text.substr(0, 4 * n);
  const auto chars = util::decode_utf8(head);
  if (chars.size() <= n) return head;
  return head.substr(0, static_cast<std::size_t>(chars[n].raw.data() - head.data()));
}

}  // namespace

std::vector<RerankDocument> _rerank_documents(std::span<const std::int64_t> head,
                                             const std::unordered_map<std::int64_t, std::string>& best_chunks,
                                             store::Connection& db) {
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> rows;  // title, body
  for (auto& [id, title, body] : db.query<std::int64_t, std::string, std::string>(
           "SELECT id, title, body FROM pages WHERE id IN (" + store::placeholders(head.size()) + ")", head)) {
    rows.emplace(id, std::pair(std::move(title), std::move(body)));
  }
  std::vector<RerankDocument> documents;
  for (const auto page : head) {
    const auto row = rows.find(page);
    if (row == rows.end()) continue;
    const auto chunk = best_chunks.find(page);
    const std::string_view source = chunk != best_chunks.end() ? chunk->second : row->second.second;
    documents.push_back({page, row->second.first + ". " + std::string(first_chars(source, PREVIEW_CHARS))});
  }
  return documents;
}

std::vector<HybridHit> hybrid_search(std::string_view query, std::span<const std::int64_t> bm25_ids,
                                     std::size_t limit, store::Connection* db, bool use_reranker) {
  const auto semantic = semantic_search(query, 100, db);
  std::unordered_map<std::int64_t, std::string> best_chunk;
  for (const auto& hit : semantic) best_chunk.emplace(hit.page_id, hit.chunk_text);
  const auto chunk_of = [&](std::int64_t page) {
    const auto it = best_chunk.find(page);
    return it == best_chunk.end() ? std::string() : it->second;
  };

  std::vector<std::int64_t> fused;
  if (bm25_ids.empty()) {
    for (const auto& hit : semantic) fused.push_back(hit.page_id);
  } else {
    // Reciprocal rank fusion; pages in the order first met (BM25 first, then semantic only).
    std::vector<std::pair<std::int64_t, double>> scored;
    std::unordered_map<std::int64_t, std::size_t> position;
    const auto add = [&](std::int64_t page, std::size_t rank) {
      const auto [at, fresh] = position.try_emplace(page, scored.size());
      const double term = 1.0 / (RRF_K + static_cast<double>(rank));
      if (fresh) scored.emplace_back(page, term);
      else scored[at->second].second += term;
    };
    std::unordered_set<std::int64_t> seen_bm25;
    for (std::size_t i = 0; i < bm25_ids.size(); ++i) {
      if (seen_bm25.insert(bm25_ids[i]).second) add(bm25_ids[i], i + 1);
    }
    for (std::size_t i = 0; i < semantic.size(); ++i) add(semantic[i].page_id, i + 1);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [page, score] : scored) fused.push_back(page);
  }
  if (fused.empty()) return {};

  std::vector<HybridHit> out;
  if (!use_reranker) {
    for (std::size_t i = 0; i < std::min(limit, fused.size()); ++i) out.push_back({fused[i], chunk_of(fused[i])});
    return out;
  }

  std::vector<RerankDocument> documents;
  {
    ConnectionFor conn(db);
    documents = _rerank_documents(std::span(fused).first(std::min(RERANK_HEAD, fused.size())), best_chunk, *conn);
  }
  if (documents.empty()) return {};

  std::vector<std::size_t> order;
  try {
    std::vector<std::string> texts;
    for (const auto& d : documents) texts.push_back(d.text);
    for (const auto& hit : rerank(query, texts, RERANK_HEAD)) order.push_back(hit.index);
  } catch (const std::exception&) {
    // Any failure of the cross-encoder: the head keeps its fused order.
    order.clear();
    for (std::size_t i = 0; i < std::min(RERANK_HEAD, documents.size()); ++i) order.push_back(i);
  }
  std::unordered_set<std::int64_t> listed;
  for (const auto i : order) {
    const std::int64_t page = documents.at(i).page_id;
    out.push_back({page, chunk_of(page)});
    listed.insert(page);
  }
  for (std::size_t i = RERANK_HEAD; i < std::min(RERANK_TAIL_END, fused.size()); ++i) {
    if (listed.insert(fused[i]).second) out.push_back({fused[i], chunk_of(fused[i])});
  }
  if (out.size() > RERANK_TAIL_END) out.resize(RERANK_TAIL_END);
  return out;
}

// ---- the cross-encoder --------------------------------------------------------------------------

#ifdef BRACKEN_HAVE_ONNXRUNTIME

namespace {
util::Mutex _reranker_lock;  // held while the reranker is created or dropped: one at a time
// The published reranker (session and tokenizer together): empty, or complete. Read without
// the lock.
std::atomic<std::shared_ptr<const SessionPair>> _reranker;
}  // namespace

std::shared_ptr<const SessionPair> _get_reranker() {
  if (auto pair = _reranker.load(std::memory_order_acquire)) return pair;
  util::MutexLock lock(_reranker_lock);
  if (auto pair = _reranker.load(std::memory_order_acquire)) return pair;
  const auto dir = RERANKER_DIR();
  std::error_code ec;
  if (!std::filesystem::exists(dir / "model.onnx", ec) || !std::filesystem::exists(dir / "tokenizer.json", ec)) {
    return nullptr;  // not remembered: files placed there later are found by the next call
  }
  auto pair = _load_session_pair(dir);
  _reranker.store(pair, std::memory_order_release);
  return pair;
}

void _unload_reranker() {
  util::MutexLock lock(_reranker_lock);
  _reranker.store(nullptr, std::memory_order_release);
}

#else  // no cross-encoder without ONNX Runtime

std::shared_ptr<const SessionPair> _get_reranker() { return nullptr; }
void _unload_reranker() {}

#endif

std::vector<RerankHit> rerank([[maybe_unused]] std::string_view query, const std::vector<std::string>& documents,
                              std::size_t limit) {
  std::vector<RerankHit> out;
  if (documents.empty() || limit == 0) return out;
  const auto pair = _get_reranker();
  if (!pair) {
    for (std::size_t i = 0; i < std::min(limit, documents.size()); ++i) out.push_back({i, 0.0});
    return out;
  }
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(documents.size());
  for (const auto& d : documents) pairs.emplace_back(query, d);
  auto encoded = pair->tokenizer.encode_batch(pairs);
  const auto results = _run_session(*pair, encoded);
  const auto info = results.at(0).GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != documents.size()) {
    throw ModelError(ModelError::Kind::run, "reranker output 0 does not hold one float score per document");
  }
  const float* scores = results[0].GetTensorData<float>();
  for (std::size_t i = 0; i < documents.size(); ++i) out.push_back({i, static_cast<double>(scores[i])});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (out.size() > limit) out.resize(limit);
#endif
  return out;
}

}  // namespace bracken::semantic
