// The one translation unit that includes hnswlib (its header defines functions that are not
// inline, so a second includer would break the link).
#include "semantic/index.hpp"

#include <hnswlib/hnswlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/store.hpp"
#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/session.hpp"
#endif
#include "util/files.hpp"
#include "util/priority.hpp"
#include "util/thread_annotations.hpp"
#include "util/unicode.hpp"

namespace bracken::semantic {

std::filesystem::path RERANKER_DIR() { return store::DATA_DIR() / "models" / "cross-encoder"; }
std::filesystem::path INDEX_FILE() { return store::DATA_DIR() / "vector_index.bin"; }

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

void install_delete_listener();

// Deletes an index whose level-0 block (every element's links, vector and label) may lie in a
// mapping of the kept file rather than in memory hnswlib allocated: a start at millions of
// vectors then neither copies gigabytes nor holds them twice, and the pages stay the page
// cache's until a change writes to one (the mapping is private: copy on write, never written
// back). hnswlib frees and reallocates the block itself, so a mapped block is hidden from its
// destructor here and made its own before any resize (own_level0).
struct IndexDeleter {
  std::shared_ptr<void> level0_mapping;  // null: the block is hnswlib's own
  void operator()(Hnsw* index) const noexcept {
    if (level0_mapping) index->data_level0_memory_ = nullptr;  // not malloc's: unmapped with the mapping
    delete index;
  }
};
using IndexPtr = std::unique_ptr<Hnsw, IndexDeleter>;

IndexPtr new_index(std::size_t capacity) {
  install_delete_listener();
  IndexPtr index(new Hnsw(&space(), capacity, HNSW_M, EF_CONSTRUCTION));
  index->setEf(EF_SEARCH);
  return index;
}

// Moves a mapped level-0 block into memory of hnswlib's own (a copy of the elements in use), so
// that hnswlib may reallocate it; nothing for a block that is its own already.
void own_level0(IndexPtr& index) {
  auto& mapping = index.get_deleter().level0_mapping;
  if (!mapping) return;
  const std::size_t bytes = index->max_elements_ * index->size_data_per_element_;
  auto* own = static_cast<char*>(std::malloc(bytes));
  if (!own) throw std::bad_alloc();
  std::memcpy(own, index->data_level0_memory_, index->cur_element_count * index->size_data_per_element_);
  index->data_level0_memory_ = own;
  mapping.reset();
}

std::size_t threads_for(std::size_t threads, std::size_t count) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // A thread for fewer points than this costs more to start than it saves.
  constexpr std::size_t MIN_POINTS_PER_THREAD = 256;
  return std::clamp<std::size_t>(count / MIN_POINTS_PER_THREAD, 1, threads);
}

// Adds rows of DIMS unit floats under the labels first_label, first_label + 1, ... hnswlib takes
// concurrent addPoint calls with distinct labels (each point locks itself and the neighbours it
// links), so `threads` > 1 adds them from that many threads; the graph then depends on the
// order the points arrived in, and searches on it find the same neighbours as on a one-thread
// build up to HNSW's approximation. Helpers run at the caller's priority.
// A set `cancel` stops every thread after the point it is adding: returns false then, with
// only some of the rows added (the caller throws that index away).
bool add_rows(Hnsw& index, const float* rows, std::size_t count, std::size_t first_label, std::size_t threads = 1,
              const std::atomic<bool>* cancel = nullptr) {
  const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
  threads = threads_for(threads, count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (cancelled()) return false;
      index.addPoint(rows + i * DIMS, first_label + i);
    }
    return true;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  const bool background = util::this_thread_is_background();
  const auto work = [&] {
    if (background) util::lower_this_threads_priority();
    try {
      while (!failed.load(std::memory_order_relaxed) && !cancelled()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) break;
        index.addPoint(rows + i * DIMS, first_label + i);
      }
    } catch (...) {
      std::lock_guard lock(error_lock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (error) std::rethrow_exception(error);
  return next.load() >= count;  // every row taken (each thread adds the one it took)
}

// A change of the live index made while a build was reading the table, for that build to replay:
// vectors added, or chunk ids removed.
struct Pending {
  std::uint64_t seq;  // order of the change, counted over the process
  bool removal = false;
  Pool pool = Pool::own;  // additions: where they went (removals look in every pool)
  std::vector<std::int64_t> ids;
  std::vector<float> rows;  // additions: ids.size() x DIMS, unit length
};

// One pool's graph with its id list (by label) and the labels of its live ids: the vector under
// label i belongs to chunk ids[i]; `labels` maps the chunk ids of the vectors not marked deleted
// back to their labels. The three change together. No index: no vectors.
struct Graph {
  IndexPtr index;
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, std::size_t> labels;
};
constexpr std::size_t POOLS = 2;
// The graphs of every pool, by Pool.
using Graphs = std::array<Graph, POOLS>;
constexpr std::array<Pool, POOLS> ALL_POOLS = {Pool::own, Pool::remote};
std::size_t at(Pool pool) { return static_cast<std::size_t>(pool); }

util::Mutex _hnsw_lock;
// The live index: one graph per pool, each null while it has no vectors.
Graphs _hnsw GUARDED_BY(_hnsw_lock);
// Builds between their start and their replacement, the changes made since the oldest of
// them started, the sequence number of the next change, and the generations of builds
// started and published (an older build never replaces the index of a newer one).
std::size_t _builds_running GUARDED_BY(_hnsw_lock) = 0;
std::vector<Pending> _pending GUARDED_BY(_hnsw_lock);
std::uint64_t _next_seq GUARDED_BY(_hnsw_lock) = 0;
std::uint64_t _builds_started GUARDED_BY(_hnsw_lock) = 0;
std::uint64_t _build_published GUARDED_BY(_hnsw_lock) = 0;
// Changes of the live index so far, and the count the kept file matches (what INDEX_FILE holds,
// or, for the very first value, that nothing needs writing yet).
std::uint64_t _generation GUARDED_BY(_hnsw_lock) = 0;
std::uint64_t _saved_generation GUARDED_BY(_hnsw_lock) = 0;

// The number of live vectors of each pool, written under _hnsw_lock: the first look of a
// search, taken without it.
std::array<std::atomic<std::size_t>, POOLS> _indexed_hint{};

void update_hint() REQUIRES(_hnsw_lock) {
  for (const Pool pool : ALL_POOLS) _indexed_hint[at(pool)].store(_hnsw[at(pool)].labels.size(), std::memory_order_relaxed);
}

// Capacity for `needed` labels in an index that has `capacity`: unchanged when they fit, else
// max(2 x needed, 2 x capacity).
std::size_t grown(std::size_t needed, std::size_t capacity) {
  return needed <= capacity ? capacity : std::max(2 * needed, 2 * capacity);
}

// Appends unit rows with their ids to `graph` (creating and growing its index as needed), from
// `threads` threads.
void append(Graph& graph, std::span<const std::int64_t> ids, const float* rows, std::size_t threads = 1) {
  if (ids.empty()) return;
  if (!graph.index) {
    graph.index = new_index(INITIAL_CAPACITY);
    graph.ids.clear();
    graph.labels.clear();
  }
  const std::size_t needed = graph.ids.size() + ids.size();
  const std::size_t capacity = grown(needed, graph.index->max_elements_);
  if (capacity != graph.index->max_elements_) {
    own_level0(graph.index);
    graph.index->resizeIndex(capacity);
  }
  const std::size_t first = graph.ids.size();
  add_rows(*graph.index, rows, ids.size(), first, threads);
  graph.ids.insert(graph.ids.end(), ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) graph.labels[ids[i]] = first + i;
}

// Marks the vectors of `ids` deleted wherever a graph holds them; ids none holds are passed over.
// Returns how many were marked.
std::size_t remove_ids(Graphs& graphs, std::span<const std::int64_t> ids) {
  std::size_t removed = 0;
  for (Graph& graph : graphs) {
    if (!graph.index) continue;
    for (const auto id : ids) {
      const auto found = graph.labels.find(id);
      if (found == graph.labels.end()) continue;
      graph.index->markDelete(found->second);
      graph.labels.erase(found);
      ++removed;
    }
  }
  return removed;
}

std::size_t live_count(const Graphs& graphs) {
  std::size_t n = 0;
  for (const Graph& g : graphs) n += g.labels.size();
  return n;
}
std::size_t label_count(const Graphs& graphs) {
  std::size_t n = 0;
  for (const Graph& g : graphs) n += g.ids.size();
  return n;
}

// An index made outside the lock: every pool's graph.
using Built = Graphs;

// A build from its start to its end: registered so that changes meanwhile are kept for it.
// A build of every pool (build_index, load_index) or a compaction of one (`only`): a compaction
// replaces that pool's graph alone, and the other pools' live graphs, which took every change
// as it came, stay as they are. A compaction takes no generation of its own: it yields to any
// full build started after it, and a full build started before it still publishes afterwards
// (that build read the table after it started too, so it holds no less).
class BuildTicket {
 public:
  explicit BuildTicket(std::optional<Pool> only = std::nullopt) : only_(only) {
    util::MutexLock lock(_hnsw_lock);
    ++_builds_running;
    generation_ = only_ ? _builds_started : ++_builds_started;
    first_seq_ = _next_seq;
  }
  ~BuildTicket() {
    util::MutexLock lock(_hnsw_lock);
    if (--_builds_running == 0) _pending.clear();
  }
  BuildTicket(const BuildTicket&) = delete;
  BuildTicket& operator=(const BuildTicket&) = delete;

  // The build generation this ticket publishes under (a compaction takes none of its own).
  std::uint64_t generation() const { return generation_; }

  // Replaces the live index (a compaction: its pool's graph) by `built` (made from what the
  // table held after this build started), after replaying into it the changes made since:
  // additions of ids it does not hold, and removals. `matches_file`: `built` is what INDEX_FILE
  // holds, so unless a change is replayed the file needs no new write. Returns whether it
  // replaced the live index (false when a newer build had published already).
  bool publish(Built built, bool matches_file = false) {
    util::MutexLock lock(_hnsw_lock);
    if (generation_ < _build_published) return false;  // a newer build has replaced the index already
    std::size_t replayed = 0;
    for (const auto& p : _pending) {
      if (p.seq < first_seq_) continue;
      // (A compaction's other graphs are empty: removals find nothing there.)
      if (p.removal) {
        replayed += remove_ids(built, p.ids);
        continue;
      }
      if (only_ && p.pool != *only_) continue;  // the live graph of that pool has it already
      Graph& graph = built[at(p.pool)];
      for (std::size_t i = 0; i < p.ids.size(); ++i) {
        if (graph.labels.contains(p.ids[i])) continue;
        append(graph, std::span(&p.ids[i], 1), p.rows.data() + i * DIMS);
        ++replayed;
      }
    }
    for (Graph& graph : built) {
      if (graph.labels.empty()) graph = {};  // nothing live: no index, as after an empty build
    }
    if (only_) {
      _hnsw[at(*only_)] = std::move(built[at(*only_)]);
    } else {
      _hnsw = std::move(built);
      _build_published = generation_;
    }
    ++_generation;
    if (matches_file && replayed == 0) _saved_generation = _generation;
    update_hint();
    return true;
  }

 private:
  std::optional<Pool> only_;
  std::uint64_t generation_ = 0;
  std::uint64_t first_seq_ = 0;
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

// Chunk ids with their unit rows (ids.size() x DIMS floats), in one pool.
struct Rows {
  std::vector<std::int64_t> ids;
  std::vector<float> rows;
  void add(std::int64_t id, std::span<const float> vec) {
    const std::size_t end = rows.size();
    rows.resize(end + DIMS);
    normalise_into(vec, rows.data() + end);
    ids.push_back(id);
  }
};
using PoolRows = std::array<Rows, POOLS>;

// A chunk of a saved page belongs to the own pool; one without a page (a remote page's) to the
// friends' pool.
Pool pool_of(bool has_page) { return has_page ? Pool::own : Pool::remote; }

// Reads id and vector of every chunk row (with `only`, of that pool's rows), in id order, as
// unit rows of their pool. A set `cancel` stops the read part-way.
PoolRows read_all_rows(store::Connection& conn, std::optional<Pool> only = std::nullopt,
                       const std::atomic<bool>* cancel = nullptr) {
  PoolRows out;
  const std::string of_pool = !only ? "" : *only == Pool::own ? "page_id IS NOT NULL" : "page_id IS NULL";
  const auto count =
      conn.query_one<std::int64_t>("SELECT count(*) FROM chunks" + (only ? " WHERE " + of_pool : "")).value_or(0);
  if (count <= 0) return out;
  // Most rows are the user's own: reserve for them; the other pool grows as it must.
  Rows& most = out[at(only.value_or(Pool::own))];
  most.ids.reserve(static_cast<std::size_t>(count));
  most.rows.reserve(static_cast<std::size_t>(count) * DIMS);
  // Pages of INDEX_BATCH_SIZE rows in id order, each starting after the last id read: rows
  // deleted meanwhile (a page stored again) cannot shift a later page past rows it should have
  // held, as an offset would.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto st = conn.prepare("SELECT id, embedding, page_id IS NOT NULL FROM chunks WHERE id > ?" + (only ? " AND " + of_pool : "") +
                           " ORDER BY id LIMIT ?");
    st.bind_all(after, INDEX_BATCH_SIZE);
    std::size_t got = 0;
    while (st.step()) {
      if (cancel && cancel->load(std::memory_order_relaxed)) return out;
      const auto id = st.get<std::int64_t>(0);
      out[at(pool_of(st.get<std::int64_t>(2) != 0))].add(id, _blob_to_vec(st.get<std::vector<std::byte>>(1)));
      after = id;
      ++got;
    }
    if (got < INDEX_BATCH_SIZE) break;
  }
  return out;
}

// A graph over `rows` (labels 0, 1, ... in their order; none for no rows), built on `threads`
// threads, into the empty `graph`. Returns false when `cancel` was set before the last point
// was added (no rows: when it is set at all); `graph` is then incomplete, for the caller to
// throw away.
bool build_graph(Graph& graph, Rows& rows, std::size_t threads, const std::atomic<bool>* cancel = nullptr) {
  if (rows.ids.empty()) return !(cancel && cancel->load());
  graph.index = new_index(std::max(rows.ids.size(), INITIAL_CAPACITY));
  if (!add_rows(*graph.index, rows.rows.data(), rows.ids.size(), 0, threads, cancel)) return false;
  graph.labels.reserve(rows.ids.size());
  for (std::size_t i = 0; i < rows.ids.size(); ++i) graph.labels[rows.ids[i]] = i;
  graph.ids = std::move(rows.ids);
  rows.rows = {};  // freed as soon as its graph holds them
  return true;
}

// Graphs over the rows of each pool, each built on `threads` threads in turn.
Built build_from(PoolRows rows, std::size_t threads) {
  Built built;
  for (const Pool pool : ALL_POOLS) build_graph(built[at(pool)], rows[at(pool)], threads);
  return built;
}

}  // namespace

// ---- the live index ---------------------------------------------------------------------------

void build_index(store::Connection* db, std::size_t threads) {
  BuildTicket ticket;
  PoolRows rows;
  {
    ConnectionFor conn(db);
    rows = read_all_rows(*conn);
    conn.release();
  }
  ticket.publish(build_from(std::move(rows), threads));
}

namespace {

// Whether a graph is worth rebuilding for its deleted slots.
bool compaction_due(const Graph& graph) {
  const std::size_t deleted = graph.ids.size() - graph.labels.size();
  // As many deleted as live: the graph is twice what it holds, as one full re-embedding leaves it.
  return deleted >= COMPACTION_FLOOR && deleted >= graph.labels.size();
}

util::Mutex _compaction_hook_lock;
CompactionHook _compaction_hook GUARDED_BY(_compaction_hook_lock);

void compaction_step(Pool pool, CompactionStep step, const std::atomic<bool>* cancel) {
  CompactionHook hook;
  {
    util::MutexLock lock(_compaction_hook_lock);
    hook = _compaction_hook;
  }
  if (hook) hook(pool, step, cancel);
}

}  // namespace

bool _compaction_due() {
  util::MutexLock lock(_hnsw_lock);
  return std::any_of(_hnsw.begin(), _hnsw.end(), [](const Graph& graph) { return compaction_due(graph); });
}

bool compact_index(const std::atomic<bool>* cancel, std::size_t threads) {
  bool replaced = false;
  for (const Pool pool : ALL_POOLS) {
    {
      util::MutexLock lock(_hnsw_lock);
      if (!compaction_due(_hnsw[at(pool)])) continue;
    }
    BuildTicket ticket(pool);
    PoolRows rows;
    {
      auto conn = store::get_db();
      rows = read_all_rows(*conn, pool, cancel);
    }
    compaction_step(pool, CompactionStep::rows_read, cancel);
    // (A read cut short by `cancel` is never built in full: the build stops too.)
    Built built;
    if (!build_graph(built[at(pool)], rows[at(pool)], threads, cancel)) break;
    compaction_step(pool, CompactionStep::built, cancel);
    replaced = ticket.publish(std::move(built)) || replaced;
  }
  return replaced;
}

void _on_compaction_step(CompactionHook hook) {
  util::MutexLock lock(_compaction_hook_lock);
  _compaction_hook = std::move(hook);
}

namespace {

// Adds unit rows to the live graph of `pool`, leaving out ids a graph holds already (a chunk's
// writer and a load that finishes late may both bring it), and keeps them for the builds
// running.
void add_locked(std::span<const std::int64_t> ids, std::vector<float> rows, Pool pool) REQUIRES(_hnsw_lock) {
  const auto held = [](std::int64_t id) REQUIRES(_hnsw_lock) {
    return std::any_of(_hnsw.begin(), _hnsw.end(), [&](const Graph& g) { return g.labels.contains(id); });
  };
  std::vector<std::int64_t> kept_ids;
  if (std::any_of(ids.begin(), ids.end(), held)) {
    std::vector<float> kept_rows;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (held(ids[i])) continue;
      kept_ids.push_back(ids[i]);
      kept_rows.insert(kept_rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * DIMS),
                       rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * DIMS));
    }
    ids = kept_ids;
    rows = std::move(kept_rows);
  }
  if (ids.empty()) return;
  // Every core for a large batch (a sync's or a bench's); a page's few chunks take one thread.
  append(_hnsw[at(pool)], ids, rows.data(), 0);
  ++_generation;
  update_hint();
  if (_builds_running > 0) {
    _pending.push_back({_next_seq, false, pool, std::vector<std::int64_t>(ids.begin(), ids.end()), std::move(rows)});
  }
  ++_next_seq;
}

}  // namespace

void _add_to_index(std::span<const std::int64_t> ids, const Matrix& vectors, Pool pool) {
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
  add_locked(ids, std::move(rows), pool);
}

void _remove_from_index(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  util::MutexLock lock(_hnsw_lock);
  if (remove_ids(_hnsw, ids) > 0) {
    ++_generation;
    update_hint();
  }
  if (_builds_running > 0) {
    _pending.push_back({_next_seq, true, Pool::own, std::vector<std::int64_t>(ids.begin(), ids.end()), {}});
  }
  ++_next_seq;
}

namespace {

// Told by the store of every committed deletion of chunk rows (a page stored again, deleted,
// or a remote page dropped by a sync): their vectors leave the index at once rather than wait
// for the next build. Runs on the committing thread; never throws into the store.
void on_chunks_deleted(std::span<const std::int64_t> ids) noexcept {
  try {
    _remove_from_index(ids);
  } catch (...) {
    // Out of memory for the pending list: the vectors stay, and searches skip their rows.
  }
}

void install_delete_listener() {
  static std::once_flag once;
  std::call_once(once, [] { store::set_deleted_chunks_listener(&on_chunks_deleted); });
}

}  // namespace

IndexStats _index_stats(std::optional<Pool> pool) {
  util::MutexLock lock(_hnsw_lock);
  IndexStats stats;
  for (const Pool p : ALL_POOLS) {
    const Graph& graph = _hnsw[at(p)];
    if ((pool && p != *pool) || !graph.index) continue;
    stats.exists = true;
    stats.size += graph.labels.size();
    stats.capacity += graph.index->max_elements_;
    stats.deleted += graph.ids.size() - graph.labels.size();
  }
  return stats;
}

std::vector<std::int64_t> _indexed_ids(std::optional<Pool> pool) {
  util::MutexLock lock(_hnsw_lock);
  std::vector<std::int64_t> out;
  for (const Pool p : ALL_POOLS) {
    if (pool && p != *pool) continue;
    const Graph& graph = _hnsw[at(p)];
    for (std::size_t label = 0; label < graph.ids.size(); ++label) {
      const auto found = graph.labels.find(graph.ids[label]);
      if (found != graph.labels.end() && found->second == label) out.push_back(graph.ids[label]);
    }
  }
  return out;
}

void _clear_index() {
  util::MutexLock lock(_hnsw_lock);
  _hnsw = {};
  // A new start: nothing to write until the index changes again.
  _saved_generation = ++_generation;
  update_hint();
}

std::vector<ChunkHit> _nearest_chunks(std::span<const float> query_vector, std::size_t k, Pool pool) {
  if (query_vector.size() != DIMS) {
    throw std::invalid_argument("query vector of " + std::to_string(query_vector.size()) + " values");
  }
  std::vector<float> query(DIMS);
  normalise_into(query_vector, query.data());

  std::vector<ChunkHit> hits;
  util::MutexLock lock(_hnsw_lock);
  const Graph& graph = _hnsw[at(pool)];
  if (!graph.index || graph.labels.empty()) return hits;
  k = std::min(k, graph.labels.size());
  if (k == 0) return hits;
  auto found = graph.index->searchKnn(query.data(), k);
  hits.resize(found.size());
  // The queue gives the farthest first: fill from the back, nearest first.
  for (std::size_t i = found.size(); i-- > 0; found.pop()) {
    const auto& [distance, label] = found.top();
    hits[i] = {graph.ids.at(label), 1.0 - static_cast<double>(distance)};
  }
  return hits;
}

// ---- the kept index -----------------------------------------------------------------------------
//
// INDEX_FILE, in the machine's own byte order (the file never leaves the data folder):
//   header   "BRKVIDX\0", format version (u32), dims (u32), M (u64), ef_construction (u64),
//            model (u32 length + bytes), database mark (u32 length + bytes)
//   then one section per pool, the user's own pages first, then friends' pages:
//   counts   labels (u64), live vectors (u64), highest chunk id (i64)
//   ids      labels x i64: the chunk id of each label, deleted ones included
//   graph    element count (u64), top level (i32; -1 without elements), entry point (u32),
//            bytes per element (u64), zero bytes up to the next multiple of LEVEL0_ALIGNMENT
//            in the file (format 3; only when there are elements), the level-0 block (count x
//            bytes per element: links, vector, label, delete mark), then per element the byte
//            count of its upper-level links (u32) and those links
//   trailer  checksum (u64) of everything before it
// The parse checks every count, link and label against what is left of the file and the graph,
// so a damaged or truncated file is turned down, never followed; the checksum over the whole
// file is verified beside the parse, or for a large file after it (finish_loaded_index).
// The level-0 block is aligned so that it can be used in place, mapped (its words then lie at
// the addresses hnswlib reads them at). Format 2, the same without the alignment, is still
// read, by copying the block, and is written anew in format 3. A file of format 1 (one graph
// for every chunk) is another format: a rebuild.
namespace {

constexpr char INDEX_MAGIC[8] = {'B', 'R', 'K', 'V', 'I', 'D', 'X', '\0'};
constexpr std::uint32_t INDEX_FORMAT = 3;
constexpr std::uint32_t UNALIGNED_INDEX_FORMAT = 2;
constexpr std::size_t LEVEL0_ALIGNMENT = 64;
// A level no real graph reaches (with M = 16, the chance of a point above level 30 is 16^-30).
constexpr int MAX_LEVEL = 64;

// 64-bit checksum over a byte stream, the same whatever pieces it arrives in: eight bytes at a
// time through a multiply-rotate mix, the tail padded and the length folded in at the end.
class Checksum {
 public:
  void update(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += n;
    while (n > 0 && tail_size_ > 0) {
      tail_[tail_size_ % 8] = *p++;  // (always below 8 here; the % tells the compiler so)
      ++tail_size_;
      --n;
      if (tail_size_ == 8) {
        mix(load(tail_));
        tail_size_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) mix(load(p));
    for (; n > 0; --n) tail_[tail_size_++ % 8] = *p++;  // fewer than 8 left
  }
  std::uint64_t value() const {
    Checksum c = *this;
    unsigned char last[8] = {};
    std::memcpy(last, c.tail_, c.tail_size_);
    c.mix(load(last));
    c.mix(c.length_);
    std::uint64_t h = c.h_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  void mix(std::uint64_t w) { h_ = std::rotl(h_ ^ (w * 0x9e3779b97f4a7c15ULL), 29) * 0xbf58476d1ce4e5b9ULL; }

  std::uint64_t h_ = 0x6a09e667f3bcc908ULL;
  std::uint64_t length_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tail_size_ = 0;
};

// Buffered writes into an AtomicFile, summed on the way.
class IndexWriter {
 public:
  explicit IndexWriter(util::AtomicFile& file) : file_(file) { buffer_.reserve(BUFFER); }
  void bytes(const void* data, std::size_t n) {
    sum_.update(data, n);
    written_ += n;
    const auto* p = static_cast<const char*>(data);
    if (buffer_.size() + n > BUFFER) flush();
    if (n >= BUFFER) file_.write(std::string_view(p, n));
    else buffer_.append(p, n);
  }
  template <class T>
  void pod(const T& value) {
    bytes(&value, sizeof value);
  }
  void text(std::string_view s) {
    pod(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // Zero bytes up to the next multiple of `alignment` from the start of the file.
  void align(std::size_t alignment) {
    static constexpr char ZEROS[LEVEL0_ALIGNMENT] = {};
    bytes(ZEROS, (alignment - written_ % alignment) % alignment);
  }
  // The checksum of all written so far, then the last flush.
  void finish() {
    const std::uint64_t sum = sum_.value();
    buffer_.append(reinterpret_cast<const char*>(&sum), sizeof sum);
    flush();
  }

 private:
  static constexpr std::size_t BUFFER = 1 << 20;
  void flush() {
    file_.write(buffer_);
    buffer_.clear();
  }
  util::AtomicFile& file_;
  Checksum sum_;
  std::string buffer_;
  std::size_t written_ = 0;
};

// Reads from a mapped file; every read is checked against what is left.
class Cursor {
 public:
  Cursor(const unsigned char* data, std::size_t size) : start_(data), p_(data), left_(size) {}
  bool bytes(void* out, std::size_t n) {
    if (n > left_) return false;
    if (n == 0) return true;  // (an empty pool's id list has no storage to copy into)
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  template <class T>
  bool pod(T& value) {
    return bytes(&value, sizeof value);
  }
  bool text(std::string& out, std::size_t max) {
    std::uint32_t n = 0;
    if (!pod(n) || n > max || n > left_) return false;
    out.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // The next `n` bytes in place, passed over; null when fewer are left.
  const unsigned char* skip(std::size_t n) {
    if (n > left_) return nullptr;
    const unsigned char* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::size_t left() const { return left_; }
  // Bytes read so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - start_); }

 private:
  const unsigned char* start_;
  const unsigned char* p_;
  std::size_t left_;
};

// The file mapped read-only for the length of a load, its descriptor kept open for the private
// mappings of the graphs' level-0 blocks (map_level0), which outlive it.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
        ::madvise(p, size_, MADV_SEQUENTIAL);
      }
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // A private, writable mapping of the `bytes` at `at` (a pointer into data()), followed by
  // zeroed memory up to `capacity` bytes in all, for a level-0 block of hnswlib's; *block is set
  // to its start. Writes stay in this process (copy on write). Null when the kernel refuses, and
  // the caller copies instead. The mapping lasts as long as the returned pointer's last copy.
  std::shared_ptr<void> map_level0(const unsigned char* at, std::size_t bytes, std::size_t capacity, char** block) const {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto offset = static_cast<std::size_t>(at - data_);
    const std::size_t start = offset - offset % page, lead = offset - start;
    const auto round_up = [](std::size_t n) { return (n + page - 1) / page * page; };
    const std::size_t reserved = round_up(lead + std::max(bytes, capacity));
    // Room for the whole block as anonymous memory, then the file's pages over its start. Only
    // pages written to come to cost memory of this process.
    void* base = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    std::shared_ptr<void> mapping(base, [reserved](void* p) { ::munmap(p, reserved); });
    // Mapped read-only first so that the page tables are filled in one go (a writable private
    // mapping would copy every page to fill them), then made writable: a page is copied when
    // hnswlib first writes to it (a deletion mark, a new neighbour's link).
    const std::size_t mapped = round_up(lead + bytes);
    if (::mmap(base, mapped, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd_, static_cast<off_t>(start)) ==
            MAP_FAILED ||
        ::mprotect(base, mapped, PROT_READ | PROT_WRITE) != 0) {
      return nullptr;
    }
    *block = static_cast<char*>(base) + lead;
    return mapping;
  }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The random mark that ties kept index files to this database: made once, at the first write
// of an index for it, and kept in its settings. A copied or replaced database brings its own
// mark (or none), so an index written for another one never matches it.
std::string database_mark(bool create) {
  auto conn = store::get_db();
  if (auto mark = conn->query_one<std::string>("SELECT value FROM settings WHERE key = ?", INDEX_MARK_SETTING)) {
    if (!mark->empty()) return *mark;
  }
  if (!create) return {};
  std::random_device random;
  std::string mark;
  static constexpr char HEX[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) mark.push_back(HEX[random() & 15u]);
  // Two first writes at once keep one mark: the first stored.
  conn->run("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)", INDEX_MARK_SETTING, mark);
  conn->commit();
  return conn->query_one<std::string>("SELECT value FROM settings WHERE key = ?", INDEX_MARK_SETTING).value_or(mark);
}

// One pool's section: counts, ids and graph.
void write_graph(IndexWriter& out, const Graph& graph) {
  std::int64_t highest = 0;
  for (const auto& [id, label] : graph.labels) highest = std::max(highest, id);
  out.pod(static_cast<std::uint64_t>(graph.ids.size()));
  out.pod(static_cast<std::uint64_t>(graph.labels.size()));
  out.pod(highest);
  out.bytes(graph.ids.data(), graph.ids.size() * sizeof(std::int64_t));
  if (!graph.index) {
    out.pod(std::uint64_t{0});
    out.pod(std::int32_t{-1});
    out.pod(std::uint32_t{0});
    out.pod(std::uint64_t{0});
    return;
  }
  const Hnsw& index = *graph.index;
  const std::size_t count = index.cur_element_count;
  out.pod(static_cast<std::uint64_t>(count));
  out.pod(static_cast<std::int32_t>(index.maxlevel_));
  out.pod(static_cast<std::uint32_t>(index.enterpoint_node_));
  out.pod(static_cast<std::uint64_t>(index.size_data_per_element_));
  if (count > 0) out.align(LEVEL0_ALIGNMENT);
  out.bytes(index.data_level0_memory_, count * index.size_data_per_element_);
  for (std::size_t i = 0; i < count; ++i) {
    const int level = index.element_levels_[i];
    const auto size = static_cast<std::uint32_t>(level > 0 ? index.size_links_per_element_ * static_cast<std::size_t>(level) : 0);
    out.pod(size);
    if (size) out.bytes(index.linkLists_[i], size);
  }
}

void write_index_locked(IndexWriter& out, const std::string& mark) REQUIRES(_hnsw_lock) {
  out.bytes(INDEX_MAGIC, sizeof INDEX_MAGIC);
  out.pod(INDEX_FORMAT);
  out.pod(static_cast<std::uint32_t>(DIMS));
  out.pod(static_cast<std::uint64_t>(HNSW_M));
  out.pod(static_cast<std::uint64_t>(EF_CONSTRUCTION));
  out.text(MODEL_ID);
  out.text(mark);
  for (const Pool pool : ALL_POOLS) write_graph(out, _hnsw[at(pool)]);
}

// One pool's section of a kept file into `graph`; false when it is damaged.
bool read_graph(Cursor& in, Graph& graph, const MappedFile& file, std::uint32_t format) {
  std::uint64_t labels = 0, live = 0;
  std::int64_t highest = 0;
  if (!in.pod(labels) || !in.pod(live) || !in.pod(highest)) return false;
  if (labels > in.left() / sizeof(std::int64_t) || live > labels) return false;
  auto& ids = graph.ids;
  ids.resize(labels);
  in.bytes(ids.data(), labels * sizeof(std::int64_t));

  std::uint64_t count = 0, per_element = 0;
  std::int32_t top = 0;
  std::uint32_t entry = 0;
  if (!in.pod(count) || !in.pod(top) || !in.pod(entry) || !in.pod(per_element)) return false;
  if (count != labels || top < -1 || top > MAX_LEVEL || (count > 0) != (top >= 0) || (count > 0 && entry >= count)) {
    return false;
  }
  if (count == 0) return live == 0;
  // Room for a quarter more before the first resize, which copies a mapped block.
  const std::size_t capacity = count + std::max<std::size_t>(count / 4, INITIAL_CAPACITY);
  auto index = new_index(capacity);
  if (per_element != index->size_data_per_element_ || count > in.left() / per_element) return false;
  if (format != UNALIGNED_INDEX_FORMAT && !in.skip((LEVEL0_ALIGNMENT - in.offset() % LEVEL0_ALIGNMENT) % LEVEL0_ALIGNMENT)) {
    return false;
  }
  const unsigned char* level0 = in.skip(count * per_element);
  if (!level0) return false;
  char* block = nullptr;
  std::shared_ptr<void> mapping;
  if (format != UNALIGNED_INDEX_FORMAT) mapping = file.map_level0(level0, count * per_element, capacity * per_element, &block);
  if (mapping) {
    std::free(index->data_level0_memory_);  // untouched: never cost more than its address range
    index->data_level0_memory_ = block;
    index.get_deleter().level0_mapping = std::move(mapping);
  } else {
    std::memcpy(index->data_level0_memory_, level0, count * per_element);
  }
  // Elements join one at a time, so that the index's destructor frees exactly the link lists
  // made so far if the rest of the file turns out wrong.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    if (!in.pod(size) || size % index->size_links_per_element_ != 0) return false;
    const std::size_t level = size / index->size_links_per_element_;
    if (level > static_cast<std::size_t>(top) || size > in.left()) return false;
    index->element_levels_[i] = static_cast<int>(level);
    index->linkLists_[i] = nullptr;
    if (size) {
      index->linkLists_[i] = static_cast<char*>(std::malloc(size));
      if (!index->linkLists_[i]) return false;
      in.bytes(index->linkLists_[i], size);
    }
    index->cur_element_count = i + 1;
  }
  // One pass over the elements: every link names an element of this graph and no list is longer
  // than its level allows (a search follows them without checks of its own), and each element's
  // label and deletion mark are read on the way. At millions of elements the pass waits on
  // memory: the next elements are fetched ahead, and a second thread takes half of them.
  std::vector<hnswlib::labeltype> label_of(count);
  std::vector<char> deleted_at(count);
  std::atomic<bool> bad{false};
  // A link on level L names an element of this graph that reaches level L (a search there reads
  // that element's links of level L).
  const auto links_fit = [&](hnswlib::linklistsizeint* list, std::size_t max, int level) {
    const std::size_t n = index->getListCount(list);
    if (n > max) return false;
    const auto* to = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    return std::all_of(to, to + n, [&](hnswlib::tableint t) {
      return t < count && (level == 0 || index->element_levels_[t] >= level);
    });
  };
  const auto check = [&](std::size_t first, std::size_t end) {
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = first; i < end; ++i) {
      if (i + AHEAD < end) {
        const auto ahead = static_cast<hnswlib::tableint>(i + AHEAD);
        __builtin_prefetch(index->get_linklist0(ahead));
        __builtin_prefetch(index->getExternalLabeLp(ahead));
      }
      const auto id = static_cast<hnswlib::tableint>(i);
      bool fits = links_fit(index->get_linklist0(id), index->maxM0_, 0);
      for (int level = 1; fits && level <= index->element_levels_[i]; ++level)
        fits = links_fit(index->get_linklist(id, level), index->maxM_, level);
      if (!fits) {
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      label_of[i] = index->getExternalLabel(id);
      deleted_at[i] = index->isMarkedDeleted(id);
    }
  };
  // Below this many elements the pass takes less than starting a thread.
  constexpr std::size_t SPLIT_FROM = 1'024;
  if (count >= SPLIT_FROM) {
    std::jthread helper(check, count / 2, count);
    check(0, count / 2);
  } else {
    check(0, count);
  }
  if (bad.load(std::memory_order_relaxed)) return false;
  if (index->element_levels_[entry] != top) return false;
  index->maxlevel_ = top;
  index->enterpoint_node_ = entry;
  // New points after the load draw levels from a stream the loaded ones did not use.
  index->level_generator_.seed(100 + count);
  // Labels are 0 .. count - 1, each once.
  std::vector<std::size_t> internal(count, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto label = label_of[i];
    if (label >= count || internal[label] != count) return false;
    internal[label] = i;
    if (deleted_at[i]) ++index->num_deleted_;
  }
  // hnswlib's map of labels and ours of live chunk ids, each a few million insertions at that
  // size: built side by side.
  const auto fill_lookup = [&] {
    index->label_lookup_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) index->label_lookup_[label_of[i]] = static_cast<hnswlib::tableint>(i);
  };
  std::optional<std::jthread> lookup_filler;
  if (count >= SPLIT_FROM) lookup_filler.emplace(fill_lookup);
  else fill_lookup();
  auto& live_labels = graph.labels;
  live_labels.reserve(count - index->num_deleted_);
  bool unique = true;
  for (std::size_t label = 0; label < count && unique; ++label) {
    if (!deleted_at[internal[label]]) unique = live_labels.emplace(ids[label], label).second;
  }
  lookup_filler.reset();  // joined
  if (!unique) return false;
  if (live_labels.size() != live) return false;
  graph.index = std::move(index);
  return true;
}

std::optional<Built> parse_index_file(const MappedFile& file, std::size_t body, const std::string& mark,
                                      KeptIndex& why, bool& outdated);

// A kept file put to use before its checksum was verified: its mapping, the sum it ends with, and
// the build generation its graphs were published under.
struct Unverified {
  std::shared_ptr<const MappedFile> file;
  std::size_t body = 0;
  std::uint64_t sum = 0;
};
// What finish_loaded_index has left to do after a load that put a large file to use at once.
struct Unfinished {
  std::optional<Unverified> file;       // the checksum to verify
  std::vector<std::int64_t> missing;    // chunks of the table the file lacks, ascending
  std::uint64_t generation = 0;         // of the build the load published
};
util::Mutex _unfinished_lock;
std::optional<Unfinished> _unfinished GUARDED_BY(_unfinished_lock);

bool sum_matches(const MappedFile& file, std::size_t body, std::uint64_t stored_sum) {
  Checksum sum;
  sum.update(file.data(), body);
  return sum.value() == stored_sum;
}

// The kept index of INDEX_FILE, or why there is none to use; `outdated`: of an older format that
// is still read. A file of `verify_later_from` bytes or more is parsed without its checksum,
// which `later` receives: the caller verifies it once the index is in use (finish_loaded_index).
std::optional<Built> read_index_file(const std::string& mark, KeptIndex& why, std::size_t verify_later_from,
                                     std::optional<Unverified>& later, bool& outdated) {
  auto file = std::make_shared<const MappedFile>(INDEX_FILE());
  if (!file->data()) {
    std::error_code ec;
    why = std::filesystem::exists(INDEX_FILE(), ec) ? KeptIndex::damaged : KeptIndex::missing;
    return std::nullopt;
  }
  why = KeptIndex::damaged;
  if (file->size() < sizeof INDEX_MAGIC + sizeof(std::uint64_t)) return std::nullopt;
  const std::size_t body = file->size() - sizeof(std::uint64_t);
  std::uint64_t stored_sum = 0;
  std::memcpy(&stored_sum, file->data() + body, sizeof stored_sum);
  if (file->size() >= verify_later_from) {
    std::optional<Built> kept = parse_index_file(*file, body, mark, why, outdated);
    if (kept) later = Unverified{file, body, stored_sum};
    return kept;
  }
  // The checksum is one pass over the whole file, as long as the parse: it runs beside the
  // parse, on another core, and its verdict is awaited before anything parsed is used. The
  // parse is safe on a damaged file (every count and link is checked), so nothing it does
  // early can go wrong.
  std::future<bool> verified = std::async(std::launch::async, [&file, body, stored_sum] {
    return sum_matches(*file, body, stored_sum);
  });
  std::optional<Built> kept = parse_index_file(*file, body, mark, why, outdated);
  if (!verified.get()) {
    why = KeptIndex::damaged;
    return std::nullopt;
  }
  return kept;
}

// The parse of a kept file's bytes before its checksum.
std::optional<Built> parse_index_file(const MappedFile& file, std::size_t body, const std::string& mark,
                                      KeptIndex& why, bool& outdated) {
  why = KeptIndex::damaged;
  Cursor in(file.data(), body);
  char magic[sizeof INDEX_MAGIC];
  std::uint32_t format = 0, dims = 0;
  std::uint64_t m = 0, ef_construction = 0;
  std::string model, file_mark;
  if (!in.bytes(magic, sizeof magic) || std::memcmp(magic, INDEX_MAGIC, sizeof magic) != 0) return std::nullopt;
  if (!in.pod(format) || (format != INDEX_FORMAT && format != UNALIGNED_INDEX_FORMAT)) {
    why = KeptIndex::other_format;
    return std::nullopt;
  }
  outdated = format != INDEX_FORMAT;
  if (!in.pod(dims) || !in.pod(m) || !in.pod(ef_construction) || !in.text(model, 1024) || !in.text(file_mark, 1024)) {
    return std::nullopt;
  }
  if (dims != DIMS) {
    why = KeptIndex::other_dims;
    return std::nullopt;
  }
  if (model != MODEL_ID) {
    why = KeptIndex::other_model;
    return std::nullopt;
  }
  if (m != HNSW_M || ef_construction != EF_CONSTRUCTION) {
    why = KeptIndex::other_format;
    return std::nullopt;
  }
  if (mark.empty() || file_mark != mark) {
    why = KeptIndex::other_database;
    return std::nullopt;
  }
  Built kept;
  for (const Pool pool : ALL_POOLS) {
    if (!read_graph(in, kept[at(pool)], file, format)) return std::nullopt;
  }
  if (in.left() != 0) return std::nullopt;
  // A chunk is in one pool only.
  if (std::any_of(kept[at(Pool::own)].labels.begin(), kept[at(Pool::own)].labels.end(),
                  [&](const auto& entry) { return kept[at(Pool::remote)].labels.contains(entry.first); })) {
    return std::nullopt;
  }
  why = KeptIndex::loaded;
  return kept;
}

// Reads the rows of `ids` (ascending) as unit vectors of their pools; rows gone meanwhile are
// left out.
PoolRows read_rows(store::Connection& conn, std::span<const std::int64_t> ids) {
  PoolRows out;
  constexpr std::size_t STEP = 500;
  for (std::size_t first = 0; first < ids.size(); first += STEP) {
    const auto some = ids.subspan(first, std::min(STEP, ids.size() - first));
    auto st = conn.prepare("SELECT id, embedding, page_id IS NOT NULL FROM chunks WHERE id IN (" +
                           store::placeholders(some.size()) + ") ORDER BY id");
    st.bind_all(some);
    while (st.step()) {
      out[at(pool_of(st.get<std::int64_t>(2) != 0))].add(st.get<std::int64_t>(0),
                                                          _blob_to_vec(st.get<std::vector<std::byte>>(1)));
    }
  }
  return out;
}

// What a set of chunk ids sums to. Equal digests of the kept file's live ids and of the table's
// ids up to the file's highest say, short of a collision of three independent sums, that the
// two hold the same ids: nothing deleted since and nothing missing. The table's digest comes
// from one pass over an index of the table, which a start at millions of chunks can afford,
// where listing and comparing every id cannot.
struct IdDigest {
  std::int64_t count = 0, sum = 0, mixed = 0;
  void add(std::int64_t id) {
    ++count;
    sum += id;
    mixed += id * MIX % MIX_MODULUS;
  }
  bool operator==(const IdDigest&) const = default;
  // The same arithmetic in SQL over the rows of `chunks` with id <= ?1. SQLite's sum() fails on
  // an integer overflow rather than wrap, so the ids must stay below MAX_ID (the mixed terms
  // below 2^32, their sum far below 2^63 for any table that fits a disk).
  static constexpr std::string_view SQL =
      "SELECT count(*), coalesce(sum(id), 0), coalesce(sum(id * 2654435761 % 4294967291), 0) FROM chunks "
      "WHERE +id <= ?1";
  static constexpr std::int64_t MIX = 2654435761;
  static constexpr std::int64_t MIX_MODULUS = 4294967291;
  static constexpr std::int64_t MAX_ID = std::int64_t{1} << 31;
};

// The chunk ids of the table that `kept` lacks (ascending), with those of `kept` that the table
// lacks marked deleted in it; returns how many were marked.
std::size_t catch_up_ids(store::Connection& conn, Built& kept, std::vector<std::int64_t>& missing) {
  std::int64_t highest = 0;
  IdDigest file_ids;
  for (const Graph& graph : kept) {
    for (const auto& [id, label] : graph.labels) {
      highest = std::max(highest, id);
      file_ids.add(id);
    }
  }
  if (highest < IdDigest::MAX_ID) {
    // "+id" keeps SQLite from a range scan of the table, whose rows carry the vectors: it
    // scans an index of the table instead, a small fraction of the bytes.
    const auto table_ids = conn.query_one<std::int64_t, std::int64_t, std::int64_t>(IdDigest::SQL, highest);
    if (table_ids && std::get<0>(*table_ids) == file_ids.count && std::get<1>(*table_ids) == file_ids.sum &&
        std::get<2>(*table_ids) == file_ids.mixed) {
      // Only chunks stored after the file was written: the ids above its highest.
      missing = conn.query<std::int64_t>("SELECT id FROM chunks WHERE id > ? ORDER BY id", highest);
      return 0;
    }
  }
  // Deletions since, or chunks missing below the highest: every id compared. Listed without
  // ORDER BY, so SQLite reads them from an index rather than the rows, then sorted here.
  std::vector<std::int64_t> table = conn.query<std::int64_t>("SELECT id FROM chunks");
  std::sort(table.begin(), table.end());
  // Dropped since the file was written: marked deleted. (Ids are never reused, so an id in both
  // is the same chunk with the same vector, in the same pool: a chunk never moves between a
  // saved page and a remote one.)
  std::vector<std::int64_t> gone;
  for (const Graph& graph : kept) {
    for (const auto& [id, label] : graph.labels) {
      if (!std::binary_search(table.begin(), table.end(), id)) gone.push_back(id);
    }
  }
  const std::size_t dropped = remove_ids(kept, gone);
  // Stored since (ids above the highest), or missing for any other reason: added.
  missing.clear();
  for (const auto id : table) {
    if (!std::any_of(kept.begin(), kept.end(), [&](const Graph& g) { return g.labels.contains(id); })) {
      missing.push_back(id);
    }
  }
  return dropped;
}

}  // namespace

IndexStart load_index(std::size_t threads, std::size_t finish_later_from) {
  IndexStart result;
  BuildTicket ticket;
  std::optional<Unverified> later;
  bool outdated = false;
  std::optional<Built> kept = read_index_file(database_mark(false), result.kept, finish_later_from, later, outdated);
  std::vector<std::int64_t> add_later;
  if (kept) {
    auto conn = store::get_db();
    Built& built = *kept;
    std::vector<std::int64_t> missing;
    result.dropped = catch_up_ids(*conn, built, missing);
    const std::size_t live = live_count(built);
    const std::size_t deleted = label_count(built) - live;
    // Mostly deleted vectors, or mostly missing ones: a fresh build is as quick and leaves a
    // compact graph.
    if (deleted > live || missing.size() > live) {
      result.kept = KeptIndex::mostly_stale;
      kept.reset();
    } else if (later) {
      // Added once the index is in use: a few thousand vectors take seconds.
      add_later = std::move(missing);
      result.to_add = add_later.size();
    } else if (!missing.empty()) {
      auto rows = read_rows(*conn, missing);
      for (const Pool pool : ALL_POOLS) {
        Rows& r = rows[at(pool)];
        append(built[at(pool)], r.ids, r.rows.data(), threads);
        result.added += r.ids.size();
      }
    }
  }
  if (kept) {
    result.state = IndexStart::State::loaded;
    result.finished = !later;
    // A file of the older format is written anew in the current one at the next save.
    if (ticket.publish(std::move(*kept), result.added == 0 && result.dropped == 0 && !outdated) && later) {
      util::MutexLock lock(_unfinished_lock);
      _unfinished = Unfinished{std::move(later), std::move(add_later), ticket.generation()};
    }
    return result;
  }
  PoolRows rows;
  {
    auto conn = store::get_db();
    rows = read_all_rows(*conn);
  }
  result.state = rows[at(Pool::own)].ids.empty() && rows[at(Pool::remote)].ids.empty() ? IndexStart::State::empty
                                                                                      : IndexStart::State::rebuilt;
  ticket.publish(build_from(std::move(rows), threads));
  return result;
}

namespace {

// Whether the live index is still the one of the build published under `generation` (no newer
// build has replaced it).
bool still_published(std::uint64_t generation) {
  util::MutexLock lock(_hnsw_lock);
  return _build_published == generation;
}

// Adds the chunks a loaded file lacked to the live index, a batch at a time so that searches
// wait at most one batch's additions for the lock.
void add_missing(std::span<const std::int64_t> missing, std::uint64_t generation, const std::atomic<bool>* stop) {
  // Two threads' worth (add_rows gives a thread 256 points at least): about a quarter of a
  // second under the lock at millions of vectors.
  constexpr std::size_t BATCH = 512;
  auto conn = store::get_db();
  for (std::size_t first = 0; first < missing.size(); first += BATCH) {
    if (stop && stop->load()) return;
    const auto batch = missing.subspan(first, std::min(BATCH, missing.size() - first));
    PoolRows rows = read_rows(*conn, batch);
    {
      util::MutexLock lock(_hnsw_lock);
      // A newer build read the table after the load: it holds these already.
      if (_build_published != generation) return;
      for (const Pool pool : ALL_POOLS) add_locked(rows[at(pool)].ids, std::move(rows[at(pool)].rows), pool);
    }
    // A chunk deleted between the read and the addition was passed over by the deletion's
    // removal (not yet in the index then): its vector leaves now. Later deletions remove it
    // as usual.
    const auto still = conn->query<std::int64_t>("SELECT id FROM chunks WHERE id IN (" +
                                                 store::placeholders(batch.size()) + ") ORDER BY id", batch);
    std::vector<std::int64_t> gone;
    std::set_difference(batch.begin(), batch.end(), still.begin(), still.end(), std::back_inserter(gone));
    _remove_from_index(gone);
  }
}

}  // namespace

bool finish_loaded_index(const std::atomic<bool>* stop) {
  std::optional<Unfinished> pending;
  {
    util::MutexLock lock(_unfinished_lock);
    pending.swap(_unfinished);
  }
  if (!pending) return true;
  add_missing(pending->missing, pending->generation, stop);
  if (!pending->file || (stop && stop->load())) return true;
  const bool intact = sum_matches(*pending->file->file, pending->file->body, pending->file->sum);
  const std::uint64_t generation = pending->generation;
  pending.reset();  // the file's read-only mapping goes now; the graphs keep their blocks' own
  if (intact) return true;
  // A newer build has replaced what was loaded already: nothing of the file is in use.
  if (!still_published(generation)) return false;
  build_index();
  return false;
}

std::uint64_t _index_checksum(std::span<const std::byte> bytes) {
  Checksum sum;
  sum.update(bytes.data(), bytes.size());
  return sum.value();
}

bool _index_needs_saving() {
  util::MutexLock lock(_hnsw_lock);
  return _generation != _saved_generation;
}

bool save_index() {
  // One write at a time (the writer thread and a stop may both ask).
  static util::Mutex save_lock;
  util::MutexLock saving(save_lock);
  if (!_index_needs_saving()) return false;
  const std::string mark = database_mark(true);
  std::optional<util::AtomicFile> file;
  std::uint64_t generation = 0;
  {
    util::MutexLock lock(_hnsw_lock);
    generation = _generation;
    if (std::any_of(_hnsw.begin(), _hnsw.end(), [](const Graph& g) { return g.index != nullptr; })) {
      // Written to the page cache under the lock (a fraction of a second at 100,000 vectors);
      // the slow part, fsync and rename, runs after it.
      file.emplace(INDEX_FILE());
      IndexWriter out(*file);
      write_index_locked(out, mark);
      out.finish();
    }
  }
  if (file) {
    file->commit();
  } else {
    // No vectors: no file, so that a later start rebuilds from the table.
    std::error_code ec;
    std::filesystem::remove(INDEX_FILE(), ec);
  }
  util::MutexLock lock(_hnsw_lock);
  _saved_generation = std::max(_saved_generation, generation);
  return true;
}

// ---- rankings -----------------------------------------------------------------------------------

namespace {

// The query's vector. The search page asks for the same query twice in a row (the own pages'
// ranking, then friends' pages), so each thread keeps its last one: the model runs once. It is
// kept only while the model that made it is the one published: a model dropped or failing
// fails the search as before.
std::vector<float> query_vector(std::string_view query) {
  thread_local std::shared_ptr<const SessionPair> last_model;
  thread_local std::string last_query;
  thread_local std::vector<float> last_vector;
  const auto model = _ready_session();
  if (model != last_model || last_query != query) {
    last_model.reset();  // a failure below leaves nothing to reuse
    const Matrix vector = embed({std::string(query)}, true).to_float32();
    last_vector.assign(vector.float32(0).begin(), vector.float32(0).end());
    last_query = query;
    last_model = model;
  }
  return last_vector;
}

bool pool_is_empty(Pool pool) { return _indexed_hint[at(pool)].load(std::memory_order_relaxed) == 0; }

// The nearest chunks of one pool with their rows, nearest first: (chunk hit, owner id, text) for
// each hit whose row still exists and belongs to that pool (a saved page for own, a remote page
// for remote).
struct OwnedHit {
  std::int64_t owner = 0;
  double score = 0;
  const std::string* text = nullptr;
};
struct PoolHits {
  std::unordered_map<std::int64_t, std::string> texts;  // by chunk id
  std::vector<OwnedHit> hits;
};
PoolHits pool_hits(std::span<const float> query_vector, std::size_t limit, Pool pool, store::Connection* db) {
  PoolHits out;
  // Several chunks of one page collapse into one result: ask for three per page wanted.
  const auto hits =
      _nearest_chunks(query_vector, std::min(limit, std::numeric_limits<std::size_t>::max() / 3) * 3, pool);
  if (hits.empty()) return out;
  std::vector<std::int64_t> chunk_ids;
  chunk_ids.reserve(hits.size());
  for (const auto& h : hits) chunk_ids.push_back(h.chunk_id);
  std::unordered_map<std::int64_t, std::int64_t> owner;
  {
    ConnectionFor conn(db);
    const std::string column = pool == Pool::own ? "page_id" : "remote_page_id";
    for (auto& [id, owner_id, text] : conn->query<std::int64_t, std::optional<std::int64_t>, std::string>(
             "SELECT id, " + column + ", chunk_text FROM chunks WHERE id IN (" + store::placeholders(chunk_ids.size()) +
                 ")",
             chunk_ids)) {
      if (!owner_id) continue;  // a chunk of the other kind of page
      owner.emplace(id, *owner_id);
      out.texts.emplace(id, std::move(text));
    }
  }
  for (const auto& h : hits) {
    const auto found = owner.find(h.chunk_id);
    if (found == owner.end()) continue;  // gone
    out.hits.push_back({found->second, h.score, &out.texts.at(h.chunk_id)});
  }
  return out;
}

// The best chunk of each owner, best first (equal scores keep the order first met); a later hit
// of the same owner replaces its best only with a strictly higher score.
template <class Hit>
std::vector<Hit> best_per_owner(const PoolHits& found, std::size_t limit) {
  std::vector<Hit> out;  // in the order first met
  std::unordered_map<std::int64_t, std::size_t> position;
  for (const auto& h : found.hits) {
    const auto [where, fresh] = position.try_emplace(h.owner, out.size());
    if (fresh) {
      out.push_back({h.owner, h.score, *h.text});
    } else if (h.score > out[where->second].score) {
      out[where->second].score = h.score;
      out[where->second].chunk_text = *h.text;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

std::vector<SemanticHit> semantic_search(std::string_view query, std::size_t limit, store::Connection* db) {
  if (pool_is_empty(Pool::own)) return {};
  return _semantic_search_vector(query_vector(query), limit, db);
}

std::vector<RemoteSemanticHit> remote_semantic_search(std::string_view query, std::size_t limit,
                                                      store::Connection* db) {
  if (pool_is_empty(Pool::remote)) return {};
  return _remote_semantic_search_vector(query_vector(query), limit, db);
}

std::vector<RemoteSemanticHit> _remote_semantic_search_vector(std::span<const float> query_vector,
                                                              std::size_t limit, store::Connection* db) {
  return best_per_owner<RemoteSemanticHit>(pool_hits(query_vector, limit, Pool::remote, db), limit);
}

std::vector<SemanticHit> _semantic_search_vector(std::span<const float> query_vector, std::size_t limit,
                                                 store::Connection* db) {
  return best_per_owner<SemanticHit>(pool_hits(query_vector, limit, Pool::own, db), limit);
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
  const auto unreranked = [&] {
    out.clear();
    for (std::size_t i = 0; i < std::min(limit, fused.size()); ++i) out.push_back({fused[i], chunk_of(fused[i])});
    return out;
  };
  // Reranking that cannot happen (no cross-encoder in its folder, or one that does not load)
  // gives the results of no reranking, not a head in fused order cut short at RERANK_TAIL_END.
  // The cross-encoder is loaded in the background, never on a search: until it is ready, the
  // same.
  if (!use_reranker || !_ready_reranker()) return unreranked();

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
    return unreranked();  // the cross-encoder failed on this query: as without it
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
// Lock order: _reranker_lock, then _reranker_state_lock; never the other way.
util::Mutex _reranker_lock;  // held while the reranker is created or dropped: one at a time
// The published reranker (session and tokenizer together): empty, or complete. Behind a leaf
// lock of its own, held only to copy the pointer, rather than in a std::atomic<std::shared_ptr>:
// this standard library's atomic shared_ptr lets a reader's unlock go unordered with the next
// writer, which ThreadSanitizer rightly reports once the loader runs beside searches.
util::Mutex _reranker_ptr_lock;
std::shared_ptr<const SessionPair> _reranker GUARDED_BY(_reranker_ptr_lock);

std::shared_ptr<const SessionPair> published_reranker() {
  util::MutexLock lock(_reranker_ptr_lock);
  return _reranker;
}
void publish_reranker(std::shared_ptr<const SessionPair> pair) {
  util::MutexLock lock(_reranker_ptr_lock);
  _reranker = std::move(pair);
}

// Size and modification time of the reranker's two files: a failed load is remembered for the
// files as they were, so that searches do not load a broken file again each time, while a file
// put in its place is tried at the next call.
struct FilesStamp {
  std::uintmax_t model_size = 0, tokenizer_size = 0;
  std::filesystem::file_time_type model_time, tokenizer_time;
  bool operator==(const FilesStamp&) const = default;
};

// Held only briefly (never during a load), so that a search asking whether the reranker is
// ready never waits for one.
util::Mutex _reranker_state_lock;
util::CondVar _reranker_loader_ended;  // _reranker_loading became false
bool _reranker_loading GUARDED_BY(_reranker_state_lock) = false;  // a background load runs
std::optional<FilesStamp> _reranker_failed_for GUARDED_BY(_reranker_state_lock);
std::exception_ptr _reranker_error GUARDED_BY(_reranker_state_lock);

FilesStamp stamp_of(const std::filesystem::path& dir) {
  std::error_code ec;
  FilesStamp s;
  s.model_size = std::filesystem::file_size(dir / "model.onnx", ec);
  s.model_time = std::filesystem::last_write_time(dir / "model.onnx", ec);
  s.tokenizer_size = std::filesystem::file_size(dir / "tokenizer.json", ec);
  s.tokenizer_time = std::filesystem::last_write_time(dir / "tokenizer.json", ec);
  return s;
}

bool files_present(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / "model.onnx", ec) && std::filesystem::exists(dir / "tokenizer.json", ec);
}
}  // namespace

std::shared_ptr<const SessionPair> _get_reranker() {
  if (auto pair = published_reranker()) return pair;
  util::MutexLock lock(_reranker_lock);
  if (auto pair = published_reranker()) return pair;
  const auto dir = RERANKER_DIR();
  // Missing files are not remembered: files placed there later are found by the next call.
  if (!files_present(dir)) return nullptr;
  const FilesStamp stamp = stamp_of(dir);
  {
    util::MutexLock state(_reranker_state_lock);
    if (_reranker_failed_for == stamp && _reranker_error) std::rethrow_exception(_reranker_error);
  }
  try {
    auto pair = _load_session_pair(dir);
    publish_reranker(pair);
    util::MutexLock state(_reranker_state_lock);
    _reranker_failed_for.reset();
    _reranker_error = nullptr;
    return pair;
  } catch (...) {
    util::MutexLock state(_reranker_state_lock);
    _reranker_failed_for = stamp;
    _reranker_error = std::current_exception();
    throw;
  }
}

std::shared_ptr<const SessionPair> _ready_reranker() {
  if (auto pair = published_reranker()) return pair;
  const auto dir = RERANKER_DIR();
  if (!files_present(dir)) return nullptr;
  util::MutexLock state(_reranker_state_lock);
  if (_reranker_loading || _reranker_failed_for == stamp_of(dir)) return nullptr;
  _reranker_loading = true;
  // Detached like the embedding model's loader; _unload_reranker waits for it.
  std::thread([] {
    util::lower_this_threads_priority();  // background work: the web interface goes first
    try {
      _get_reranker();
    } catch (const std::exception&) {
      // Remembered by _get_reranker for these files: searches go on without reranking.
    }
    util::MutexLock done(_reranker_state_lock);
    _reranker_loading = false;
    _reranker_loader_ended.notify_all();
  }).detach();
  return nullptr;
}

void _unload_reranker() {
  {
    util::MutexLock state(_reranker_state_lock);
    while (_reranker_loading) _reranker_loader_ended.wait(_reranker_state_lock);
  }
  util::MutexLock lock(_reranker_lock);
  publish_reranker(nullptr);
  util::MutexLock state(_reranker_state_lock);
  _reranker_failed_for.reset();
  _reranker_error = nullptr;
}

#else  // no cross-encoder without ONNX Runtime

std::shared_ptr<const SessionPair> _get_reranker() { return nullptr; }
std::shared_ptr<const SessionPair> _ready_reranker() { return nullptr; }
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
