// Tokenizer throughput on real text: Debian's manual pages in English and in five other languages
// (German, French, Russian, Japanese, Chinese), cut into texts of 300 words and encoded in padded
// batches of 32 with truncation at 512, as the embedder does. Printed as ns per token, and,
// when a reference script is given, against the reference Rust tokenizer (through its Node
// binding) doing the same batches in the same run, with every id compared.
// Usage: tokenizer_bench TOKENIZER_JSON SCRATCH_DIR [REFERENCE_SCRIPT]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "semantic/tokenizer.hpp"
#include "man_text.hpp"
#include "read_gz.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bracken::semantic::EncodedBatch;
using bracken::semantic::Tokenizer;

constexpr std::size_t BATCH = 32;
constexpr std::size_t WORDS_PER_TEXT = 300;
constexpr int RUNS = 5;

using bracken::bench::read_gz;
using bracken::bench::text_of;

// Texts of WORDS_PER_TEXT words from the first pages (by name) of a manual directory.
void add_texts(const fs::path& dir, std::size_t max_texts, std::vector<std::string>& texts) {
  const auto files = bracken::bench::manual_files(dir);
  std::size_t added = 0;
  for (const auto& f : files) {
    std::istringstream words(text_of(read_gz(f)));
    std::string word, text;
    std::size_t count = 0;
    while (words >> word) {
      text += (count ? " " : "") + word;
      if (++count == WORDS_PER_TEXT) {
        texts.push_back(std::move(text));
        text.clear();
        count = 0;
        if (++added == max_texts) return;
      }
    }
    if (count > 20) {
      texts.push_back(std::move(text));
      if (++added == max_texts) return;
    }
  }
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts, std::size_t from) {
  const std::size_t to = std::min(texts.size(), from + BATCH);
  return {texts.begin() + static_cast<std::ptrdiff_t>(from), texts.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON SCRATCH_DIR [REFERENCE_SCRIPT]\n", argv[0]);
    return 2;
  }
  const fs::path tokenizer_json = argv[1];
  const fs::path scratch = argv[2];
  fs::create_directories(scratch);

  std::vector<std::string> texts;
  add_texts("/usr/share/man/man1", 2400, texts);
  const std::size_t english = texts.size();
  for (const char* lang : {"de", "fr", "ru", "ja", "zh_CN"}) add_texts(fs::path("/usr/share/man") / lang / "man1", 160, texts);
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::printf("corpus: %zu texts of up to %zu words (%zu English, %zu in de/fr/ru/ja/zh), %.1f MB\n",
              texts.size(), WORDS_PER_TEXT, english, texts.size() - english, static_cast<double>(bytes) / 1e6);
  if (texts.empty()) return 1;

  const Tokenizer tokenizer = Tokenizer::from_file(tokenizer_json);

  // Ours: every batch, best of RUNS.
  std::vector<EncodedBatch> batches;
  std::size_t tokens = 0;
  double ours_ms = 1e300;
  for (int run = 0; run < RUNS; ++run) {
    std::vector<EncodedBatch> out;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < texts.size(); i += BATCH) {
      const auto views = views_of(texts, i);
      out.push_back(tokenizer.encode_batch(views));
    }
    ours_ms = std::min(ours_ms, ms_since(t0));
    batches = std::move(out);
  }
  for (const auto& b : batches) {
    for (auto m : b.attention_mask) tokens += static_cast<std::size_t>(m);
  }
  const double ours_ns = ours_ms * 1e6 / static_cast<double>(tokens);
  std::printf("tokens: %zu (%.0f per text)\n", tokens, static_cast<double>(tokens) / static_cast<double>(texts.size()));
  std::printf("bracken tokenizer: %.1f ms for all, %.1f ns/token\n", ours_ms, ours_ns);

  // The embedder's worst batch: 32 texts that all reach 512 tokens.
  {
    std::vector<std::string> longest;
    for (const auto& t : texts) {
      if (tokenizer.encode(t).ids.size() == tokenizer.max_length()) longest.push_back(t + " " + t);
      if (longest.size() == BATCH) break;
    }
    if (longest.size() == BATCH) {
      const auto views = views_of(longest, 0);
      double best = 1e300;
      for (int run = 0; run < 20; ++run) {
        const auto t0 = Clock::now();
        const EncodedBatch b = tokenizer.encode_batch(views);
        best = std::min(best, ms_since(t0));
        if (b.cols != tokenizer.max_length()) std::printf("unexpected width %zu\n", b.cols);
      }
      std::printf("one batch of 32 texts truncated at 512 tokens: %.2f ms\n", best);
    }
  }

  if (argc < 4) return 0;

  // The reference: the same batches through the reference Rust tokenizer, single-threaded.
  {
    nlohmann::json j = texts;
    std::ofstream(scratch / "texts.json") << j.dump();
  }
  const fs::path ids_file = scratch / "reference-ids.bin";
  const std::string command = "TOKENIZERS_PARALLELISM=false RAYON_NUM_THREADS=1 node '" + std::string(argv[3]) +
                              "' '" + tokenizer_json.string() + "' '" + (scratch / "texts.json").string() + "' '" +
                              ids_file.string() + "' " + std::to_string(BATCH) + " " + std::to_string(RUNS) + " > '" +
                              (scratch / "reference-time.txt").string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the reference script failed: %s\n", command.c_str());
    return 1;
  }
  double ref_ms = 0;
  std::ifstream(scratch / "reference-time.txt") >> ref_ms;

  // Every id, mask and type id compared. The file holds, per batch: rows, cols, then ids,
  // attention mask and type ids as int32, row-major.
  std::ifstream in(ids_file, std::ios::binary);
  auto read_i32 = [&in]() {
    std::int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return static_cast<std::int64_t>(v);
  };
  std::size_t mismatched_rows = 0;
  std::size_t first_bad = texts.size();
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::size_t rows = static_cast<std::size_t>(read_i32());
    const std::size_t cols = static_cast<std::size_t>(read_i32());
    std::vector<std::int64_t> arrays[3];
    for (auto& a : arrays) {
      a.resize(rows * cols);
      for (auto& v : a) v = read_i32();
    }
    const EncodedBatch& ours = batches[b];
    for (std::size_t r = 0; r < rows; ++r) {
      bool same = ours.rows == rows && ours.cols == cols;
      for (std::size_t c = 0; same && c < cols; ++c) {
        const std::size_t at = r * cols + c;
        same = ours.ids[at] == arrays[0][at] && ours.attention_mask[at] == arrays[1][at] &&
               ours.type_ids[at] == arrays[2][at];
      }
      if (!same) {
        ++mismatched_rows;
        first_bad = std::min(first_bad, b * BATCH + r);
      }
    }
  }
  if (!in) {
    std::fprintf(stderr, "the reference ids file is short\n");
    return 1;
  }
  const double ref_ns = ref_ms * 1e6 / static_cast<double>(tokens);
  std::printf("reference Rust tokenizer (Node binding, one thread): %.1f ms for all, %.1f ns/token\n", ref_ms, ref_ns);
  std::printf("ratio bracken / reference: %.2f (goal: at most 1.00)\n", ours_ms / ref_ms);
  std::printf("texts whose encoding differs from the reference: %zu of %zu\n", mismatched_rows, texts.size());
  if (mismatched_rows) std::printf("first differing text: #%zu: %.200s\n", first_bad, texts[first_bad].c_str());
  return mismatched_rows == 0 ? 0 : 1;
}
