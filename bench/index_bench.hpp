// What the index benchmark (index_bench) and its bare hnswlib side (index_bench_bare) share: the
// random unit vectors both index and query, the query size, the clocks and the resident size.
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

// `count` rows of DIMS floats, row-major, each of length 1 (normal draws, normalised): the same
// for the same seed in both programs (same compiler, same standard library).
inline std::vector<float> random_unit_vectors(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> out(count * DIMS);
  for (std::size_t row = 0; row < count; ++row) {
    float* v = out.data() + row * DIMS;
    double norm = 0;
    for (std::size_t i = 0; i < DIMS; ++i) {
      v[i] = normal(rng);
      norm += double(v[i]) * v[i];
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t i = 0; i < DIMS; ++i) v[i] *= scale;
  }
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
