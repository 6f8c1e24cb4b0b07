// The in-memory vector index over every stored chunk (HNSW, cosine distance) and the rankings
// built on it: semantic_search (nearest chunks to pages), hybrid_search (reciprocal rank fusion
// with the BM25 order, optionally reranked) and rerank (a cross-encoder in RERANKER_DIR).
//
// Contracts:
//  - One live index per process. The index and its id list change together under one lock:
//    the vector under label i belongs to chunk _hnsw_ids[i]. Only in-memory index work happens
//    under that lock: no model is loaded, no database is read, no other lock is taken.
//  - The index is kept on disk in INDEX_FILE, beside the database, with what identifies it
//    (model, dimensions, graph parameters, the database's mark). load_index at start-up takes
//    it when it matches and brings it up to the `chunks` table; anything else rebuilds.
//    save_index writes it whole or not at all; IndexSaver (index_saver.hpp) calls it in the
//    background after changes and at the stop. build_index replaces the live index whole from
//    the table; compact_index (run by IndexSaver before a write) replaces one pool's graph from
//    that pool's rows when deleted vectors fill half of it; changes made while a load, build or
//    compaction runs are replayed into the new graphs, so none is lost.
//  - A vector leaves the index (marked deleted in the graph) as soon as the deletion of its chunk
//    row commits, whatever deleted it: the store tells the index (set_deleted_chunks_listener).
//    So a removed subscription's vectors go with its remote pages, and a friend's replaced or
//    removed page's vectors with its chunk rows.
//  - Two candidate pools, each a graph of its own: the chunks of the user's own saved pages,
//    ranked by semantic_search, and those of remote pages (friends'), ranked by
//    remote_semantic_search. However many friends' pages lie nearer a query, they never take
//    a place among the candidates of the user's own pages.
//  - An optional `db` is the caller's connection, used unchanged; without one a pooled
//    connection is taken and given back before the call returns, on failure too.
//  - Failures (the model, the index query, the database) are thrown to the caller; the search
//    page then keeps its BM25 order. rerank never throws for missing reranker files: it gives
//    the documents' own order with neutral scores. No failure of the cross-encoder ever fails
//    hybrid_search.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/sqlite.hpp"
#include "semantic/embed.hpp"

namespace bracken::semantic {

// Index parameters.
inline constexpr std::size_t HNSW_M = 16;
inline constexpr std::size_t EF_CONSTRUCTION = 200;
inline constexpr std::size_t EF_SEARCH = 50;
inline constexpr std::size_t INITIAL_CAPACITY = 1024;  // also the least capacity of a build
// Rows read per query during a build. (The embedding batch of embed.hpp owns the name
// BATCH_SIZE in this namespace.)
inline constexpr std::size_t INDEX_BATCH_SIZE = 50'000;
// Reciprocal rank fusion: 1 / (RRF_K + rank), rank counted from 1.
inline constexpr double RRF_K = 60.0;
// With the reranker: the first RERANK_HEAD fused pages are reranked, then fused ranks up to
// RERANK_TAIL_END follow.
inline constexpr std::size_t RERANK_HEAD = 20;
inline constexpr std::size_t RERANK_TAIL_END = 30;
// Characters (code points) of the best chunk, or of the body, in a reranker document.
inline constexpr std::size_t PREVIEW_CHARS = 200;

// ~/.bracken/models/cross-encoder, from $HOME at each call; holds model.onnx and tokenizer.json.
std::filesystem::path RERANKER_DIR();
// ~/.bracken/vector_index.bin, beside index.db: the kept vector index.
std::filesystem::path INDEX_FILE();
// The setting that holds the database's mark: 32 random hexadecimal digits, made at the first
// write of a kept index and written into its header. A kept index whose mark differs (another
// database, a copied or replaced index.db) is never loaded.
inline constexpr std::string_view INDEX_MARK_SETTING = "vector_index_mark";

// ---- the live index ---------------------------------------------------------------------------

// The candidate pool of a chunk: a saved page's (own) or a remote page's (remote).
enum class Pool : std::uint8_t { own = 0, remote = 1 };

// Rebuilds the live index from the whole `chunks` table (no rows: no index), adding the vectors
// from `threads` threads (0: one per core). Throws on an unreadable table or a blob of the wrong
// width (BlobSizeError), leaving the live index as it was.
void build_index(store::Connection* db = nullptr, std::size_t threads = 0);

// A pool's graph keeps the slot of every vector marked deleted until it is rebuilt. Once it
// holds as many deleted vectors as live ones, and at least COMPACTION_FLOOR of them, it is due
// for a compaction. (Below the floor the slots cost little, and a graph rebuilt from fewer
// vectors than INITIAL_CAPACITY would not shrink anyway: a build never takes less.)
inline constexpr std::size_t COMPACTION_FLOOR = INITIAL_CAPACITY;
// Whether a pool's graph is due for a compaction.
bool _compaction_due();
// Rebuilds each pool's graph that is due from that pool's rows of the `chunks` table, from
// `threads` threads (0: one per core, at the caller's priority), and replaces that graph alone:
// the other pool's live graph is kept as it is. Changes made meanwhile are replayed into the
// rebuilt graph as for build_index; a full build started after the compaction wins over it.
// A set `cancel` (looked at between rows read and between points added) stops it soon after:
// nothing of that pool is published, and the live index stays as it was. Returns whether a
// graph was replaced. Throws as build_index (the live graph then stays as it was).
bool compact_index(const std::atomic<bool>* cancel = nullptr, std::size_t threads = 0);
// Test hook: called by compact_index on its thread after a pool's rows are read and again after
// its graph is built (before it is published; never for a cancelled build), with the
// compaction's cancel flag (may be null). An empty function removes it.
enum class CompactionStep { rows_read, built };
using CompactionHook = std::function<void(Pool, CompactionStep, const std::atomic<bool>* cancel)>;
void _on_compaction_step(CompactionHook hook);

// Why the kept index was or was not used.
enum class KeptIndex {
  loaded,          // it matched and was loaded
  missing,         // no file
  damaged,         // unreadable, truncated, or its checksum or structure is wrong
  other_format,    // another file format or other graph parameters
  other_model,     // made with another embedding model
  other_dims,      // vectors of another width
  other_database,  // made for another database (or this one has no mark yet)
  mostly_stale,    // more of it deleted or missing than live: rebuilt for a compact graph
};
struct IndexStart {
  enum class State { loaded, rebuilt, empty } state = State::empty;
  KeptIndex kept = KeptIndex::missing;
  std::size_t added = 0;    // loaded: chunks stored after the file was written
  std::size_t dropped = 0;  // loaded: chunks in the file deleted since
  std::size_t to_add = 0;   // loaded: chunks stored since the file was written, left to finish_loaded_index
  bool finished = true;     // loaded: false while finish_loaded_index has work left (to_add, the checksum)
};
// Kept files of at least this many bytes (some 40,000 vectors) are put to use at once when the
// caller asks for it, and finished afterwards (finish_loaded_index): the checksum is one pass over
// the whole file, and adding the vectors stored since takes half a millisecond each; at
// millions of vectors either would hold up a start for seconds.
inline constexpr std::size_t FINISH_LATER_BYTES = std::size_t{64} << 20;
// Start-up: the live index from INDEX_FILE when it matches this model and database, with the
// chunks stored since added and those deleted since dropped; otherwise a rebuild as
// build_index (on `threads` threads, 0: every core). Needs no model. A damaged file means a
// rebuild, never a crash. Throws as build_index (the live index then stays as it was).
// The file's level-0 blocks (links and vectors) are mapped, not read: pages are copied only as
// changes write to them, so a start costs neither a copy of the file nor its size twice. (So
// the file must never be truncated in place while it is in use; Bracken only replaces it.)
// A file of `finish_later_from` bytes or more is put to use after checks of its structure alone
// (every count, link and label: nothing in it can make a search read out of bounds), with the
// chunks deleted since dropped but those stored since not yet added; finish_loaded_index then
// adds them and verifies the checksum. Smaller files are finished here.
IndexStart load_index(std::size_t threads = 0, std::size_t finish_later_from = SIZE_MAX);
// Finishes what load_index left for later, if anything: adds the chunks stored after the file
// was written (in batches, searches going on between them; none when a newer build has
// replaced the loaded index), then verifies the file's checksum. True when the checksum matched
// or nothing waited. A mismatch means the file was damaged on disk: the index is rebuilt from
// the table (as build_index, unless a newer build has replaced the loaded index already) and the
// answer is false. A set `stop` (looked at between batches) ends it early, answering true: the
// chunks not yet added are added at the next start. Throws store::Error for the database and as
// build_index.
bool finish_loaded_index(const std::atomic<bool>* stop = nullptr);

// Writes the live index to INDEX_FILE (temporary file, fsync, rename, fsync of the folder) when
// it changed since the last write or load; no index: removes the file. Returns whether it
// wrote. Holds the index lock while the graph is copied into the file's page cache, not during
// the fsync. Makes the database's mark when it has none. Throws std::system_error or
// store::Error, leaving an earlier file in place.
bool save_index();
// Whether the live index changed since it was last written or loaded.
bool _index_needs_saving();
// The checksum that ends a kept index file, over all the bytes before it.
std::uint64_t _index_checksum(std::span<const std::byte> bytes);

// Adds float32 vectors (one row per id, same order) to the graph of `pool`, under the labels that
// continue its count, creating it (capacity INITIAL_CAPACITY) when none exists and growing it to
// max(2 x needed, 2 x capacity) when needed = present + added would exceed the capacity.
// The store operations of embed.hpp call this after their commit.
void _add_to_index(std::span<const std::int64_t> ids, const Matrix& vectors, Pool pool);
// Marks the vectors of these chunk ids deleted, in whichever pool holds them (ids not in the
// index are passed over). Called
// through the store's listener after every commit that deleted chunk rows.
void _remove_from_index(std::span<const std::int64_t> ids);

// What the live index holds now (tests, benchmarks, diagnostics): one pool's graph, or without
// a pool the sums over both.
struct IndexStats {
  bool exists = false;
  std::size_t size = 0;      // live vectors
  std::size_t capacity = 0;  // 0 when there is no index
  std::size_t deleted = 0;   // vectors marked deleted (still taking their slot until a build or compaction)
};
IndexStats _index_stats(std::optional<Pool> pool = std::nullopt);
// The chunk ids of the live vectors, by label: one pool's, or without a pool the own pool's
// followed by the remote pool's.
std::vector<std::int64_t> _indexed_ids(std::optional<Pool> pool = std::nullopt);
// Drops the live index (tests; the next addition or build creates one).
void _clear_index();

// One nearest chunk of a query: its id and score (1 - cosine distance).
struct ChunkHit {
  std::int64_t chunk_id = 0;
  double score = 0;
};
// The k nearest labels of one pool's graph translated into chunk ids, nearest first (at most the
// number of its vectors; none without an index). `query_vector` is DIMS floats, scaled to unit
// length here.
std::vector<ChunkHit> _nearest_chunks(std::span<const float> query_vector, std::size_t k, Pool pool = Pool::own);

// ---- rankings -----------------------------------------------------------------------------------

struct SemanticHit {
  std::int64_t page_id = 0;
  double score = 0;  // cosine similarity, at most 1
  std::string chunk_text;
};

// Saved pages by similarity to the query, best first, at most `limit`. No index (or an empty
// one): the empty list, without embedding the query or loading the model.
std::vector<SemanticHit> semantic_search(std::string_view query, std::size_t limit = 100,
                                         store::Connection* db = nullptr);
// The same after the embedding: `query_vector` is DIMS unit-length floats.
std::vector<SemanticHit> _semantic_search_vector(std::span<const float> query_vector,
                                                 std::size_t limit = 100,
                                                 store::Connection* db = nullptr);

// One remote (friend's) page found by meaning.
struct RemoteSemanticHit {
  std::int64_t remote_page_id = 0;
  double score = 0;  // cosine similarity, at most 1
  std::string chunk_text;
};

// Remote pages by similarity to the query, from the remote pool alone, best first, at most
// `limit`. No remote vectors: the empty list, without embedding the query. The query's vector is
// shared with a semantic_search of the same text just before on the same thread.
std::vector<RemoteSemanticHit> remote_semantic_search(std::string_view query, std::size_t limit = 50,
                                                      store::Connection* db = nullptr);
// The same after the embedding: `query_vector` is DIMS unit-length floats.
std::vector<RemoteSemanticHit> _remote_semantic_search_vector(std::span<const float> query_vector,
                                                              std::size_t limit = 50,
                                                              store::Connection* db = nullptr);

struct HybridHit {
  std::int64_t page_id = 0;
  std::string chunk_text;  // the best chunk; empty for a page without a semantic hit
};

// The fused ranking of the BM25 ids (in BM25 order) with semantic_search(query, 100): at most
// `limit` pages, or at most RERANK_TAIL_END pages when use_reranker and a cross-encoder reranks
// the head. Reranking asked for but not possible (no cross-encoder, one that fails to load or
// to run, or one still loading in the background) gives exactly the ranking without reranking.
// Never loads the cross-encoder itself: see _ready_reranker.
std::vector<HybridHit> hybrid_search(std::string_view query, std::span<const std::int64_t> bm25_ids,
                                     std::size_t limit = 10, store::Connection* db = nullptr,
                                     bool use_reranker = false);

// One cross-encoder document of a head page: "{title}. {preview}".
struct RerankDocument {
  std::int64_t page_id = 0;
  std::string text;
};
// The documents of the head pages that exist in `pages`, in head order. The preview is the
// first PREVIEW_CHARS code points of the page's best chunk (`best_chunks`, by page id) or, for a
// page without one, of its body.
std::vector<RerankDocument> _rerank_documents(
    std::span<const std::int64_t> head, const std::unordered_map<std::int64_t, std::string>& best_chunks,
    store::Connection& db);

// ---- the cross-encoder --------------------------------------------------------------------------

struct RerankHit {
  std::size_t index = 0;  // into the document list
  double score = 0;
};

// The cross-encoder of RERANKER_DIR, loaded once and shared without a lock afterwards; null
// while model.onnx or tokenizer.json is missing there (looked for again at every call), and
// always null in a build without ONNX Runtime.
// Throws ModelError or TokenizerError when the files exist but cannot be loaded; that failure
// is thrown again without a new load until either file changes (size or modification time).
std::shared_ptr<const SessionPair> _get_reranker();
// The published cross-encoder, never waiting: when there is none, files are in RERANKER_DIR and
// they have not failed to load already, starts a background thread that loads it
// (_get_reranker) and returns null meanwhile. Any thread.
std::shared_ptr<const SessionPair> _ready_reranker();
// Waits for a background load, then drops the published reranker and a remembered failure
// (tests).
void _unload_reranker();

// Document indexes by cross-encoder score, best first (equal scores keep document order), at
// most `limit`. Without a reranker: (i, 0.0) for the first `limit` documents in their order.
std::vector<RerankHit> rerank(std::string_view query, const std::vector<std::string>& documents,
                              std::size_t limit = 10);

}  // namespace bracken::semantic
