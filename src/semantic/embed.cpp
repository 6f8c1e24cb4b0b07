#include "semantic/embed.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "store/store.hpp"
#include "semantic/hub.hpp"
#include "semantic/index.hpp"
#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/session.hpp"
#endif
#include "util/console.hpp"
#include "util/priority.hpp"
#include "util/thread_annotations.hpp"
#include "util/unicode.hpp"

namespace bracken::semantic {

std::filesystem::path MODEL_DIR() { return store::DATA_DIR() / "models" / "snowflake-arctic-embed-s"; }

// ---- half precision -------------------------------------------------------------------------

std::uint16_t float_to_half(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xffu;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp == 0xff) {  // infinity, or NaN kept quiet and non-zero
    return static_cast<std::uint16_t>(sign | 0x7c00u | (mant ? 0x200u | (mant >> 13) : 0u));
  }
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (e <= 0) {  // a subnormal half, or zero
    if (e < -10) return sign;
    mant |= 0x800000u;
    const int shift = 14 - e;
    std::uint32_t h = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (h & 1u))) ++h;  // a carry makes the smallest normal
    return static_cast<std::uint16_t>(sign | h);
  }
  auto h = static_cast<std::uint32_t>(sign) | (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rem = mant & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;  // a carry may reach infinity: right
  return static_cast<std::uint16_t>(h);
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exp = (bits >> 10) & 0x1fu;
  const std::uint32_t mant = bits & 0x3ffu;
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(mant), -24);  // exact
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

// ---- matrices -------------------------------------------------------------------------------

Matrix::Matrix(std::size_t rows, Precision precision) : rows_(rows), precision_(precision) {
  if (precision == Precision::float32) f32_.assign(rows * DIMS, 0.0f);
  else f16_.assign(rows * DIMS, 0);
}

float Matrix::at(std::size_t row, std::size_t col) const {
  const std::size_t i = row * DIMS + col;
  return precision_ == Precision::float32 ? f32_.at(i) : half_to_float(f16_.at(i));
}

std::span<float> Matrix::float32(std::size_t row) {
  if (precision_ != Precision::float32) throw std::logic_error("float32 row of a float16 matrix");
  if (row >= rows_) throw std::out_of_range("matrix row");
  return std::span<float>(f32_).subspan(row * DIMS, DIMS);
}

std::span<const float> Matrix::float32(std::size_t row) const {
  return const_cast<Matrix*>(this)->float32(row);
}

std::span<const std::uint16_t> Matrix::float16(std::size_t row) const {
  if (precision_ != Precision::float16) throw std::logic_error("float16 row of a float32 matrix");
  if (row >= rows_) throw std::out_of_range("matrix row");
  return std::span<const std::uint16_t>(f16_).subspan(row * DIMS, DIMS);
}

Matrix Matrix::to_float16() const {
  if (precision_ == Precision::float16) return *this;
  Matrix out(rows_, Precision::float16);
  std::transform(f32_.begin(), f32_.end(), out.f16_.begin(), float_to_half);
  return out;
}

Matrix Matrix::to_float32() const {
  if (precision_ == Precision::float32) return *this;
  Matrix out(rows_, Precision::float32);
  std::transform(f16_.begin(), f16_.end(), out.f32_.begin(), half_to_float);
  return out;
}

// ---- chunking -------------------------------------------------------------------------------

namespace {

// Neighbouring windows of one long sentence share up to this many tokens of whole words, so
// that a phrase cut by a window's end is read whole by the next one.
constexpr std::size_t WINDOW_OVERLAP = 50;
constexpr std::size_t MIN_PARAGRAPH_CHARS = 20;

// Byte offsets of a decoded character within the text it was decoded from.
std::size_t begin_of(std::string_view text, const util::Utf8Char& c) {
  return static_cast<std::size_t>(c.raw.data() - text.data());
}
std::size_t end_of(std::string_view text, const util::Utf8Char& c) { return begin_of(text, c) + c.raw.size(); }

// An invalid byte (code point -1) is no white space.
bool white(std::int32_t cp) { return cp >= 0 && util::is_unicode_white(static_cast<char32_t>(cp)); }

// Paragraphs: split at a line feed, any white space (line feeds included), a line feed.
std::vector<std::string_view> paragraphs(std::string_view text) {
  const auto chars = util::decode_utf8(text);
  std::vector<std::string_view> out;
  std::size_t start = 0;  // byte offset of the current paragraph
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i].cp != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t last_lf = 0;
    bool found = false;
    for (; j < chars.size() && white(chars[j].cp); ++j) {
      if (chars[j].cp == '\n') {
        last_lf = j;
        found = true;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, begin_of(text, chars[i]) - start));
    start = end_of(text, chars[last_lf]);
    i = last_lf + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// Sentences: split at each run of white space that follows ".", "!" or "?" (dropping the run).
std::vector<std::string_view> sentences(std::string_view text) {
  const auto chars = util::decode_utf8(text);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    const bool after_end = i > 0 && (chars[i - 1].cp == '.' || chars[i - 1].cp == '!' ||
                                     chars[i - 1].cp == '?');
    if (!after_end || !white(chars[i].cp)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && white(chars[j].cp)) ++j;
    out.push_back(text.substr(start, begin_of(text, chars[i]) - start));
    start = j < chars.size() ? begin_of(text, chars[j]) : text.size();
    i = j;
  }
  out.push_back(text.substr(start));
  return out;
}

std::size_t code_points(std::string_view text) { return util::decode_utf8(text).size(); }

// Runs of non-white characters, as views into text. The separators U+001C..U+001F are white
// space to the text functions, but the tokenizer drops them and reads the letters on either side
// as one word: so do the words here, or their token counts would not add up to the text's.
std::vector<std::string_view> word_views(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (const auto& c : util::decode_utf8(text)) {
    const std::size_t at = begin_of(text, c);
    if (white(c.cp) && !(c.cp >= 0x1c && c.cp <= 0x1f)) {
      if (in_word) out.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

// The unit a chunk is cut into: a word, or, for a word that alone holds more tokens than a
// chunk may, a part of it cut where the tokenizer cuts words anyway (so its parts' token
// counts add up to the word's).
struct Piece {
  std::string_view text;
  std::size_t tokens;
  bool glued;  // continues the previous piece's word: no blank between them
};

// Appends the pieces of text, none over `budget` tokens unless a single word part is.
void add_pieces(std::string_view text, const Tokenizer& tokenizer, std::size_t budget, std::vector<Piece>& out) {
  const auto words = word_views(text);
  const auto counts = tokenizer.count_tokens(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (counts[i] <= budget) {
      out.push_back({words[i], counts[i], false});
      continue;
    }
    const std::string_view word = words[i];
    const auto parts = tokenizer.split_words(word);
    const auto part_counts = tokenizer.count_tokens(parts);
    // Each part reaches back to the end of the one before, so the parts rejoin into the word
    // whatever the tokenizer skipped between them.
    std::size_t from = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::size_t to = k + 1 == parts.size() ? word.size()
                                                   : static_cast<std::size_t>(parts[k].data() - word.data()) + parts[k].size();
      out.push_back({word.substr(from, to - from), part_counts[k], k > 0});
      from = to;
    }
    if (parts.empty()) out.push_back({word, counts[i], false});
  }
}

std::size_t tokens_of(std::span<const Piece> pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.tokens;
  return n;
}

void append_joined(std::string& out, std::span<const Piece> pieces) {
  for (const auto& p : pieces) {
    if (!p.glued && !out.empty() && out.back() != ' ') out += ' ';
    out += p.text;
  }
}

// The paragraphs of a body that make chunks: trimmed, and at least MIN_PARAGRAPH_CHARS long.
std::vector<std::string> kept_paragraphs(std::string_view body) {
  std::vector<std::string> out;
  const std::string trimmed = util::unicode_strip(body);
  if (trimmed.empty()) return out;
  for (const auto paragraph : paragraphs(trimmed)) {
    std::string para = util::unicode_strip(paragraph);
    if (code_points(para) >= MIN_PARAGRAPH_CHARS) out.push_back(std::move(para));
  }
  return out;
}

// What the model reads of a text: MAX_TOKENS less the special tokens around it.
std::size_t model_room(const Tokenizer& tokenizer) {
  return MAX_TOKENS - std::min(MAX_TOKENS - 2, tokenizer.special_tokens());
}

// The longest start of text's whole words (or word parts) that holds at most `budget` tokens,
// joined by single blanks.
std::string leading_words(std::string_view text, const Tokenizer& tokenizer, std::size_t budget) {
  std::vector<Piece> pieces;
  add_pieces(text, tokenizer, budget, pieces);
  std::size_t total = 0;
  std::size_t keep = 0;
  while (keep < pieces.size() && total + pieces[keep].tokens <= budget) total += pieces[keep++].tokens;
  std::string out;
  append_joined(out, std::span(pieces).first(keep));
  return out;
}

// "{title}: ", the title cut after whole words (or word parts) when it alone would take more
// than half of what the model reads; "" for no title.
std::string chunk_prefix(std::string_view title, const Tokenizer& tokenizer, std::size_t room) {
  if (title.empty()) return {};
  std::string prefix = std::string(title) + ": ";
  const std::string_view whole[] = {prefix};
  if (tokenizer.count_tokens(whole)[0] <= room / 2) return prefix;
  return leading_words(title, tokenizer, room / 2 - 1) + ": ";  // the colon is a token of its own
}

}  // namespace

bool _nothing_to_chunk(std::string_view title, std::string_view body) {
  return title.empty() && kept_paragraphs(body).empty();
}

std::vector<std::string> chunk_text(std::string_view title, std::string_view body, const Tokenizer& tokenizer) {
  auto paras = kept_paragraphs(body);
  if (paras.empty()) {
    if (title.empty()) return {};
    return {std::string(title)};
  }
  // Of what the model reads of a chunk, the prefix takes its share in every chunk, and the text
  // has the rest.
  const std::size_t room = model_room(tokenizer);
  const std::string prefix = chunk_prefix(title, tokenizer, room);
  const std::string_view prefix_view[] = {prefix};
  const std::size_t budget = room - std::min(room / 2 + 1, tokenizer.count_tokens(prefix_view)[0]);

  std::vector<std::string> chunks;
  const auto emit = [&](std::span<const Piece> pieces) {
    std::string chunk = prefix;
    append_joined(chunk, pieces);
    chunks.push_back(std::move(chunk));
  };
  std::vector<Piece> pieces;                     // of the paragraph, sentence after sentence
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each sentence's pieces [first, end)
  for (const std::string& para : paras) {
    pieces.clear();
    spans.clear();
    const auto parts = sentences(para);
    for (const auto sentence : parts) {
      const std::size_t first = pieces.size();
      add_pieces(sentence, tokenizer, budget, pieces);
      spans.emplace_back(first, pieces.size());
    }
    if (tokens_of(pieces) <= budget) {
      chunks.push_back(prefix + para);  // its own spacing and line feeds
      continue;
    }
    // Whole sentences gather into a chunk while they fit; a sentence that alone does not fit
    // is cut into overlapping windows of whole pieces.
    std::size_t acc_first = 0, acc_end = 0, total = 0;
    bool gathering = false;
    const auto flush = [&] {
      if (gathering) emit(std::span(pieces).subspan(acc_first, acc_end - acc_first));
      gathering = false;
      total = 0;
    };
    for (const auto& [first, end] : spans) {
      const std::size_t w = tokens_of(std::span(pieces).subspan(first, end - first));
      if (gathering && total + w > budget) flush();
      if (w <= budget) {
        if (!gathering) acc_first = first;
        gathering = true;
        acc_end = end;
        total += w;
        continue;
      }
      for (std::size_t start = first;;) {
        std::size_t stop = start, held = 0;
        while (stop < end && held + pieces[stop].tokens <= budget) held += pieces[stop++].tokens;
        if (stop == start) ++stop;  // one piece over the budget alone: the model reads its start
        emit(std::span(pieces).subspan(start, stop - start));
        if (stop == end) break;  // a later window would only repeat this one's tail
        std::size_t next = stop, shared = 0;
        while (next > start + 1 && shared + pieces[next - 1].tokens <= WINDOW_OVERLAP) shared += pieces[--next].tokens;
        start = next;
      }
    }
    flush();
  }
  if (chunks.empty() && !title.empty()) return {std::string(title)};
  return chunks;
}

std::string remote_chunk_text(std::string_view title, std::string_view note, const Tokenizer& tokenizer) {
  std::string text = note.empty() ? std::string(title) : std::string(title) + ": " + std::string(note);
  if (util::unicode_strip(text).empty()) return {};
  // The model reads one chunk of a friend's page: a longer text loses its tail, cut where
  // chunk_text would cut it, so that the row holds what reaches its vector and no more.
  const std::size_t room = model_room(tokenizer);
  const std::string_view whole[] = {text};
  if (tokenizer.count_tokens(whole)[0] <= room) return text;
  return leading_words(text, tokenizer, room);
}

// ---- blobs ----------------------------------------------------------------------------------

BlobSizeError::BlobSizeError(std::size_t size)
    : std::runtime_error("embedding blob of " + std::to_string(size) + " bytes: expected " +
                         std::to_string(DIMS * 2) + " (float16) or " + std::to_string(DIMS * 4) +
                         " (float32)"),
      size_(size) {}

std::vector<float> _blob_to_vec(std::span<const std::byte> blob) {
  const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(blob[i]); };
  std::vector<float> out(DIMS);
  if (blob.size() == DIMS * 2) {
    for (std::size_t i = 0; i < DIMS; ++i) {
      out[i] = half_to_float(static_cast<std::uint16_t>(byte(2 * i) | (byte(2 * i + 1) << 8)));
    }
  } else if (blob.size() == DIMS * 4) {
    for (std::size_t i = 0; i < DIMS; ++i) {
      const std::uint32_t bits = byte(4 * i) | (byte(4 * i + 1) << 8) | (byte(4 * i + 2) << 16) |
                                 (byte(4 * i + 3) << 24);
      out[i] = std::bit_cast<float>(bits);
    }
  } else {
    throw BlobSizeError(blob.size());
  }
  return out;
}

std::vector<std::byte> _vec_to_blob(std::span<const float> vec) {
  if (vec.size() != DIMS) throw std::invalid_argument("vector of " + std::to_string(vec.size()) + " values");
  std::vector<std::byte> out(DIMS * 4);
  for (std::size_t i = 0; i < DIMS; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(vec[i]);
    for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::byte>((bits >> (8 * k)) & 0xffu);
  }
  return out;
}

std::vector<std::byte> _row_to_blob(const Matrix& m, std::size_t row) {
  if (m.precision() == Precision::float32) return _vec_to_blob(m.float32(row));
  const auto halves = m.float16(row);
  std::vector<std::byte> out(DIMS * 2);
  for (std::size_t i = 0; i < DIMS; ++i) {
    out[2 * i] = static_cast<std::byte>(halves[i] & 0xffu);
    out[2 * i + 1] = static_cast<std::byte>(halves[i] >> 8);
  }
  return out;
}

Matrix _maybe_compress(Matrix m) {
  try {
    if (store::get_setting("compress_embeddings", "0") != "1") return m;
  } catch (const std::exception&) {
    return m;  // an unreadable setting means no compression
  }
  return m.to_float16();
}

Matrix _decompress(Matrix m) {
  if (m.precision() == Precision::float16) return m.to_float32();
  return m;
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME

namespace {

// One environment for the process, never destroyed: sessions may outlive static destructors.
Ort::Env& ort_env() {
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "bracken");
  return *env;
}

// The published pairs, each empty or complete: the foreground one (written by the loader and
// _unload_session) and the background one (see background_pair). Behind a leaf lock of their
// own, held only to copy a pointer, rather than in a std::atomic<std::shared_ptr>: this
// standard library's atomic shared_ptr lets a reader's unlock go unordered with the next
// writer, which ThreadSanitizer rightly reports once the loader runs beside searches. A reader
// never waits for a load: no one holds this lock for longer than a copy.
util::Mutex _published_lock;
std::shared_ptr<const SessionPair> _session GUARDED_BY(_published_lock);
std::shared_ptr<const SessionPair> _background GUARDED_BY(_published_lock);

std::shared_ptr<const SessionPair> published_session() {
  util::MutexLock lock(_published_lock);
  return _session;
}
std::shared_ptr<const SessionPair> published_background() {
  util::MutexLock lock(_published_lock);
  return _background;
}
// The pair replaced goes with the argument, after the lock is let go: a session's teardown
// never runs under it.
void publish_session(std::shared_ptr<const SessionPair> pair) {
  util::MutexLock lock(_published_lock);
  _session.swap(pair);
}
void publish_background(std::shared_ptr<const SessionPair> pair) {
  util::MutexLock lock(_published_lock);
  _background.swap(pair);
}

void normalise_rows(Matrix& m) {
  for (std::size_t r = 0; r < m.rows(); ++r) {
    auto row = m.float32(r);
    double sum = 0;
    for (float v : row) sum += static_cast<double>(v) * v;
    const double norm = std::max(std::sqrt(sum), 1e-12);
    for (float& v : row) v = static_cast<float>(v / norm);
  }
}

}  // namespace

std::shared_ptr<const SessionPair> _load_session_pair(const std::filesystem::path& dir, Workload workload) {
  const auto model_path = dir / "model.onnx";
  std::optional<Ort::Session> session;
  std::vector<std::string> output_names;
  try {
    Ort::SessionOptions options;  // no provider appended: the CPU provider only
    if (workload == Workload::background) {
      // ONNX Runtime's worker threads would run at the program's priority whatever the caller's:
      // background runs keep to the caller's thread instead.
      options.SetIntraOpNumThreads(1);
      options.SetInterOpNumThreads(1);
    }
    session.emplace(ort_env(), model_path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelError::Kind::load, "cannot load " + model_path.string() + ": " + e.what());
  }
  if (output_names.empty()) throw ModelError(ModelError::Kind::load, model_path.string() + " has no outputs");
  auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json", MAX_TOKENS);
  return std::shared_ptr<const SessionPair>(
      new SessionPair{std::move(*session), std::move(tokenizer), std::move(output_names)});
}

std::vector<Ort::Value> _run_session(const SessionPair& pair, EncodedBatch& batch) {
  static constexpr const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  std::vector<const char*> output_names;
  for (const auto& name : pair.output_names) output_names.push_back(name.c_str());
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.cols)};
  try {
    Ort::Value values[] = {
        Ort::Value::CreateTensor<std::int64_t>(memory, batch.ids.data(), batch.ids.size(), shape, 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, batch.attention_mask.data(), batch.attention_mask.size(),
                                               shape, 2),
        Ort::Value::CreateTensor<std::int64_t>(memory, batch.type_ids.data(), batch.type_ids.size(), shape, 2),
    };
    return pair.session.Run(Ort::RunOptions{nullptr}, input_names, values, 3, output_names.data(),
                            output_names.size());
  } catch (const Ort::Exception& e) {
    throw ModelError(ModelError::Kind::run, std::string("model run failed: ") + e.what());
  }
}

namespace {

bool hub_unreachable(const HubError& e) {
  return e.kind() == HubError::Kind::network || (e.kind() == HubError::Kind::http_status && e.status() >= 500);
}

// The loader's state. At most one loader thread runs (`running`); it is the only writer of
// _session apart from _unload_session, which waits for it first.
struct Loader {
  util::Mutex mutex;
  util::CondVar ended;  // running became false
  bool running GUARDED_BY(mutex) = false;
  bool catching_up GUARDED_BY(mutex) = false;
  ModelState state GUARDED_BY(mutex) = ModelState::not_loaded;
  // failed: the load's failure, its text, and (for a Hub that could not be reached: no
  // connection, or its own server error) when it may be tried again. Without that pause each
  // save would start another round of the download's time-outs and retries.
  std::exception_ptr error GUARDED_BY(mutex);
  std::string reason GUARDED_BY(mutex);
  std::optional<std::chrono::steady_clock::time_point> retry_steady GUARDED_BY(mutex);
  std::optional<std::chrono::system_clock::time_point> retry_at GUARDED_BY(mutex);
};

Loader& loader() {
  static auto* l = new Loader;  // never destroyed: the loader thread may outlive static destructors
  return *l;
}

void set_state(ModelState state) {
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  l.state = state;
}

bool model_files_present() {
  const auto dir = MODEL_DIR();
  std::error_code ec;
  return std::filesystem::exists(dir / "model.onnx", ec) && std::filesystem::exists(dir / "tokenizer.json", ec);
}

// After a successful load: vectors for what was saved meanwhile (they join the live index as
// they are stored). Only with semantic search on; a failure here leaves the model ready.
void after_load() {
  try {
    if (store::get_setting("semantic_search", "0") != "1") return;
    {
      Loader& l = loader();
      util::MutexLock lock(l.mutex);
      l.catching_up = true;
    }
    _embed_missing();
  } catch (const std::exception& e) {
    util::say(std::string("Semantic search: catching up failed: ") + e.what());
  }
}

// The loader thread's body.
void load_model() {
  util::lower_this_threads_priority();  // background work: the web interface goes first
  std::shared_ptr<const SessionPair> pair;
  std::exception_ptr error;
  std::string reason;
  bool pause = false;
  try {
    if (!model_files_present()) {
      reset_download_progress();
      set_state(ModelState::downloading);
    }
    _ensure_model();
    set_state(ModelState::loading);
    pair = _load_session_pair(MODEL_DIR());
  } catch (const HubError& e) {
    error = std::current_exception();
    reason = e.what();
    pause = hub_unreachable(e);
    if (e.kind() == HubError::Kind::disk_full) util::say("Disk full: the model was not saved (" + reason + ")");
  } catch (const std::exception& e) {
    error = std::current_exception();
    reason = e.what();
  } catch (...) {
    error = std::current_exception();
    reason = "unknown error";
  }
  {
    Loader& l = loader();
    util::MutexLock lock(l.mutex);
    if (pair) {
      publish_session(pair);
      l.state = ModelState::ready;
      l.error = nullptr;
      l.reason.clear();
      l.retry_steady.reset();
      l.retry_at.reset();
    } else {
      l.state = ModelState::failed;
      l.error = error;
      l.reason = reason;
      l.retry_steady.reset();
      l.retry_at.reset();
      if (pause) {
        l.retry_steady = std::chrono::steady_clock::now() + FETCH_RETRY_AFTER;
        l.retry_at = std::chrono::system_clock::now() + FETCH_RETRY_AFTER;
      }
    }
  }
  if (pair) after_load();
  {
    Loader& l = loader();
    util::MutexLock lock(l.mutex);
    l.running = false;
    l.catching_up = false;
  }
  loader().ended.notify_all();
}

// Whether a loader may start now.
bool may_start(const Loader& l) REQUIRES(l.mutex) {
  if (l.running || published_session()) return false;
  return !(l.state == ModelState::failed && l.retry_steady && std::chrono::steady_clock::now() < *l.retry_steady);
}

}  // namespace

void start_model_load() {
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  if (!may_start(l)) return;
  l.running = true;
  l.state = ModelState::loading;
  // Detached: the loader ends with the process like the other background threads; whoever
  // needs its end waits on `ended`.
  std::thread(load_model).detach();
}

ModelStatus model_status() {
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  ModelStatus status;
  status.state = published_session() ? ModelState::ready : l.state;
  status.catching_up = l.catching_up;
  if (status.state == ModelState::downloading) {
    const auto progress = hub_download_progress();
    status.bytes_done = progress.done;
    status.bytes_total = progress.total;
  }
  if (status.state == ModelState::failed) {
    status.reason = l.reason;
    status.retry_at = l.retry_at;
  }
  return status;
}

std::shared_ptr<const Tokenizer> _model_tokenizer() {
  auto pair = _ready_session();
  return std::shared_ptr<const Tokenizer>(pair, &pair->tokenizer);
}

std::shared_ptr<const SessionPair> _ready_session() {
  if (auto pair = published_session()) return pair;
  start_model_load();
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  if (auto pair = published_session()) return pair;
  // A failure that is not to be tried again yet is the answer itself.
  if (!l.running && l.state == ModelState::failed && l.error) std::rethrow_exception(l.error);
  throw ModelError(ModelError::Kind::not_ready, "the embedding model is not ready yet");
}

namespace {

// The pair background work runs on: one without ONNX Runtime's worker threads, so that all of
// its work stays on the lowered calling thread. Made from the model files once the published
// (foreground) pair exists, on the first background thread that embeds; dropped with it.
util::Mutex _background_lock;  // held while the background pair is made or dropped: one at a time

std::shared_ptr<const SessionPair> background_pair() {
  if (auto pair = published_background()) return pair;
  util::MutexLock lock(_background_lock);
  if (auto pair = published_background()) return pair;
  auto pair = _load_session_pair(MODEL_DIR(), Workload::background);
  publish_background(pair);
  return pair;
}

}  // namespace

std::shared_ptr<const SessionPair> _get_session(Workload workload) {
  if (workload == Workload::background) {
    _get_session(Workload::foreground);  // the model files are there and load
    return background_pair();
  }
  if (auto pair = published_session()) {
    // Ready; a loader may still be catching up, which whoever waits here waits out too.
    Loader& l = loader();
    util::MutexLock lock(l.mutex);
    l.ended.wait(l.mutex, [&]() REQUIRES(l.mutex) { return !l.running; });
    return pair;
  }
  start_model_load();
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  l.ended.wait(l.mutex, [&]() REQUIRES(l.mutex) { return !l.running; });
  if (auto pair = published_session()) return pair;
  if (l.error) std::rethrow_exception(l.error);
  throw ModelError(ModelError::Kind::load, "the embedding model could not be loaded");
}

void _unload_session() {
  Loader& l = loader();
  util::MutexLock lock(l.mutex);
  l.ended.wait(l.mutex, [&]() REQUIRES(l.mutex) { return !l.running; });
  publish_session(nullptr);
  {
    util::MutexLock background_lock(_background_lock);
    publish_background(nullptr);
  }
  l.state = ModelState::not_loaded;
  l.error = nullptr;
  l.reason.clear();
  l.retry_steady.reset();
  l.retry_at.reset();
}

Matrix embed(const std::vector<std::string>& texts, bool is_query) {
  if (texts.empty()) return Matrix();
  // Background threads run on a pair of their own (see background_pair), made once the model
  // is ready.
  auto pair = _ready_session();
  if (util::this_thread_is_background()) pair = background_pair();

  std::vector<std::string> prefixed;
  if (is_query) {
    prefixed.reserve(texts.size());
    for (const auto& t : texts) prefixed.push_back(std::string(QUERY_PREFIX) + t);
  }
  const auto& inputs = is_query ? prefixed : texts;

  Matrix out(inputs.size(), Precision::float32);
  for (std::size_t first = 0; first < inputs.size(); first += BATCH_SIZE) {
    const std::size_t count = std::min(BATCH_SIZE, inputs.size() - first);
    std::vector<std::string_view> batch(inputs.begin() + static_cast<std::ptrdiff_t>(first),
                                        inputs.begin() + static_cast<std::ptrdiff_t>(first + count));
    auto encoded = pair->tokenizer.encode_batch(batch);
    std::fill(encoded.type_ids.begin(), encoded.type_ids.end(), 0);  // one segment
    const auto results = _run_session(*pair, encoded);
    const auto info = results.at(0).GetTensorTypeAndShapeInfo();
    const auto dims = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || dims.size() != 3 ||
        dims[0] != static_cast<std::int64_t>(count) || dims[1] < 1 || dims[2] != static_cast<std::int64_t>(DIMS)) {
      throw ModelError(ModelError::Kind::run, "model output 0 is not a float [batch, sequence, 384] tensor");
    }
    const float* data = results[0].GetTensorData<float>();
    const auto stride = static_cast<std::size_t>(dims[1]) * DIMS;
    for (std::size_t r = 0; r < count; ++r) {
      std::copy_n(data + r * stride, DIMS, out.float32(first + r).begin());
    }
  }
  normalise_rows(out);
  return _maybe_compress(std::move(out));
}

#else  // the null model: no ONNX Runtime in this build, so no model now or later

namespace {

[[noreturn]] void no_model() {
  throw ModelError(ModelError::Kind::unavailable, "this build has no ONNX Runtime");
}

}  // namespace

ModelStatus model_status() {
  ModelStatus status;
  status.state = ModelState::failed;
  status.reason = "this build has no ONNX Runtime";
  return status;
}

void start_model_load() {}

std::shared_ptr<const SessionPair> _get_session(Workload) { no_model(); }
std::shared_ptr<const SessionPair> _ready_session() { no_model(); }
std::shared_ptr<const Tokenizer> _model_tokenizer() { no_model(); }
void _unload_session() {}

Matrix embed(const std::vector<std::string>& texts, bool) {
  if (texts.empty()) return Matrix();
  no_model();
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

// ---- the store operations (the same in every build: without a model they fail in embed) -----

void _embed_missing() {
  auto conn = store::get_db();
  // In slices by id, each read whole before its pages are stored on the same connection.
  constexpr std::int64_t SLICE = 100;
  for (std::int64_t after = 0;;) {
    const auto rows = conn->query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(body, '') FROM pages WHERE id > ? AND NOT EXISTS "
        "(SELECT 1 FROM chunks WHERE chunks.page_id = pages.id) ORDER BY id LIMIT ?",
        after, SLICE);
    if (rows.empty()) break;
    for (const auto& [id, title, body] : rows) {
      after = id;
      try {
        store_embeddings(id, title, body, conn.get());
      } catch (const ModelError&) {
        throw;  // every later page would fail the same way
      } catch (const std::exception&) {
        // Deleted meanwhile, or the store is busy (its transaction is rolled back already):
        // the next catch-up retries.
      }
    }
  }
  for (std::int64_t after = 0;;) {
    const auto rows = conn->query<std::int64_t, std::string, std::string>(
        "SELECT id, ifnull(title, ''), ifnull(note, '') FROM remote_pages WHERE id > ? AND NOT EXISTS "
        "(SELECT 1 FROM chunks WHERE chunks.remote_page_id = remote_pages.id) ORDER BY id LIMIT ?",
        after, SLICE);
    if (rows.empty()) break;
    for (const auto& [id, title, note] : rows) {
      after = id;
      try {
        store_remote_embeddings(id, title, note, conn.get());
      } catch (const ModelError&) {
        throw;
      } catch (const std::exception&) {
      }
    }
  }
}

namespace {

constexpr std::string_view kInsertChunk =
    "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) "
    "VALUES (?, ?, ?, ?, ?)";

}  // namespace

void store_embeddings(std::int64_t page_id, std::string_view title, std::string_view body,
                      store::Connection& db, const std::function<void()>& before_commit) {
  if (_nothing_to_chunk(title, body)) {
    if (before_commit) {
      store::Transaction tx(db);
      before_commit();
      tx.commit();
    }
    return;
  }
  const auto chunks = chunk_text(title, body, *_model_tokenizer());
  // Stored in the precision embed gave (half the bytes when compressed); the index takes both.
  const Matrix vectors = embed(chunks);
  store::Transaction tx(db);
  db.run("DELETE FROM chunks WHERE page_id = ?", page_id);
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    db.run(kInsertChunk, page_id, nullptr, i, chunks[i], _row_to_blob(vectors, i));
    ids.push_back(db.last_insert_rowid());
  }
  if (before_commit) before_commit();
  tx.commit();
  // Only committed rows join the index: a rolled-back chunk id could be given out again.
  _add_to_index(ids, vectors, Pool::own);
}

void store_remote_embeddings(std::int64_t remote_page_id, std::string_view title,
                             std::string_view note, store::Connection& db) {
  if (note.empty() && util::unicode_strip(title).empty()) return;  // blank text: needs no model
  const std::string text = remote_chunk_text(title, note, *_model_tokenizer());
  const Matrix vectors = embed({text});
  store::Transaction tx(db);
  db.run("DELETE FROM chunks WHERE remote_page_id = ?", remote_page_id);
  db.run(kInsertChunk, nullptr, remote_page_id, 0, text, _row_to_blob(vectors, 0));
  const std::int64_t id = db.last_insert_rowid();
  tx.commit();
  _add_to_index(std::span(&id, 1), vectors, Pool::remote);
}


}  // namespace bracken::semantic
