// The bare hnswlib side of index_bench, a program of its own: index_bench starts it and sends it
// one command per line on standard input, and it answers with one line each on standard output.
//   build   a new index of the stored vectors (inner product, M, ef_construction and capacity as
//           the live index has them), added one by one in label order, ef set afterwards:
//           "build WALL_S CPU_S ANON_KIB_BEFORE ANON_KIB_AFTER ESTIMATE_BYTES"
//   build-parallel N   the same adds from N threads at once (distinct labels, each thread taking
//           the next row): "build-parallel WALL_S CPU_S"
//   search  searchKnn(SEARCH_K) of every query vector on the last build, nearest first:
//           "search WALL_S CPU_S LABEL..." with the nearest label of each query, in query order
// It holds its stored vectors from the start, so the resident size before and after a build
// differs by the index alone.
#include <hnswlib/hnswlib.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <atomic>

#include "semantic/index.hpp"
#include "index_bench.hpp"

namespace {

namespace bench = bracken::bench;
namespace emb = bracken::semantic;
using Index = hnswlib::HierarchicalNSW<float>;

static_assert(bench::DIMS == emb::DIMS);

// hnswlib's own allocations for the index: the level-0 block (links, vectors, labels) for the
// whole capacity, the upper-level link lists, and the per-element tables (upper-list pointers,
// levels, locks, the visited list) and the label map.
std::size_t estimate_bytes(const Index& index) {
  std::size_t bytes = index.max_elements_ * index.size_data_per_element_;
  for (std::size_t i = 0; i < index.cur_element_count; ++i)
    if (index.element_levels_[i] > 0) bytes += index.size_links_per_element_ * index.element_levels_[i];
  bytes += index.max_elements_ *
           (sizeof(char*) + sizeof(int) + sizeof(std::mutex) + sizeof(hnswlib::vl_type));
  bytes += index.label_lookup_.size() * (sizeof(hnswlib::labeltype) + sizeof(hnswlib::tableint) + 2 * sizeof(void*)) +
           index.label_lookup_.bucket_count() * sizeof(void*);
  return bytes;
}

}  // namespace

int main() {
  const auto stored = bench::embedding_like_vectors(bench::stored_vectors(), bench::STORED_SEED);
  const auto queries = bench::embedding_like_vectors(bench::QUERY_VECTORS, bench::QUERY_SEED);
  hnswlib::InnerProductSpace space(bench::DIMS);
  std::unique_ptr<Index> index;

  for (std::string command; std::getline(std::cin, command);) {
    if (command == "build") {
      index.reset();
      ::malloc_trim(0);
      const long before = bench::anonymous_resident_kib();
      const bench::Stopwatch watch;
      index = std::make_unique<Index>(&space, std::max(bench::stored_vectors(), emb::INITIAL_CAPACITY), emb::HNSW_M,
                                      emb::EF_CONSTRUCTION);
      for (std::size_t row = 0; row < bench::stored_vectors(); ++row)
        index->addPoint(stored.data() + row * bench::DIMS, row);
      index->setEf(emb::EF_SEARCH);
      const double wall = watch.wall_seconds(), cpu = watch.cpu_seconds();
      ::malloc_trim(0);
      std::printf("build %.6f %.6f %ld %ld %zu\n", wall, cpu, before, bench::anonymous_resident_kib(),
                  estimate_bytes(*index));
    } else if (command.starts_with("build-parallel ")) {
      const std::size_t threads = std::stoul(command.substr(15));
      index.reset();
      const bench::Stopwatch watch;
      index = std::make_unique<Index>(&space, std::max(bench::stored_vectors(), emb::INITIAL_CAPACITY), emb::HNSW_M,
                                      emb::EF_CONSTRUCTION);
      std::atomic<std::size_t> next{0};
      const auto work = [&] {
        for (std::size_t row; (row = next.fetch_add(1)) < bench::stored_vectors();)
          index->addPoint(stored.data() + row * bench::DIMS, row);
      };
      {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
      }
      index->setEf(emb::EF_SEARCH);
      std::printf("build-parallel %.6f %.6f\n", watch.wall_seconds(), watch.cpu_seconds());
    } else if (command == "search" && index) {
      std::vector<hnswlib::labeltype> nearest(bench::QUERY_VECTORS);
      std::vector<hnswlib::labeltype> labels;
      const bench::Stopwatch watch;
      for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) {
        auto found = index->searchKnn(queries.data() + q * bench::DIMS, bench::SEARCH_K);
        labels.resize(found.size());
        for (std::size_t i = found.size(); i-- > 0; found.pop()) labels[i] = found.top().second;
        nearest[q] = labels.empty() ? 0 : labels.front();
      }
      const double wall = watch.wall_seconds(), cpu = watch.cpu_seconds();
      std::printf("search %.6f %.6f", wall, cpu);
      for (auto label : nearest) std::printf(" %zu", label);
      std::printf("\n");
    } else {
      std::printf("unknown %s\n", command.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
