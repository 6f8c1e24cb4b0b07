// Text to vectors: the embedding model (ONNX Runtime session + WordPiece tokenizer, loaded once
// per process), the chunking of a page into texts, and the vector rows of the `chunks` table.
//
// Contracts:
//  - chunk_text (given a tokenizer) and the blob/half-float conversions need no model and no
//    ONNX Runtime.
//  - Every other function here exists in every build. A build without ONNX Runtime has a null
//    model: whatever needs the model throws ModelError (unavailable), model_status says failed,
//    and semantic search is simply off. Only src/semantic/ knows which build it is; the
//    session's ONNX Runtime types live in semantic/session.hpp, private to this module.
//  - embed returns one unit-length row of DIMS values per text (a zero row stays zero); an empty
//    list gives a 0 x DIMS float32 matrix without touching the model.
//  - The model pair is published at most once, whole (session and tokenizer together); a failed
//    load publishes nothing, so the next call tries again. After that the pair is shared by all
//    threads without a lock; the pointer to it is copied under a leaf lock held for the copy
//    alone, so that no reader ever waits for a load.
//  - The store operations embed before they write, so a model failure leaves old rows in place.
//    Each owns its transaction: it opens one of its own on the connection it is given (which
//    must have none open: store::Error otherwise, and nothing written) once the model has run,
//    and commits it.
//  - Stored blobs are DIMS little-endian values: float16 (768 bytes) when the embedding came
//    back compressed, float32 (1536 bytes) otherwise. Every reader takes both, told apart by
//    length, so the setting can change at any time without a reindex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "semantic/tokenizer.hpp"

namespace bracken::semantic {

inline constexpr std::string_view MODEL_ID = "Snowflake/snowflake-arctic-embed-s";
inline constexpr std::size_t DIMS = 384;
inline constexpr std::size_t MAX_TOKENS = 512;
inline constexpr std::string_view QUERY_PREFIX =
    "Represent this sentence for searching relevant passages: ";
inline constexpr std::size_t BATCH_SIZE = 32;

// ~/.bracken/models/snowflake-arctic-embed-s, from $HOME at each call.
std::filesystem::path MODEL_DIR();

// ---- half precision -------------------------------------------------------------------------

// IEEE 754 binary16 bits, rounded to nearest even (overflow gives infinity, NaN stays NaN).
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t bits);

// ---- matrices -------------------------------------------------------------------------------

enum class Precision { float32, float16 };

// rows x DIMS, row-major, in one element type. Default: 0 x DIMS float32.
class Matrix {
 public:
  Matrix() = default;
  Matrix(std::size_t rows, Precision precision);  // zero-filled

  std::size_t rows() const { return rows_; }
  static constexpr std::size_t cols() { return DIMS; }
  Precision precision() const { return precision_; }

  // Element as float, whatever the storage.
  float at(std::size_t row, std::size_t col) const;
  // Storage of one row; float32() only on float32 matrices, float16() only on float16 ones
  // (std::logic_error otherwise).
  std::span<float> float32(std::size_t row);
  std::span<const float> float32(std::size_t row) const;
  std::span<const std::uint16_t> float16(std::size_t row) const;

  // The same values in float16 (rounded) / float32 (widened); a copy when already so.
  Matrix to_float16() const;
  Matrix to_float32() const;

 private:
  std::size_t rows_ = 0;
  Precision precision_ = Precision::float32;
  std::vector<float> f32_;
  std::vector<std::uint16_t> f16_;
};

// ---- chunking -------------------------------------------------------------------------------

// The chunk texts of a page, in order; "" stands for a missing title or body. Each chunk is
// "{title}: " and text of the body, budgeted in `tokenizer`'s tokens so that the model reads
// every chunk whole (MAX_TOKENS with its special tokens): every token of the kept paragraphs
// (those of 20 characters or more) reaches some vector.
// A paragraph that fits is one chunk, as written; a longer one gathers whole sentences, joined
// by single blanks, while they fit; a sentence that alone does not fit is cut into windows of
// whole words that overlap by up to 50 tokens, the last one reaching the sentence's end. A
// word that alone does not fit (a run of CJK text, say) is cut where the tokenizer cuts it.
// A title that would take more than half of what the model reads is cut after whole words in
// the prefix (a page of no kept paragraph gets its whole title as its one chunk).
// The tokenizer is read only when there is a paragraph to cut; see _nothing_to_chunk.
std::vector<std::string> chunk_text(std::string_view title, std::string_view body, const Tokenizer& tokenizer);
// Whether chunk_text gives no chunk at all (no title, no kept paragraph): needs no tokenizer.
bool _nothing_to_chunk(std::string_view title, std::string_view body);
// The one chunk of a friend's page: "{title}: {note}", or the title when the note is empty.
// Returned as it is when the model reads it whole (MAX_TOKENS with its special tokens);
// otherwise its longest start of whole words (or word parts, cut as chunk_text cuts them) that
// the model reads, joined by single blanks. "" for blank text.
std::string remote_chunk_text(std::string_view title, std::string_view note, const Tokenizer& tokenizer);

// ---- blobs ----------------------------------------------------------------------------------

// A stored vector whose length is neither DIMS float16 nor DIMS float32 values.
class BlobSizeError : public std::runtime_error {
 public:
  explicit BlobSizeError(std::size_t size);
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
};

// 768 bytes: DIMS float16 widened to float; 1536 bytes: DIMS float32. Throws BlobSizeError.
std::vector<float> _blob_to_vec(std::span<const std::byte> blob);
// DIMS float32 values, little-endian (1536 bytes).
std::vector<std::byte> _vec_to_blob(std::span<const float> vec);
// Row `row` of m in m's own precision: 768 bytes of float16 or 1536 of float32, little-endian.
std::vector<std::byte> _row_to_blob(const Matrix& m, std::size_t row);

// Rounds to float16 when the setting compress_embeddings is "1" (read at every call; a
// failure to read it means no compression); else returns the matrix unchanged.
Matrix _maybe_compress(Matrix m);
// A float16 matrix widened to float32; any other returned unchanged.
Matrix _decompress(Matrix m);

// ---- the model --------------------------------------------------------------------------------

// Loading or running the model failed.
class ModelError : public std::runtime_error {
 public:
  enum class Kind {
    load,  // session or tokenizer could not be created
    run,   // the model run failed or gave output of an unexpected shape
    not_ready,  // the model is still being fetched or loaded (in the background): try later
    unavailable,  // this build has no ONNX Runtime: there is no model, now or later
  };
  ModelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// ---- the model's state ----------------------------------------------------------------------
//
// The model is fetched and loaded on a background thread of its own (the loader), never on
// the thread that asks for it: a request that needs the model while it is not ready starts the
// loader and goes on without it. When a load succeeds and semantic search is on, the loader
// embeds every page and remote page that has no vectors yet (those saved while the model was
// not ready) before it ends. Building the vector index from the stored vectors stays with the
// caller (start-up preload, re-embedding).

enum class ModelState {
  not_loaded,   // nothing asked for the model yet
  downloading,  // the loader is fetching the model files from the Hub
  loading,      // the loader is creating the session and tokenizer
  ready,        // published: embed works
  failed,       // the last load failed (reason, and when it may be tried again)
};

struct ModelStatus {
  ModelState state = ModelState::not_loaded;
  std::uintmax_t bytes_done = 0, bytes_total = 0;  // downloading: the model file so far
  std::string reason;                              // failed: what went wrong
  // failed: not tried again before this time (the Hub could not be reached); none: tried again
  // the next time the model is needed.
  std::optional<std::chrono::system_clock::time_point> retry_at;
  bool catching_up = false;  // ready, and the loader still embeds pages saved meanwhile
};

// The model's state now. Any thread; never waits for the loader.
ModelStatus model_status();

// Starts the loader unless the model is ready, the loader runs, or the last failure's retry
// time has not come. Returns at once. Built without ONNX Runtime: does nothing.
void start_model_load();

// The loaded pair: an inference session and its tokenizer (defined in semantic/session.hpp,
// in builds with ONNX Runtime only; elsewhere a pointer to it is only ever null).
struct SessionPair;

// Who a session runs for. A foreground session spreads each run over ONNX Runtime's own pool
// of worker threads, which run at the program's priority; a background session runs on the
// calling thread alone (one intra-op thread, no pool), so a lowered caller is all there is of it
// and the web interface's thread keeps the CPU it wants.
enum class Workload { foreground, background };

// A fetch of the model files that failed because the Hub could not be reached (or answered
// with a server error) is not tried again before this long has passed: calls meanwhile throw
// the same HubError at once.
inline constexpr std::chrono::seconds FETCH_RETRY_AFTER{60};

// The pair, waiting for the loader (started when needed) to end, catch-up included. For
// background threads only (start-up preload, re-embedding). Throws what the load threw
// (ModelError, TokenizerError, HubError); nothing is published then.
// With Workload::background, the pair background threads run on (no worker threads of ONNX
// Runtime's), made after the foreground one.
std::shared_ptr<const SessionPair> _get_session(Workload workload = Workload::foreground);
// The published pair, never waiting: when there is none, starts the loader and throws
// ModelError (not_ready), or the last failure while its retry time has not come.
std::shared_ptr<const SessionPair> _ready_session();
// Waits for a running loader, then drops the published pair (holders keep theirs) and forgets
// a failure; the next call loads again.
void _unload_session();

// The published model's tokenizer, as _ready_session gives the pair (never waits; throws as it
// does).
std::shared_ptr<const Tokenizer> _model_tokenizer();

// Embeds the pages and remote pages that own no chunk (in id order), as the loader does after
// a load. Stops at the first model failure; a page that cannot be stored is left for later.
void _embed_missing();

// Texts to unit rows, QUERY_PREFIX in front of each when is_query. Float16 rows when
// compress_embeddings is "1". Never loads the model: see _ready_session.
Matrix embed(const std::vector<std::string>& texts, bool is_query = false);

// Replaces the chunks of saved page `page_id` in a transaction of its own on `db`, which must
// have none open (store::Error otherwise); no chunks: nothing changes.
// `before_commit`, when given, runs on this thread inside that transaction, just before its
// commit, so what it writes on `db` commits with the chunks (all or nothing); with it the
// transaction happens even when there are no chunks. The model runs before the transaction
// opens: no write lock is held while it works. A failure rolls the transaction back.
void store_embeddings(std::int64_t page_id, std::string_view title, std::string_view body,
                      store::Connection& db, const std::function<void()>& before_commit = {});
// Replaces the one chunk of remote page `remote_page_id` (remote_chunk_text: what the model
// reads, which is what the row's chunk_text holds) in a transaction of its own on `db`, as
// store_embeddings does; blank text: nothing changes.
void store_remote_embeddings(std::int64_t remote_page_id, std::string_view title,
                             std::string_view note, store::Connection& db);

}  // namespace bracken::semantic
