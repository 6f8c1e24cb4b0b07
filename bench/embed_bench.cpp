// embed of 1,000 chunks (tokenizing, batches of 32, first-token vectors, normalising) against bare
// ONNX Runtime runs of the same token ids in the same batches, in the same run, on the same model.
// Printed as the ratio of the best of several rounds each.
// Usage: embed_bench MODEL_ONNX TOKENIZER_JSON
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace emb = bracken::semantic;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNKS = 1000;
constexpr int ROUNDS = 3;

// Chunks of 20 to 400 words drawn from a small vocabulary, the same every run.
std::vector<std::string> make_chunks() {
  static const char* vocab[] = {"ocean", "deep", "fish", "light", "pressure", "the", "of", "and",
                                "survive", "cold", "water", "species", "found", "near", "vents",
                                "bioluminescence", "predators", "slow", "metabolism", "darkness"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(20, 400), word(0, std::size(vocab) - 1);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    std::string text = "Title: ";
    for (int w = len(rng); w > 0; --w) text += std::string(vocab[word(rng)]) + (w % 12 ? " " : ". ");
    out.push_back(std::move(text));
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL_ONNX TOKENIZER_JSON\n", argv[0]);
    return 2;
  }
  const fs::path model = argv[1], tokenizer_json = argv[2];
  char home_template[] = "/tmp/bracken-embed-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  ::setenv("HOME", home_template, 1);
  bracken::store::init_db();
  fs::create_directories(emb::MODEL_DIR());
  fs::copy_file(model, emb::MODEL_DIR() / "model.onnx");
  fs::copy_file(tokenizer_json, emb::MODEL_DIR() / "tokenizer.json");

  const auto chunks = make_chunks();
  const auto pair = emb::_get_session();

  // The bare side: the same ids, batches and session options, nothing else.
  std::vector<emb::EncodedBatch> batches;
  for (std::size_t first = 0; first < chunks.size(); first += emb::BATCH_SIZE) {
    std::vector<std::string_view> views(chunks.begin() + first,
                                        chunks.begin() + std::min(chunks.size(), first + emb::BATCH_SIZE));
    batches.push_back(pair->tokenizer.encode_batch(views));
  }
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  Ort::Session bare(env, model.c_str(), options);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* inputs[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* outputs[] = {"last_hidden_state"};
  const auto run_bare = [&] {
    float sink = 0;
    for (auto& b : batches) {
      std::vector<std::int64_t> types(b.ids.size(), 0);
      const std::int64_t shape[] = {static_cast<std::int64_t>(b.rows), static_cast<std::int64_t>(b.cols)};
      Ort::Value values[] = {
          Ort::Value::CreateTensor<std::int64_t>(memory, b.ids.data(), b.ids.size(), shape, 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, b.attention_mask.data(), b.attention_mask.size(), shape, 2),
          Ort::Value::CreateTensor<std::int64_t>(memory, types.data(), types.size(), shape, 2)};
      auto out = bare.Run(Ort::RunOptions{nullptr}, inputs, values, 3, outputs, 1);
      sink += out[0].GetTensorData<float>()[0];
    }
    return sink;
  };

  double best_embed = 1e9, best_bare = 1e9;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    const auto m = emb::embed(chunks);
    best_embed = std::min(best_embed, seconds_since(start));
    if (m.rows() != chunks.size()) return 1;
    start = Clock::now();
    volatile float sink = run_bare();
    (void)sink;
    best_bare = std::min(best_bare, seconds_since(start));
  }
  std::printf("embed of %zu chunks: %.3f s; bare ONNX Runtime on the same ids: %.3f s; ratio %.3f\n",
              chunks.size(), best_embed, best_bare, best_embed / best_bare);
  fs::remove_all(home_template);
  return 0;
}
