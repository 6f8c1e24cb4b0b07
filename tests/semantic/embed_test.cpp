// Chunking, half floats and vector blobs (no model needed); and, with ONNX Runtime, embed and the
// chunk stores against the tiny synthetic embedder in tests/data/models/tiny, whose reference
// outputs are in expected.json.
#include "semantic/embed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "store/temp_home.hpp"
#include "semantic/index.hpp"
#include "support/fake_hub.hpp"
#include "util/priority.hpp"
#include "util/unicode.hpp"

namespace bracken::semantic {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

const fs::path DATA = fs::path(BRACKEN_SOURCE_DIR) / "tests" / "data" / "models";

// "w1 w2 ... wn" starting at `from`, each word followed by `sep`, no trailing separator.
std::string words(std::size_t n, std::size_t from = 1, std::string_view stem = "w", std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) {
    if (!out.empty()) out += sep;
    out += fmt::format("{}{}", stem, i);
  }
  return out;
}

std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// ---- chunking -------------------------------------------------------------------------------

// A WordPiece tokenizer whose counts are plain to see: "w1".."w2000", "t1".."t700" and a few
// English words are one token each; any other word of letters and digits is one token per
// character; punctuation is one token. [CLS] and [SEP] around every text.
const Tokenizer& counting_tokenizer() {
  static const Tokenizer t = [] {
    json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
    const auto add = [&](const std::string& token) { vocab[token] = vocab.size(); };
    for (int i = 1; i <= 2000; ++i) add(fmt::format("w{}", i));
    for (int i = 1; i <= 700; ++i) add(fmt::format("t{}", i));
    for (const char* w : {"deep", "sea", "fish", "one", "two", "three"}) add(w);
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c)), add("##" + std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c)), add("##" + std::string(1, c));
    for (const char* p : {".", "!", "?", ":", ","}) add(p);
    json file = {
        {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 2}}, {"sep", {"[SEP]", 3}}}},
        {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
    };
    return Tokenizer::from_json(file.dump(), MAX_TOKENS);
  }();
  return t;
}

// The model's own tokenizer.
const Tokenizer& model_tokenizer() {
  static const Tokenizer t = Tokenizer::from_file(DATA / "tokenizer.json", MAX_TOKENS);
  return t;
}

std::vector<std::size_t> token_counts(const Tokenizer& t, const Strings& texts) {
  return t.count_tokens(std::vector<std::string_view>(texts.begin(), texts.end()));
}

Strings split(std::string_view text) {
  Strings out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Checks what a long paragraph's chunks promise: the model reads each whole; in order, they hold
// every word of `body` (which has no sentence ends); neighbours share a run of words of at most
// WINDOW tokens, and (when the words are short) more than WINDOW less one word's tokens.
void expect_every_word_read(const Tokenizer& t, std::string_view prefix, const std::string& body,
                            const Strings& chunks, std::size_t longest_word_tokens) {
  const Strings words = split(body);
  const auto counts = token_counts(t, words);
  const auto chunk_tokens = token_counts(t, chunks);
  std::size_t next = 0;  // the first word not yet in a chunk
  std::size_t previous_start = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_LE(chunk_tokens[c] + t.special_tokens(), MAX_TOKENS);
    EXPECT_EQ(t.encode(chunks[c]).ids.size(), chunk_tokens[c] + t.special_tokens());  // nothing cut
    ASSERT_TRUE(chunks[c].starts_with(prefix));
    const Strings held = split(std::string_view(chunks[c]).substr(prefix.size()));
    ASSERT_FALSE(held.empty());
    // Where this window starts in the body: at or before `next`, after the previous start.
    std::size_t start = c == 0 ? 0 : previous_start + 1;
    while (start < words.size() && !std::equal(held.begin(), held.end(), words.begin() + start,
                                               words.begin() + std::min(words.size(), start + held.size())))
      ++start;
    ASSERT_LT(start, words.size()) << "chunk not found in the body";
    ASSERT_LE(start, next) << "words " << next << " to " << start << " reach no chunk";
    if (c > 0) {
      std::size_t shared = 0;
      for (std::size_t i = start; i < next; ++i) shared += counts[i];
      EXPECT_LE(shared, 50u);
      EXPECT_GT(shared + longest_word_tokens, 50u);
    }
    previous_start = start;
    next = start + held.size();
  }
  EXPECT_EQ(next, words.size());
}

struct ChunkCase {
  std::string name;
  std::string title;
  std::string body;
  Strings want;
};

// With one token a word, a chunk holds 510 tokens less the prefix's: "Deep Sea Fish: " takes 4,
// "A B: " 3.
TEST(ChunkText, Cases) {
  const std::string para20 = "twenty characters ok";  // exactly 20 code points
  const std::string two_kinds = "é" + std::string(18, 'e');  // 19 code points, 20 bytes
  const ChunkCase cases[] = {
      {"empty body gives the title", "T", "", {"T"}},
      {"blank body gives the title", "T", " \n\t \n ", {"T"}},
      {"no title, no body: nothing", "", "  ", {}},
      {"only short paragraphs give the title alone", "T", "short one\n\nshort two", {"T"}},
      {"only short paragraphs and no title: nothing", "", "short one\n\nshort two", {}},
      {"19 code points are short even in 20 bytes", "", two_kinds, {}},
      {"20 code points make a paragraph", "", para20, {para20}},
      {"prefix is the title, a colon and a blank", "Deep Sea Fish", para20, {"Deep Sea Fish: " + para20}},
      {"blank lines with white space between split paragraphs; single line feeds stay",
       "", "first paragraph, line one\nline two \n \t\n\n  second paragraph here.  ",
       {"first paragraph, line one\nline two", "second paragraph here."}},
      {"Unicode blanks separate paragraphs and are trimmed", "",
       "first paragraph is here\u00a0\n\u3000\nsecond paragraph is here\u2003",
       {"first paragraph is here", "second paragraph is here"}},
      {"a paragraph within budget keeps its spacing", "",
       "One. Two!  Three? and more words", {"One. Two!  Three? and more words"}},
      {"over budget, sentences are re-joined with single blanks", "",
       "One. Two!  Three? " + words(600),
       [] {
         Strings w{"One. Two! Three?"};
         w.push_back(words(510));             // words 1..510
         w.push_back(words(140, 461));        // back by 50 tokens: 461 to 600
         return w;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_text(c.title, c.body, counting_tokenizer()), c.want) << c.name;
  }
}

TEST(ChunkText, LongParagraphIsCutAtSentenceEnds) {
  // Budget 506 tokens. Sentences of 10 words and a full stop are 11 tokens: 46 fit (506).
  std::string sentences;
  for (int s = 0; s < 60; ++s) sentences += (s ? " " : "") + words(10, s * 10 + 1) + ".";
  const std::string first = words(30);
  const auto chunks = chunk_text("Deep Sea Fish", first + "\n\n" + sentences, counting_tokenizer());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "Deep Sea Fish: " + first);
  EXPECT_EQ(word_count(chunks[1]), 3u + 460u);
  EXPECT_EQ(word_count(chunks[2]), 3u + 140u);
  EXPECT_EQ(chunks[1].substr(0, 20), "Deep Sea Fish: w1 w2");
  EXPECT_TRUE(chunks[1].ends_with("w460."));
  EXPECT_TRUE(chunks[2].ends_with("w600."));
}

TEST(ChunkText, SentenceFreeParagraphIsCutIntoOverlappingWindows) {
  // Budget 507: windows of 507 words, each starting 50 words before the last one's end.
  EXPECT_EQ(chunk_text("A B", words(1000), counting_tokenizer()),
            (Strings{"A B: " + words(507, 1), "A B: " + words(507, 458), "A B: " + words(86, 915)}));
}

TEST(ChunkText, BudgetIsInclusive) {
  // Exactly 507 tokens keep their double blanks; 508 go through splitting and come out with single
  // blanks in windows.
  const Tokenizer& t = counting_tokenizer();
  EXPECT_EQ(chunk_text("A B", words(507, 1, "w", "  "), t), Strings{"A B: " + words(507, 1, "w", "  ")});
  EXPECT_EQ(chunk_text("A B", words(508, 1, "w", "  "), t), (Strings{"A B: " + words(507), "A B: " + words(51, 458)}));
}

TEST(ChunkText, WordsOfManyTokensAreBudgetedByTheirTokens) {
  // 11 to 14 tokens a word (a letter each, then the digits): in words, all 300 would fit in one
  // chunk's budget, and the model would read less than a fifth of them.
  const std::string body = words(300, 1, "abcdefghij");
  const auto chunks = chunk_text("Deep Sea Fish", body, counting_tokenizer());
  EXPECT_GE(chunks.size(), 8u);
  expect_every_word_read(counting_tokenizer(), "Deep Sea Fish: ", body, chunks, 14);
}

TEST(ChunkText, RareWordsOfTheModelsTokenizerAllReachAVector) {
  // Made-up words the real vocabulary knows only in pieces, and a few ordinary ones.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> letter('a', 'z'), length(3, 12), ordinary(0, 4);
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    if (ordinary(rng) == 0) {
      w = "the";
    } else {
      for (int k = length(rng); k > 0; --k) w += static_cast<char>(letter(rng));
    }
    body += (i ? " " : "") + w;
  }
  const Tokenizer& t = model_tokenizer();
  const auto words_only = split(body);
  std::size_t longest = 0;
  for (auto n : token_counts(t, words_only)) longest = std::max(longest, n);
  const auto chunks = chunk_text("Field notes", body, t);
  EXPECT_GT(chunks.size(), 7u);  // in words, the 3,000 would have made 7 chunks, most of each unread
  expect_every_word_read(t, "Field notes: ", body, chunks, longest);
}

TEST(ChunkText, TextWithoutBlanksIsCutWhereTheTokenizerCutsIt) {
  // 1,500 CJK ideographs and no white space: one word of 1,500 tokens.
  std::string body;
  for (int i = 0; i < 1500; ++i) util::append_utf8(body, static_cast<char32_t>(0x4E00 + i));
  const Tokenizer& t = model_tokenizer();
  const auto chunks = chunk_text("", body, t);
  ASSERT_EQ(chunks.size(), 4u);  // 510, then from 460 on, from 920 on, from 1380 on
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::string_view one[] = {chunks[c]};
    EXPECT_LE(t.count_tokens(one)[0] + 2, MAX_TOKENS) << c;
    EXPECT_TRUE(body.find(chunks[c]) != std::string::npos) << c;  // a run of the text, unbroken
  }
  EXPECT_TRUE(body.starts_with(chunks.front()));
  EXPECT_TRUE(body.ends_with(chunks.back()));
  EXPECT_EQ(chunks[1].substr(0, 3), body.substr(460 * 3, 3));
}

TEST(ChunkText, ALongTitleTakesAtMostHalfOfEveryChunk) {
  const Tokenizer& t = counting_tokenizer();
  // 300 one-token title words: the prefix keeps 254 of them and its colon (255 tokens), the text
  // has the other 255 tokens, in windows 205 words apart.
  const std::string title = words(300, 1, "t");
  const std::string prefix = words(254, 1, "t") + ": ";
  EXPECT_EQ(chunk_text(title, words(600), t),
            (Strings{prefix + words(255, 1), prefix + words(255, 206), prefix + words(190, 411)}));
  // A title that fits keeps the rest for the text: 200 words and the colon leave 309.
  const auto chunks = chunk_text(words(200, 1, "t"), words(400), t);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], words(200, 1, "t") + ": " + words(309));
  // With no paragraph to chunk the title is the chunk, whole.
  EXPECT_EQ(chunk_text(title, "short", t), Strings{title});
}

TEST(ChunkText, NothingToChunkNeedsNoTokenizer) {
  EXPECT_TRUE(_nothing_to_chunk("", ""));
  EXPECT_TRUE(_nothing_to_chunk("", "short one\n\nshort two"));
  EXPECT_FALSE(_nothing_to_chunk("T", ""));
  EXPECT_FALSE(_nothing_to_chunk("", "twenty characters ok"));
}

// ---- half floats and blobs ------------------------------------------------------------------

TEST(HalfFloat, KnownValues) {
  struct Case { float f; std::uint16_t h; };
  const Case cases[] = {
      {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000}, {65504.0f, 0x7bff},
      {65520.0f, 0x7c00},                       // halfway to the next power: rounds up to infinity
      {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},          // a tie with zero goes to even
      {std::ldexp(3.0f, -25), 0x0002},          // 1.5 subnormal steps: tie to even (2)
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},   // tie: stays even
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
      {std::ldexp(1023.0f, -24) + std::ldexp(1.0f, -25), 0x0400},  // carry into the normals
      {INFINITY, 0x7c00}, {-INFINITY, 0xfc00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.f), c.h) << c.f;
  }
  EXPECT_EQ(half_to_float(0x3c00), 1.0f);
  EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x03ff), std::ldexp(1023.0f, -24));
  EXPECT_EQ(half_to_float(0xfc00), -INFINITY);
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(NAN))));
}

#ifdef __FLT16_MAX__
TEST(HalfFloat, AgreesWithTheCompilersHalfType) {
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const auto native = std::bit_cast<_Float16>(bits);
    const float want = static_cast<float>(native);
    const float got = half_to_float(bits);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << h;
    }
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 200000; ++i) {
    const float f = std::bit_cast<float>(any(rng));
    if (std::isnan(f)) continue;
    ASSERT_EQ(float_to_half(f), std::bit_cast<std::uint16_t>(static_cast<_Float16>(f))) << f;
  }
}
#endif

TEST(Blob, SizesTellTheElementType) {
  std::vector<float> vec(DIMS);
  for (std::size_t i = 0; i < DIMS; ++i) vec[i] = static_cast<float>(i) / 8.0f - 20.0f;
  const auto blob32 = _vec_to_blob(vec);
  ASSERT_EQ(blob32.size(), 1536u);
  EXPECT_EQ(_blob_to_vec(blob32), vec);
  // Little-endian: -20.0f is 0xc1a00000.
  EXPECT_EQ(std::to_integer<int>(blob32[3]), 0xc1);
  EXPECT_EQ(std::to_integer<int>(blob32[2]), 0xa0);

  std::vector<std::byte> blob16(768);
  for (std::size_t i = 0; i < DIMS; ++i) {
    const auto h = float_to_half(vec[i]);
    blob16[2 * i] = static_cast<std::byte>(h & 0xff);
    blob16[2 * i + 1] = static_cast<std::byte>(h >> 8);
  }
  EXPECT_EQ(_blob_to_vec(blob16), vec);  // eighths up to 28 are exact in half precision

  for (std::size_t size : {0u, 4u, 767u, 769u, 1535u, 1537u, 3072u}) {
    try {
      _blob_to_vec(std::vector<std::byte>(size));
      ADD_FAILURE() << size << " bytes were read";
    } catch (const BlobSizeError& e) {
      EXPECT_EQ(e.size(), size);
    }
  }
}

TEST(Matrix, CompressAndDecompress) {
  Matrix m(2, Precision::float32);
  m.float32(0)[0] = 1.0f / 3.0f;
  m.float32(1)[383] = -0.5f;
  const Matrix half = m.to_float16();
  EXPECT_EQ(half.precision(), Precision::float16);
  EXPECT_EQ(half.float16(0)[0], float_to_half(1.0f / 3.0f));
  const Matrix back = _decompress(half);
  EXPECT_EQ(back.precision(), Precision::float32);
  EXPECT_EQ(back.at(0, 0), half_to_float(float_to_half(1.0f / 3.0f)));
  EXPECT_EQ(back.at(1, 383), -0.5f);
  EXPECT_EQ(_decompress(m).at(0, 0), 1.0f / 3.0f);  // float32 passes through
  EXPECT_THROW(half.float32(0), std::logic_error);
  EXPECT_EQ(Matrix().rows(), 0u);
}

#ifdef BRACKEN_HAVE_ONNXRUNTIME

// ---- the model ------------------------------------------------------------------------------

const json& expected() {
  static const json data = [] {
    std::ifstream in(DATA / "tiny" / "expected.json");
    return json::parse(in);
  }();
  return data;
}

void install_model(bool with_model = true) {
  const auto dir = MODEL_DIR();
  fs::create_directories(dir);
  fs::copy_file(DATA / "tokenizer.json", dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  if (with_model) {
    fs::copy_file(DATA / "tiny" / "tiny-embed.onnx", dir / "model.onnx", fs::copy_options::overwrite_existing);
  }
}

std::vector<float> row(const Matrix& m, std::size_t r) {
  std::vector<float> out(DIMS);
  for (std::size_t c = 0; c < DIMS; ++c) out[c] = m.at(r, c);
  return out;
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(static_cast<double>(a[i]) - b[i]));
  return d;
}

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

class Embed : public store::testing::TempHome {
 protected:
  void SetUp() override {
    hub_env_.set("HF_HUB_OFFLINE", "1");  // a missing model file is never fetched here
    _unload_session();
    _clear_index();
    store::init_db();
  }
  void TearDown() override {
    _unload_session();
    _clear_index();
  }

  bracken::testing::ScopedEnv hub_env_;

  // The reference texts without the query prefix (embed adds it back), with their vectors.
  struct Reference {
    std::string text;
    bool is_query;
    std::vector<float> vector;
  };
  static std::vector<Reference> references() {
    std::vector<Reference> out;
    for (const auto& e : expected()["embed"]) {
      std::string text = e["text"];
      const bool query = text.starts_with(QUERY_PREFIX);
      if (query) text.erase(0, QUERY_PREFIX.size());
      out.push_back({text, query, e["cls_l2_normalized"].get<std::vector<float>>()});
    }
    return out;
  }
};

TEST_F(Embed, ReproducesTheReferenceVectors) {
  // The ids the reference was made from are the ones our tokenizer gives.
  const auto tokenizer = Tokenizer::from_file(DATA / "tokenizer.json");
  for (const auto& e : expected()["embed"]) {
    EXPECT_EQ(tokenizer.encode(e["text"].get<std::string>()).ids, e["input_ids"].get<std::vector<std::int64_t>>())
        << e["name"];
  }
  install_model();
  _get_session();  // embed never loads the model itself
  const double tolerance = expected()["tolerance"];
  Strings documents;
  std::vector<std::vector<float>> document_vectors;
  for (const auto& ref : references()) {
    const Matrix m = embed({ref.text}, ref.is_query);
    ASSERT_EQ(m.rows(), 1u);
    EXPECT_EQ(m.precision(), Precision::float32);
    EXPECT_LT(max_diff(row(m, 0), ref.vector), tolerance) << ref.text.substr(0, 40);
    EXPECT_NEAR(norm(row(m, 0)), 1.0, 1e-6);
    if (!ref.is_query) {
      documents.push_back(ref.text);
      document_vectors.push_back(ref.vector);
    }
  }
  // Padded together in one batch, each row is still its own text's vector.
  const Matrix batch = embed(documents);
  ASSERT_EQ(batch.rows(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_LT(max_diff(row(batch, i), document_vectors[i]), tolerance) << i;
  }
}

TEST_F(Embed, ManyTextsGoInBatchesInOrder) {
  install_model();
  _get_session();  // embed never loads the model itself
  Strings texts;
  for (int i = 0; i < 70; ++i) texts.push_back(fmt::format("text number {} about {}", i, words(i % 7 + 1)));
  const Matrix all = embed(texts);
  ASSERT_EQ(all.rows(), 70u);
  for (std::size_t i : {0u, 31u, 32u, 33u, 63u, 64u, 69u}) {
    EXPECT_LT(max_diff(row(all, i), row(embed({texts[i]}), 0)), 1e-5) << i;
  }
}

TEST_F(Embed, EmptyListNeedsNoModel) {
  // No model files in this HOME: loading would fail.
  const Matrix m = embed({});
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_EQ(m.precision(), Precision::float32);
  EXPECT_FALSE(fs::exists(MODEL_DIR() / "model.onnx"));
}

TEST_F(Embed, CompressionFollowsTheSettingAtEachCall) {
  install_model();
  _get_session();  // embed never loads the model itself
  const auto ref = references().at(1);
  store::set_setting("compress_embeddings", "1");
  const Matrix half = embed({ref.text});
  EXPECT_EQ(half.precision(), Precision::float16);
  EXPECT_LT(max_diff(row(half, 0), ref.vector), 1e-3);
  for (std::size_t c = 0; c < DIMS; ++c) EXPECT_EQ(half.float16(0)[c], float_to_half(half.at(0, c)));

  // Stored at half the bytes: the float16 values themselves.
  auto db = store::get_db();
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 't', 'b')");
  db->commit();
  store_embeddings(1, "", ref.text, *db);
  const auto blob = db->query_one<std::vector<std::byte>>("SELECT embedding FROM chunks").value();
  ASSERT_EQ(blob.size(), 768u);
  EXPECT_EQ(blob, _row_to_blob(half, 0));
  EXPECT_EQ(_blob_to_vec(blob), row(half, 0));

  store::set_setting("compress_embeddings", "0");
  EXPECT_EQ(embed({ref.text}).precision(), Precision::float32);
  store_embeddings(1, "", ref.text, *db);
  EXPECT_EQ(db->query_one<std::vector<std::byte>>("SELECT embedding FROM chunks").value().size(), 1536u);
}

// The setting switched on, off and on again between saves: the database holds both widths, and
// whether the index is the live one, a fresh build or a kept one loaded, every page's text (embedded
// in either width) finds that page first, as it would with a single width.
TEST_F(Embed, SearchWorksOverBothWidthsAfterEverySwitch) {
  install_model();
  _get_session();  // embed never loads the model itself
  store::set_setting("semantic_search", "1");
  auto db = store::get_db();
  const Strings texts = {"Salmon swim upstream to spawn in cold rivers every autumn.",
                         "A sourdough starter needs flour, water and patience.",
                         "The telescope resolved the rings of Saturn on a clear night.",
                         "Tidal pools shelter anemones, crabs and small fish.",
                         "Granite forms from slowly cooled magma deep underground.",
                         "Bees dance to tell the hive where the flowers are."};
  const char* widths[] = {"1", "0", "1", "0", "1", "1"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    store::set_setting("compress_embeddings", widths[i]);
    db->run("INSERT INTO pages (url, title, body) VALUES (?, '', ?)", fmt::format("https://p{}.example/", i), texts[i]);
    db->commit();
    store_embeddings(db->last_insert_rowid(), "", texts[i], *db);
  }
  const auto sizes = db->query<std::int64_t, std::int64_t>("SELECT page_id, length(embedding) FROM chunks ORDER BY page_id");
  ASSERT_EQ(sizes.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(std::get<1>(sizes[i]), widths[i][0] == '1' ? 768 : 1536) << i;
  }

  const auto each_page_finds_itself = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const char* setting : {"0", "1"}) {  // queries come back in either width too
      store::set_setting("compress_embeddings", setting);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto hits = _semantic_search_vector(row(embed({texts[i]}), 0), 3);
        ASSERT_FALSE(hits.empty()) << i;
        EXPECT_EQ(hits[0].page_id, static_cast<std::int64_t>(i + 1)) << i << " with compression " << setting;
        EXPECT_NEAR(hits[0].score, 1.0, 2e-3) << i;
      }
    }
  };
  each_page_finds_itself("live index");
  build_index(&db.get());
  each_page_finds_itself("built from the table");
  ASSERT_TRUE(save_index());
  _clear_index();
  // Stored after the kept index was written: added from the table when it is loaded.
  store::set_setting("compress_embeddings", "0");
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://late.example/', '', 'Owls hunt mice by sound alone in the dark.')");
  db->commit();
  store_embeddings(db->last_insert_rowid(), "", "Owls hunt mice by sound alone in the dark.", *db);
  _clear_index();
  const IndexStart start = load_index();
  EXPECT_EQ(start.state, IndexStart::State::loaded);
  EXPECT_EQ(start.added, 1u);
  each_page_finds_itself("kept index loaded");
  EXPECT_EQ(_index_stats().size, texts.size() + 1);
}

TEST_F(Embed, StoringAPageTwiceLeavesTheSecondSet) {
  install_model();
  _get_session();  // embed never loads the model itself
  auto db = store::get_db();
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 't', 'b')");
  db->commit();
  const std::string first = "The first paragraph of the page.\n\nThe second paragraph of the page.";
  const std::string second = "Entirely different text for the page now.";
  store_embeddings(1, "Title", first, *db);
  store_embeddings(1, "Title", second, *db);
  EXPECT_FALSE(db->in_transaction());

  using Row = std::tuple<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>, int, std::string>;
  const auto rows = db->query<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>, int, std::string>(
      "SELECT id, page_id, remote_page_id, chunk_index, chunk_text FROM chunks ORDER BY id");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{3, 1, std::nullopt, 0, "Title: " + second}));
  const auto blob = db->query_one<std::vector<std::byte>>("SELECT embedding FROM chunks").value();
  // Every stored vector reached the live index, and the replaced ones left it with their rows;
  // the current one is there as stored.
  EXPECT_EQ(_index_stats().size, 1u);
  EXPECT_EQ(_index_stats().deleted, 2u);
  const auto nearest = _nearest_chunks(_blob_to_vec(blob), 3);
  ASSERT_EQ(nearest.size(), 1u);
  EXPECT_EQ(nearest[0].chunk_id, 3);
  EXPECT_NEAR(nearest[0].score, 1.0, 1e-6);
  EXPECT_LT(max_diff(_blob_to_vec(blob), row(embed({"Title: " + second}), 0)), 1e-6);

  // Nothing to chunk: the page keeps what it has.
  store_embeddings(1, "", "  ", *db);
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM chunks").value(), 1);
}

// The store operations own their transaction: handed a connection that holds the caller's
// pending writes, each refuses, commits nothing, and leaves that transaction to the caller.
TEST_F(Embed, StoreOperationsNeverCommitTheCallersTransaction) {
  install_model();
  _get_session();  // embed never loads the model itself
  auto db = store::get_db();
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'saved', 'b')");
  db->run("INSERT INTO subscriptions (dest_hash) VALUES ('00')");
  db->run("INSERT INTO remote_pages (subscription_id, url) VALUES (1, 'https://r.example/')");
  db->commit();

  db->run("UPDATE pages SET title = 'pending' WHERE id = 1");
  EXPECT_THROW(store_embeddings(1, "Title", "A body long enough to make one chunk of it.", *db), store::Error);
  EXPECT_THROW(store_remote_embeddings(1, "Tide tables", "monthly", *db), store::Error);
  bool hook_ran = false;
  EXPECT_THROW(store_embeddings(1, "", "", *db, [&] { hook_ran = true; }), store::Error);
  EXPECT_FALSE(hook_ran);
  ASSERT_TRUE(db->in_transaction());
  db->rollback();

  EXPECT_EQ(db->query_one<std::string>("SELECT title FROM pages WHERE id = 1"), "saved");
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM chunks"), 0);
  EXPECT_FALSE(_index_stats().exists);  // nothing that was not committed reached the index
}

// The model loaded and one remote page (id 1) of one subscription stored: a pooled connection.
store::PooledDb with_one_remote_page() {
  install_model();
  _get_session();  // embed never loads the model itself
  auto db = store::get_db();
  db->run("INSERT INTO subscriptions (dest_hash) VALUES ('00')");
  db->run("INSERT INTO remote_pages (subscription_id, url) VALUES (1, 'https://r.example/')");
  db->commit();
  return db;
}

TEST_F(Embed, RemotePageText) {
  auto db = with_one_remote_page();
  struct Case { std::string title, note, want; };
  const Case cases[] = {
      {"Tide tables", "monthly", "Tide tables: monthly"},
      {"Tide tables", "", "Tide tables"},
      {"Tide tables", "monthly\n\nand  yearly", "Tide tables: monthly\n\nand  yearly"},  // as written
      {"", "", "Tide tables: monthly\n\nand  yearly"},  // nothing to store: the previous chunk stays
      {" ", "", "Tide tables: monthly\n\nand  yearly"},  // blank text too
  };
  for (const auto& c : cases) {
    store_remote_embeddings(1, c.title, c.note, *db);
    const auto rows = db->query<std::string>(
        "SELECT chunk_text FROM chunks WHERE remote_page_id = 1 AND page_id IS NULL AND chunk_index = 0");
    EXPECT_EQ(rows, Strings{c.want}) << c.title << "|" << c.note;
  }
  EXPECT_EQ(db->query_one<int>("SELECT count(*) FROM chunks").value(), 1);
}

// A friend's page has one chunk: a note longer than the model reads is cut after the last whole
// word (or, in text without blanks, word part) that it reads, and the row holds that text with
// its vector.
TEST_F(Embed, ALongRemoteNoteIsCutToWhatTheModelReads) {
  auto db = with_one_remote_page();
  const Tokenizer& t = model_tokenizer();
  const auto tokens = [&](std::string_view text) {
    const std::string_view one[] = {text};
    return t.count_tokens(one)[0] + t.special_tokens();
  };
  std::string ideographs;  // no blank: one word of 1,000 tokens
  for (int i = 0; i < 1000; ++i) util::append_utf8(ideographs, static_cast<char32_t>(0x4E00 + i));
  struct Case { std::string name, note; };
  const Case cases[] = {
      {"words of several tokens", words(400, 1, "tide")},
      {"one word of many parts", ideographs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "Field notes: " + c.note;
    store_remote_embeddings(1, "Field notes", c.note, *db);
    const auto [stored, blob] =
        db->query_one<std::string, std::vector<std::byte>>(
              "SELECT chunk_text, embedding FROM chunks WHERE remote_page_id = 1")
            .value();
    ASSERT_TRUE(text.starts_with(stored));
    ASSERT_LT(stored.size(), text.size());
    EXPECT_LE(tokens(stored), MAX_TOKENS);
    // Cut between words (or word parts), and the next one would not have been read.
    const std::size_t next_end = text[stored.size()] == ' ' ? text.find(' ', stored.size() + 1) : stored.size() + 3;
    EXPECT_GT(tokens(std::string_view(text).substr(0, next_end)), MAX_TOKENS);
    EXPECT_LT(max_diff(_blob_to_vec(blob), row(embed({stored}), 0)), 1e-6);
  }
}

TEST_F(Embed, ConcurrentCallersShareOneSession) {
  install_model();
  _get_session();  // embed never loads the model itself
  const auto refs = references();
  std::vector<std::thread> threads;
  std::vector<double> worst(4, 0.0);
  std::vector<std::shared_ptr<const SessionPair>> seen(4);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const auto& ref = refs[(t + round) % refs.size()];
        worst[t] = std::max(worst[t], max_diff(row(embed({ref.text}, ref.is_query), 0), ref.vector));
      }
      seen[t] = _get_session();
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_LT(worst[t], 1e-5) << t;
    EXPECT_EQ(seen[t], seen[0]);
  }
}

// The loader publishes the pair while other threads read it, and an unload drops it under them:
// each read hears "not ready" or gives the right vector, in the foreground and in the background
// (whose own pair is made and dropped meanwhile). Run by the ThreadSanitizer pass too.
TEST_F(Embed, LoadsAndUnloadsRaceReaders) {
  install_model();
  const auto ref = references().front();
  constexpr std::size_t READERS = 3;  // the last one a background thread
  std::array<std::atomic<int>, READERS> good{};
  std::array<double, READERS> worst{};
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::thread> readers;
  const auto stop_readers = [&] {
    stop = true;
    for (auto& th : readers) th.join();
    readers.clear();
  };
  for (std::size_t t = 0; t < READERS; ++t) {
    readers.emplace_back([&, t] {
      if (t + 1 == READERS) util::lower_this_threads_priority();
      while (!stop) {
        try {  // no lock of the loader's on this path once the model is ready
          worst[t] = std::max(worst[t], max_diff(row(embed({ref.text}, ref.is_query), 0), ref.vector));
          ++good[t];
        } catch (const ModelError& e) {
          if (e.kind() != ModelError::Kind::not_ready) failed = true;
          // The loader runs at a lowered priority: spinning readers would starve it.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (const std::exception&) {
          failed = true;
        }
      }
    });
  }
  // Two rounds: a load meets readers already asking; an unload drops what they were given.
  for (int round = 0; round < 2 && !failed; ++round) {
    std::array<int, READERS> before{};
    for (std::size_t t = 0; t < READERS; ++t) before[t] = good[t];
    start_model_load();
    try {
      _get_session();
    } catch (...) {
      stop_readers();
      throw;
    }
    EXPECT_EQ(model_status().state, ModelState::ready);
    const auto all_read = [&] {
      for (std::size_t t = 0; t < READERS; ++t) {
        if (good[t] <= before[t]) return false;
      }
      return true;
    };
    // Nothing here touches the pair until the unload: the readers' last reads stay unordered
    // with its drop (a copy of the pointer would order them).
    while (!all_read() && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _unload_session();
  }
  stop_readers();
  EXPECT_FALSE(failed);
  for (std::size_t t = 0; t < READERS; ++t) {
    EXPECT_GE(good[t], 2) << t;
    EXPECT_LT(worst[t], 1e-5) << t;
  }
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Background work runs the model on a pair of its own that starts no worker threads of ONNX
// Runtime's (they would run at the program's priority), with the same vectors.
TEST_F(Embed, BackgroundThreadsRunTheModelOnTheirOwnThreadOnly) {
  install_model();
  const auto ref = references().front();
  const auto foreground = _get_session(Workload::foreground);  // ONNX Runtime's own start-up done
  std::size_t threads_before = 0, threads_after = 0;
  std::shared_ptr<const SessionPair> used;
  double diff = 1.0;
  std::thread([&] {
    util::lower_this_threads_priority();
    threads_before = thread_count();
    diff = max_diff(row(embed({ref.text}, ref.is_query), 0), ref.vector);
    threads_after = thread_count();
    used = _get_session(Workload::background);
  }).join();
  EXPECT_LT(diff, 1e-5);
  // No more threads than before (the loader thread behind the foreground pair may still be ending
  // while this runs, so the count may drop).
  EXPECT_LE(threads_after, threads_before);
  ASSERT_NE(used, nullptr);
  EXPECT_NE(used, foreground);
  EXPECT_LT(max_diff(row(embed({ref.text}, ref.is_query), 0), ref.vector), 1e-5);  // foreground
}

TEST_F(Embed, AFailedLoadPublishesNothingAndTheNextCallRetries) {
  install_model(false);  // the tokenizer but no model
  EXPECT_ANY_THROW(_get_session());
  EXPECT_ANY_THROW(embed({"text"}));
  // That call started a background load of the missing file: it ends before the file is written.
  _unload_session();

  {  // a model file that is not one
    std::ofstream out(MODEL_DIR() / "model.onnx", std::ios::binary);
    out << "not a model";
  }
  try {
    _get_session();
    ADD_FAILURE() << "a corrupt model loaded";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::load);
  }

  // A store that cannot embed leaves the page's chunks alone.
  auto db = store::get_db();
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 't', 'b')");
  db->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'old', x'00')");
  db->commit();
  EXPECT_ANY_THROW(store_embeddings(1, "T", "a body long enough to chunk", *db));
  db->rollback();
  EXPECT_EQ(db->query<std::string>("SELECT chunk_text FROM chunks"), Strings{"old"});
  // That call started a background load of the corrupt file: it ends before the files change.
  _unload_session();

  {  // a tokenizer file that is not one
    install_model();
    std::ofstream out(MODEL_DIR() / "tokenizer.json");
    out << "{";
  }
  EXPECT_THROW(_get_session(), TokenizerError);

  install_model();
  _get_session();  // embed never loads the model itself
  const auto pair = _get_session();
  ASSERT_TRUE(pair);
  EXPECT_EQ(_get_session(), pair);
  EXPECT_EQ(embed({"text"}).rows(), 1u);
}

TEST_F(Embed, AModelOfTheWrongShapeFailsToRun) {
  install_model();
  // The cross-encoder gives [batch, 1]: no token vectors.
  fs::copy_file(DATA / "tiny" / "tiny-rerank.onnx", MODEL_DIR() / "model.onnx", fs::copy_options::overwrite_existing);
  _get_session();  // embed never loads the model itself
  try {
    embed({"text"});
    ADD_FAILURE() << "embedded with a cross-encoder";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::run);
  }
}

#else  // a build without ONNX Runtime: the null model

class NullModel : public store::testing::TempHome {
 protected:
  void SetUp() override { store::init_db(); }
};

ModelError::Kind kind_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ModelError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ModelError";
  return ModelError::Kind::load;
}

TEST_F(NullModel, EveryModelCallReportsUnavailableAndStoresNothing) {
  auto db = store::get_db();
  db->run("INSERT INTO pages (url, title, body) VALUES ('https://a.example/', 'A', ?)", words(40));
  const std::int64_t page = db->last_insert_rowid();
  db->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'old', ?)", page,
          _vec_to_blob(std::vector<float>(DIMS, 0.5f)));
  db->commit();

  EXPECT_EQ(kind_of([] { _get_session(); }), ModelError::Kind::unavailable);
  EXPECT_EQ(kind_of([] { _ready_session(); }), ModelError::Kind::unavailable);
  EXPECT_EQ(kind_of([] { embed({"text"}, true); }), ModelError::Kind::unavailable);
  EXPECT_EQ(embed({}).rows(), 0u);  // no model needed for no texts
  EXPECT_EQ(kind_of([&] { store_embeddings(page, "A", words(40), db.get()); }), ModelError::Kind::unavailable);
  EXPECT_EQ(db->query_one<std::string>("SELECT chunk_text FROM chunks WHERE page_id = ?", page), "old");

  start_model_load();  // nothing to start: the state stays a failure with its reason
  EXPECT_EQ(model_status().state, ModelState::failed);
  EXPECT_EQ(_get_reranker(), nullptr);
  const auto order = rerank("q", {"a", "b"}, 5);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1].index, 1u);
}

#endif  // BRACKEN_HAVE_ONNXRUNTIME

}  // namespace
}  // namespace bracken::semantic
