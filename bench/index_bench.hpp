// What the index benchmark (index_bench) and its bare hnswlib side (index_bench_bare) share: the
// embedding-like unit vectors both index and query, the query size, the clocks and the resident size.
// The two are separate programs because hnswlib may be compiled into only one translation unit
// of a binary, and the index module of bracken_core is that unit in index_bench.
#pragma once

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bracken::bench {

inline constexpr std::size_t DIMS = 384;
inline constexpr std::size_t STORED_VECTORS = 100'000;
// The stored vectors of this run: STORED_VECTORS, or BRACKEN_BENCH_VECTORS when set (a quick run
// on a busy machine; both programs read the same environment).
inline std::size_t stored_vectors() {
  const char* n = std::getenv("BRACKEN_BENCH_VECTORS");
  return n && *n ? std::stoul(n) : STORED_VECTORS;
}
inline constexpr std::size_t QUERY_VECTORS = 1'000;
inline constexpr std::uint32_t STORED_SEED = 20261215;
inline constexpr std::uint32_t QUERY_SEED = 4242;
// semantic_search's default limit; the index is asked for three times as many chunks.
inline constexpr std::size_t SEARCH_LIMIT = 100;
inline constexpr std::size_t SEARCH_K = 3 * SEARCH_LIMIT;

// Vectors shaped like sentence embeddings rather than uniform noise. Uniform random unit vectors
// in 384 dimensions are all nearly equidistant, the worst case for any nearest-neighbour graph:
// there even a fresh HNSW build finds a tenth of the exact top 10, so no comparison between two
// graphs means anything. Real embeddings lie near a space of few dimensions and gather by topic.
// So each vector here is a topic's centre in EMBEDDING_RANK dimensions plus a spread within the
// topic, carried into DIMS dimensions by a fixed random basis, plus a little noise in every
// dimension, then scaled to length 1. Queries are drawn the same way (other rows), as queries
// about the saved topics are.
inline constexpr std::size_t EMBEDDING_RANK = 32;
inline constexpr std::size_t EMBEDDING_TOPICS = 2'000;
inline constexpr std::uint32_t EMBEDDING_SHAPE_SEED = 97;

// The basis (EMBEDDING_RANK x DIMS) and the topic centres (EMBEDDING_TOPICS x EMBEDDING_RANK),
// the same in every run and both programs.
struct EmbeddingShape {
  std::vector<float> basis, topics;
  EmbeddingShape() : basis(EMBEDDING_RANK * DIMS), topics(EMBEDDING_TOPICS * EMBEDDING_RANK) {
    std::mt19937 rng(EMBEDDING_SHAPE_SEED);
    std::normal_distribution<float> normal;
    for (auto& x : basis) x = normal(rng);
    for (auto& x : topics) x = normal(rng);
  }
  static const EmbeddingShape& get() {
    static const EmbeddingShape shape;
    return shape;
  }
};

// Row `row` of the vectors of `seed` into out[0..DIMS): the same for the same seed and row,
// whatever else is drawn, so a large set can be made a piece at a time.
inline void embedding_like_vector(std::uint32_t seed, std::size_t row, float* out) {
  const auto& shape = EmbeddingShape::get();
  std::seed_seq seq{seed, static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(row >> 32)};
  std::mt19937 rng(seq);
  std::normal_distribution<float> normal;
  const float* topic = shape.topics.data() + (rng() % EMBEDDING_TOPICS) * EMBEDDING_RANK;
  float z[EMBEDDING_RANK];
  for (std::size_t k = 0; k < EMBEDDING_RANK; ++k) z[k] = topic[k] + 0.5f * normal(rng);
  const float noise = 0.3f * std::sqrt(float(EMBEDDING_RANK));
  for (std::size_t i = 0; i < DIMS; ++i) out[i] = noise * normal(rng);
  for (std::size_t k = 0; k < EMBEDDING_RANK; ++k) {
    const float* b = shape.basis.data() + k * DIMS;
    for (std::size_t i = 0; i < DIMS; ++i) out[i] += z[k] * b[i];
  }
  double norm = 0;
  for (std::size_t i = 0; i < DIMS; ++i) norm += double(out[i]) * out[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (std::size_t i = 0; i < DIMS; ++i) out[i] *= scale;
}

// `count` rows of DIMS floats, row-major, each of length 1: rows 0 .. count-1 of `seed`.
inline std::vector<float> embedding_like_vectors(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count * DIMS);
  for (std::size_t row = 0; row < count; ++row) embedding_like_vector(seed, row, out.data() + row * DIMS);
  return out;
}

// The anonymous resident memory of this process in KiB (RssAnon; -1 when unreadable). File pages
// are left out: the database connections map the file, and a build reads all of it.
inline long anonymous_resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// Wall time and the CPU time of the whole process between start() and now. The machine is shared,
// so both are printed and the ratios are taken on CPU time; the builds run on one thread.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(cpu_now()) {}
  double wall_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
  }
  double cpu_seconds() const { return cpu_now() - cpu_; }

 private:
  static double cpu_now() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

}  // namespace bracken::bench
