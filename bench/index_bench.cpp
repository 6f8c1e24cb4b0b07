// The vector index on 100,000 random unit vectors of 384 floats, stored as the `chunks` rows
// (float32 blobs) of 25,000 pages in a temporary HOME, against bare hnswlib doing the same work
// on the same vectors in the same run:
//   build_index of the whole table            vs. a new index and addPoint of every vector
//   _semantic_search_vector, limit 100         vs. searchKnn with k = 300 (ef 50), per query
//   (the index query and the chunk lookup)
//   the index's resident memory (anonymous memory before and after the build, on both sides,
//   and hnswlib's own size estimate)
//   build_index on every core                  vs. its one-thread build above, and vs. bare
//                                                  hnswlib adding from as many threads (wall time;
//                                                  each runs alone)
//   start to ready: load_index of the kept file vs. the rebuild on every core (wall time), with
//   (save_index before, timed too)                 the top 10 of every query compared
//   friends' pages: 20 subscriptions of 5,000 remote pages (one chunk each) added beside the
//   own pages: _semantic_search_vector p50 with them against without (the own results must be
//   the same), and with remote_semantic_search beside it, as the search page asks (friends'
//   results must be there)
// The stored vectors are the chunks of 100,000 own pages with the chunk counts chunk_text gives
// real text: Debian's manual pages (read roughly from their troff), taken in turn.
// BRACKEN_BENCH_VECTORS sets the number of vectors instead (the pages then are as many as fill
// it), BRACKEN_BENCH_PAGES the number of pages, BRACKEN_BENCH_FRIEND_PAGES the remote pages of
// each of the 20 subscriptions.
// The bare side is index_bench_bare, started here and driven through a pipe. The builds run at
// the same time on both sides, and so do the query rounds (the best of each side's rounds is
// taken): a busy machine slows both alike. They are compared on the CPU time of the process
// (both builds add one vector at a time on one thread), with the wall time beside.
// Usage: index_bench [BARE_PROGRAM]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/tokenizer.hpp"
#include "semantic/index.hpp"
#include "index_bench.hpp"
#include "man_text.hpp"
#include "read_gz.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = bracken::bench;
namespace emb = bracken::semantic;

constexpr int SEARCH_ROUNDS = 5;
constexpr std::size_t PAGES = 100'000;
constexpr std::size_t SUBSCRIPTIONS = 20;
constexpr std::size_t FRIEND_PAGES = 5'000;  // of each subscription
constexpr std::uint32_t FRIEND_SEED = 777;
// Manual pages read for their chunk counts.
constexpr std::size_t MANUAL_PAGES = 3'000;

std::size_t from_env(const char* name, std::size_t otherwise) {
  const char* n = std::getenv(name);
  return n && *n ? std::stoul(n) : otherwise;
}

// chunk_text's chunk counts of real pages: MANUAL_PAGES of Debian's manual pages, in name
// order. (A machine without them gets four chunks a page.)
std::vector<std::size_t> real_chunk_counts() {
  std::vector<fs::path> files;
  for (int s = 1; s <= 8; ++s) {
    const auto section = bench::manual_files(fs::path("/usr/share/man") / ("man" + std::to_string(s)));
    files.insert(files.end(), section.begin(), section.end());
  }
  std::sort(files.begin(), files.end());
  // Cut as the program cuts them: by the model tokenizer's count.
  const auto tokenizer = emb::Tokenizer::from_file(MODEL_TOKENIZER, emb::MAX_TOKENS);
  std::vector<std::size_t> counts;
  for (const auto& file : files) {
    if (counts.size() == MANUAL_PAGES) break;
    const std::string troff = bench::read_gz(file);
    if (troff.empty() || troff.starts_with(".so ")) continue;  // a pointer to another page
    counts.push_back(emb::chunk_text(file.stem().stem().string(), bench::text_of(troff, true), tokenizer).size());
  }
  if (counts.empty()) counts.push_back(4);
  return counts;
}

// The chunk count of each own page: the real counts in turn, for PAGES pages, or (with
// BRACKEN_BENCH_VECTORS) for as many pages as that many vectors fill, the last one cut short.
std::vector<std::size_t> page_chunk_counts() {
  const auto real = real_chunk_counts();
  std::vector<std::size_t> pages;
  const char* vectors = std::getenv("BRACKEN_BENCH_VECTORS");
  if (vectors && *vectors) {
    std::size_t left = std::stoul(vectors);
    for (std::size_t i = 0; left > 0; ++i) {
      const std::size_t n = std::min(left, real[i % real.size()]);
      pages.push_back(n);
      left -= n;
    }
    return pages;
  }
  const std::size_t n = from_env("BRACKEN_BENCH_PAGES", PAGES);
  for (std::size_t i = 0; i < n; ++i) pages.push_back(real[i % real.size()]);
  return pages;
}

// The stored vectors as chunk rows, each page's chunks consecutive. Returns the page of every
// label, labels counting the rows in id order as a build does.
std::vector<std::int64_t> fill_database(const std::vector<std::size_t>& chunk_counts) {
  auto db = bracken::store::get_db();
  std::vector<std::int64_t> page_of_label;
  page_of_label.reserve(bench::stored_vectors());
  {
    const auto stored = bench::random_unit_vectors(bench::stored_vectors(), bench::STORED_SEED);
    auto insert_page = db->prepare("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)");
    auto insert_chunk = db->prepare(
        "INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?)");
    std::size_t row = 0;
    for (std::size_t page = 0; page < chunk_counts.size(); ++page) {
      const std::string name = "Page " + std::to_string(page);
      insert_page.reset();
      insert_page.bind_all("https://bench.example/" + std::to_string(page), name, "A page of the index benchmark.");
      insert_page.run();
      const std::int64_t page_id = db->last_insert_rowid();
      for (std::size_t c = 0; c < chunk_counts[page]; ++c, ++row) {
        insert_chunk.reset();
        insert_chunk.bind_all(page_id, static_cast<std::int64_t>(c), name + ": chunk " + std::to_string(c),
                              emb::_vec_to_blob({stored.data() + row * bench::DIMS, bench::DIMS}));
        insert_chunk.run();
        page_of_label.push_back(page_id);
      }
    }
  }
  db->commit();
  return page_of_label;
}

// index_bench_bare, running, with a pipe each way.
class BareSide {
 public:
  explicit BareSide(const std::string& program) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]), ::close(to_child[1]), ::close(from_child[0]), ::close(from_child[1]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]), ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~BareSide() {
    std::fclose(to_);  // end of its input: it exits
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  BareSide(const BareSide&) = delete;
  BareSide& operator=(const BareSide&) = delete;

  // Sends one command without waiting for the answer.
  void send(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
  }
  // The answer to `command`, sent before, without the echoed command word.
  std::istringstream answer(const std::string& command) {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
    std::istringstream answer(line);
    std::string word;
    if (!(answer >> word) || word != command)
      throw std::runtime_error("index_bench_bare answered \"" + line + "\" to " + command);
    return answer;
  }
  std::istringstream ask(const std::string& command) {
    send(command);
    return answer(command);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Seconds of one side: the best of its rounds, wall and CPU time apart.
struct Times {
  double wall = 1e30, cpu = 1e30;
  void add(double w, double c) { wall = std::min(wall, w), cpu = std::min(cpu, c); }
};

// A build of 100,000 vectors takes minutes of CPU time, so each side builds once, from no index.
struct BuildFigures {
  Times times;
  long before_kib = 0, after_kib = 0;
  std::size_t estimate_bytes = 0;
};

BuildFigures read_bare_build(BareSide& bare) {
  auto answer = bare.answer("build");
  BuildFigures figures;
  answer >> figures.times.wall >> figures.times.cpu >> figures.before_kib >> figures.after_kib >>
      figures.estimate_bytes;
  return figures;
}

BuildFigures our_build() {
  BuildFigures figures;
  ::malloc_trim(0);
  figures.before_kib = bench::anonymous_resident_kib();
  const bench::Stopwatch watch;
  emb::build_index(nullptr, 1);
  figures.times.add(watch.wall_seconds(), watch.cpu_seconds());
  ::malloc_trim(0);  // the rows read for the build are freed by now
  figures.after_kib = bench::anonymous_resident_kib();
  return figures;
}

// "a s (wall b s); bare ...: c s (wall d s); ratio e (wall f) (goal ...)"
void print_ratio(const char* what, const char* bare_what, const Times& ours, const Times& theirs, double unit,
                 const char* unit_name, const char* goal) {
  std::printf("%s: %.3f %s CPU (wall %.3f); %s: %.3f %s CPU (wall %.3f); ratio %.3f (wall %.3f) (goal %s)\n",
              what, ours.cpu * unit, unit_name, ours.wall * unit, bare_what, theirs.cpu * unit, unit_name,
              theirs.wall * unit, ours.cpu / theirs.cpu, ours.wall / theirs.wall, goal);
}

double mib(double kib) { return kib / 1024.0; }

// The chunk ids of the 10 nearest of every query.
std::vector<std::vector<std::int64_t>> top10(const std::vector<float>& queries) {
  std::vector<std::vector<std::int64_t>> out(bench::QUERY_VECTORS);
  for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q)
    for (const auto& hit : emb::_nearest_chunks({queries.data() + q * bench::DIMS, bench::DIMS}, 10))
      out[q].push_back(hit.chunk_id);
  return out;
}

// Share of the ids of `a` in the same query's list of `b`.
double agreement(const std::vector<std::vector<std::int64_t>>& a, const std::vector<std::vector<std::int64_t>>& b) {
  std::size_t same = 0, total = 0;
  for (std::size_t q = 0; q < a.size(); ++q) {
    for (const auto id : a[q]) same += std::count(b[q].begin(), b[q].end(), id);
    total += a[q].size();
  }
  return total ? double(same) / double(total) : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [BARE_PROGRAM]\n", argv[0]);
    return 2;
  }
  const std::string bare_program = argc == 2 ? argv[1] : INDEX_BENCH_BARE;
  char home_template[] = "/tmp/bracken-index-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  ::setenv("HOME", home_template, 1);
  bracken::store::init_db();
  const auto chunk_counts = page_chunk_counts();
  std::size_t vectors = 0;
  for (const auto n : chunk_counts) vectors += n;
  // Both sides read the number of vectors from here.
  ::setenv("BRACKEN_BENCH_VECTORS", std::to_string(vectors).c_str(), 1);
  std::printf("%zu own pages, %zu vectors (chunk counts of real text: %.2f a page)\n", chunk_counts.size(), vectors,
              double(vectors) / double(chunk_counts.size()));
  std::fflush(stdout);
  const auto page_of_label = fill_database(chunk_counts);
  const auto queries = bench::random_unit_vectors(bench::QUERY_VECTORS, bench::QUERY_SEED);
  BareSide bare(bare_program);

  // The two builds run at the same time, each in its own process, so that a machine that grows
  // busier or quieter meanwhile slows both alike.
  bare.send("build");
  const auto ours = our_build();
  const auto theirs = read_bare_build(bare);
  const auto stats = emb::_index_stats();
  if (!stats.exists || stats.size != bench::stored_vectors()) {
    std::fprintf(stderr, "build_index left %zu vectors, not %zu\n", stats.size, bench::stored_vectors());
    return 1;
  }

  // Each query round of ours runs while the bare side runs one of its own, as the builds do.
  Times our_search, our_query, bare_search;
  std::size_t same_best = 0;
  const auto bare_round = [&](std::vector<std::size_t>* nearest) {
    auto answer = bare.answer("search");
    double wall = 0, cpu = 0;
    answer >> wall >> cpu;
    bare_search.add(wall, cpu);
    if (nearest)
      for (auto& label : *nearest) answer >> label;
  };
  for (int round = 0; round < SEARCH_ROUNDS; ++round) {
    std::vector<std::size_t> bare_nearest(bench::QUERY_VECTORS);
    std::vector<std::int64_t> our_best(bench::QUERY_VECTORS);
    bare.send("search");
    const bench::Stopwatch watch;
    for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) {
      const auto hits = emb::_semantic_search_vector({queries.data() + q * bench::DIMS, bench::DIMS},
                                                     bench::SEARCH_LIMIT);
      our_best[q] = hits.empty() ? 0 : hits.front().page_id;
    }
    our_search.add(watch.wall_seconds(), watch.cpu_seconds());
    bare_round(&bare_nearest);
    if (round == 0)
      for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q)
        same_best += our_best[q] == page_of_label.at(bare_nearest[q]);

    // Where the time goes: the index query with its label translation alone.
    bare.send("search");
    const bench::Stopwatch query_watch;
    for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q)
      emb::_nearest_chunks({queries.data() + q * bench::DIMS, bench::DIMS}, bench::SEARCH_K);
    our_query.add(query_watch.wall_seconds(), query_watch.cpu_seconds());
    bare_round(nullptr);
  }

  const std::string build_what = "build_index of " + std::to_string(bench::stored_vectors()) + " stored vectors";
  print_ratio(build_what.c_str(), "bare hnswlib adds", ours.times, theirs.times, 1, "s", "<= 1.2");
  const std::string search_what = "_semantic_search_vector, limit " + std::to_string(bench::SEARCH_LIMIT) +
                                  ", per query";
  const std::string bare_search_what = "bare searchKnn, k " + std::to_string(bench::SEARCH_K);
  const double per_query = 1.0 / bench::QUERY_VECTORS;
  for (Times* t : {&our_search, &our_query, &bare_search}) t->wall *= per_query, t->cpu *= per_query;
  print_ratio(search_what.c_str(), bare_search_what.c_str(), our_search, bare_search, 1e3, "ms", "<= 1.5");
  std::printf("  of which the index query (_nearest_chunks, k %zu): %.3f ms CPU, ratio %.3f to bare searchKnn; "
              "the chunk lookup and the ranking by page: %.3f ms CPU\n",
              bench::SEARCH_K, our_query.cpu * 1e3, our_query.cpu / bare_search.cpu,
              (our_search.cpu - our_query.cpu) * 1e3);
  std::printf("  the same best page as the bare search's nearest vector for %zu of %zu queries\n", same_best,
              bench::QUERY_VECTORS);
  const long our_kib = ours.after_kib - ours.before_kib, bare_kib = theirs.after_kib - theirs.before_kib;
  std::printf("index resident memory (anonymous, grown by the build): %.1f MiB; bare hnswlib: %.1f MiB; "
              "hnswlib's own estimate: %.1f MiB; ratio %.3f\n",
              mib(our_kib), mib(bare_kib), theirs.estimate_bytes / 1048576.0, double(our_kib) / double(bare_kib));

  // Every core: ours alone, then the bare side alone, so that neither takes the other's cores.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const auto one_thread_top = top10(queries);
  const bench::Stopwatch parallel_watch;
  emb::build_index(nullptr, 0);
  const double parallel_wall = parallel_watch.wall_seconds(), parallel_cpu = parallel_watch.cpu_seconds();
  const auto parallel_top = top10(queries);
  bare.send("build-parallel " + std::to_string(cores));
  auto bare_parallel = bare.answer("build-parallel");
  double bare_parallel_wall = 0, bare_parallel_cpu = 0;
  bare_parallel >> bare_parallel_wall >> bare_parallel_cpu;
  std::printf("build_index on %zu threads (%zu cores): %.3f s wall (CPU %.3f); its one-thread build above: %.3f s "
              "CPU; ratio %.3f (goal <= 0.6 on 2 cores)\n",
              cores, cores, parallel_wall, parallel_cpu, ours.times.cpu, parallel_wall / ours.times.cpu);
  std::printf("build_index on %zu threads: %.3f s wall; bare hnswlib adds from %zu threads: %.3f s wall (CPU %.3f); "
              "ratio %.3f (goal <= 1.2)\n",
              cores, parallel_wall, cores, bare_parallel_wall, bare_parallel_cpu, parallel_wall / bare_parallel_wall);
  std::printf("  top 10 of %zu queries, the build on %zu threads against the one-thread build: %.4f agreement\n",
              bench::QUERY_VECTORS, cores, agreement(parallel_top, one_thread_top));

  // Start to ready: the kept file written by the last build, loaded as a start does.
  const bench::Stopwatch save_watch;
  emb::save_index();
  const double save_wall = save_watch.wall_seconds();
  const auto file_bytes = fs::file_size(emb::INDEX_FILE());
  emb::_clear_index();
  const bench::Stopwatch load_watch;
  const auto start = emb::load_index();
  const double load_wall = load_watch.wall_seconds(), load_cpu = load_watch.cpu_seconds();
  if (start.state != emb::IndexStart::State::loaded || emb::_index_stats().size != bench::stored_vectors()) {
    std::fprintf(stderr, "load_index did not load the kept index\n");
    return 1;
  }
  std::printf("start to ready, %zu vectors: load_index of the kept index %.3f s wall (CPU %.3f); rebuild on %zu "
              "threads %.3f s wall; ratio %.4f (goal: within 3 s)\n",
              bench::stored_vectors(), load_wall, load_cpu, cores, parallel_wall, load_wall / parallel_wall);
  std::printf("  save_index: %.3f s wall, %.1f MiB; top 10 of %zu queries after the load against before: %.4f "
              "agreement\n",
              save_wall, double(file_bytes) / 1048576.0, bench::QUERY_VECTORS, agreement(top10(queries), parallel_top));

  // A start after changes made while stopped: 1% of the pages deleted, 1% more stored. The load
  // catches up; its top 10 against a fresh build of the same table.
  emb::_clear_index();
  {
    auto db = bracken::store::get_db();
    db->run("DELETE FROM pages WHERE id % 100 = 7");
    db->commit();
  }
  const std::size_t added_pages = std::max<std::size_t>(1, chunk_counts.size() / 100);
  {
    std::vector<std::size_t> more(chunk_counts.begin(), chunk_counts.begin() + std::min(added_pages, chunk_counts.size()));
    std::size_t rows = 0;
    for (const auto n : more) rows += n;
    const auto fresh = bench::random_unit_vectors(rows, bench::STORED_SEED + 1);
    auto db = bracken::store::get_db();
    std::size_t row = 0;
    for (std::size_t p = 0; p < more.size(); ++p) {
      db->run("INSERT INTO pages (url, title, body) VALUES (?, 'Later', 'Stored while stopped.')",
              "https://later.example/" + std::to_string(p));
      const auto page_id = db->last_insert_rowid();
      for (std::size_t c = 0; c < more[p]; ++c, ++row)
        db->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'later', ?)", page_id,
                static_cast<std::int64_t>(c), emb::_vec_to_blob({fresh.data() + row * bench::DIMS, bench::DIMS}));
    }
    db->commit();
  }
  // The exact 10 nearest own chunks of every query, by brute force over the table: how near
  // each graph comes to them tells HNSW's approximation from a fault of the catch-up.
  std::vector<std::vector<std::int64_t>> exact(bench::QUERY_VECTORS);
  {
    auto db = bracken::store::get_db();
    std::vector<std::int64_t> ids;
    std::vector<float> rows;
    for (auto& [id, blob] : db->query<std::int64_t, std::vector<std::byte>>(
             "SELECT id, embedding FROM chunks WHERE page_id IS NOT NULL ORDER BY id")) {
      const auto v = emb::_blob_to_vec(blob);
      ids.push_back(id);
      rows.insert(rows.end(), v.begin(), v.end());
    }
    std::vector<std::pair<float, std::int64_t>> scored(ids.size());
    for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) {
      const float* query = queries.data() + q * bench::DIMS;
      for (std::size_t r = 0; r < ids.size(); ++r) {
        float dot = 0;
        for (std::size_t d = 0; d < bench::DIMS; ++d) dot += query[d] * rows[r * bench::DIMS + d];
        scored[r] = {-dot, ids[r]};
      }
      const std::size_t k = std::min<std::size_t>(10, scored.size());
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end());
      for (std::size_t i = 0; i < k; ++i) exact[q].push_back(scored[i].second);
    }
  }
  const bench::Stopwatch catch_up_watch;
  const auto caught_up = emb::load_index();
  const double catch_up_wall = catch_up_watch.wall_seconds();
  const auto caught_up_top = top10(queries);
  const bench::Stopwatch fresh_watch;
  emb::build_index(nullptr, 0);
  const double fresh_wall = fresh_watch.wall_seconds();
  const auto fresh_top = top10(queries);
  std::printf("start to ready after changes while stopped (%zu dropped, %zu added): load_index %.3f s wall; fresh "
              "build on %zu threads %.3f s wall; ratio %.4f\n",
              caught_up.dropped, caught_up.added, catch_up_wall, cores, fresh_wall, catch_up_wall / fresh_wall);
  std::printf("  top 10 of %zu queries, the caught-up index against the fresh build: %.4f agreement (goal >= 0.95); "
              "each against the exact top 10: caught-up %.4f, fresh %.4f\n",
              bench::QUERY_VECTORS, agreement(caught_up_top, fresh_top), agreement(exact, caught_up_top),
              agreement(exact, fresh_top));
  if (caught_up.state != emb::IndexStart::State::loaded) {
    std::fprintf(stderr, "load_index rebuilt instead of catching up\n");
    return 1;
  }

  // Friends' pages: SUBSCRIPTIONS subscriptions of FRIEND_PAGES remote pages, one chunk each.
  const std::size_t friend_pages = from_env("BRACKEN_BENCH_FRIEND_PAGES", FRIEND_PAGES);
  const auto own_results = [&](std::vector<double>* seconds) {
    std::vector<std::vector<std::int64_t>> out(bench::QUERY_VECTORS);
    for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) {
      const auto started = std::chrono::steady_clock::now();
      for (const auto& hit : emb::_semantic_search_vector({queries.data() + q * bench::DIMS, bench::DIMS},
                                                          bench::SEARCH_LIMIT))
        out[q].push_back(hit.page_id);
      if (seconds) seconds->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return out;
  };
  const auto p50 = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  own_results(nullptr);  // warm
  std::vector<double> alone_seconds;
  const auto alone = own_results(&alone_seconds);
  const bench::Stopwatch friends_watch;
  {
    const auto vectors = bench::random_unit_vectors(SUBSCRIPTIONS * friend_pages, FRIEND_SEED);
    auto db = bracken::store::get_db();
    for (std::size_t sub = 0; sub < SUBSCRIPTIONS; ++sub) {
      char hash[33];
      std::snprintf(hash, sizeof hash, "%032zx", sub + 1);
      db->run("INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?)", std::string(hash),
              "Friend " + std::to_string(sub + 1));
      const auto sub_id = db->last_insert_rowid();
      std::vector<std::int64_t> ids;
      emb::Matrix matrix(friend_pages, emb::Precision::float32);
      for (std::size_t p = 0; p < friend_pages; ++p) {
        const std::size_t row = sub * friend_pages + p;
        const std::span<const float> v{vectors.data() + row * bench::DIMS, bench::DIMS};
        db->run("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, '')", sub_id,
                "https://friend" + std::to_string(sub + 1) + ".example/" + std::to_string(p),
                "Friend's page " + std::to_string(p));
        const auto remote_page = db->last_insert_rowid();
        db->run("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'f', ?)",
                remote_page, emb::_vec_to_blob(v));
        ids.push_back(db->last_insert_rowid());
        std::copy(v.begin(), v.end(), matrix.float32(p).begin());
      }
      db->commit();
      emb::_add_to_index(ids, matrix, emb::Pool::remote);  // as a sync's embeddings join the index
    }
  }
  const double friends_add_wall = friends_watch.wall_seconds();
  std::vector<double> beside_seconds;
  const auto beside = own_results(&beside_seconds);
  std::size_t unchanged = 0;
  for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) unchanged += beside[q] == alone[q];
  // As the search page asks: the own ranking, then the friends' pool.
  std::vector<double> page_seconds;
  std::size_t with_friends = 0;
  for (std::size_t q = 0; q < bench::QUERY_VECTORS; ++q) {
    const std::span<const float> v{queries.data() + q * bench::DIMS, bench::DIMS};
    const auto started = std::chrono::steady_clock::now();
    emb::_semantic_search_vector(v, bench::SEARCH_LIMIT);
    const auto theirs = emb::_remote_semantic_search_vector(v, 50);
    page_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    with_friends += theirs.size() == 50;
  }
  std::printf("friends' pages: %zu subscriptions of %zu pages beside %zu own pages (added in %.1f s wall); "
              "own results unchanged for %zu of %zu queries; friends' results (50) for %zu\n",
              SUBSCRIPTIONS, friend_pages, chunk_counts.size(), friends_add_wall, unchanged, bench::QUERY_VECTORS,
              with_friends);
  std::printf("semantic search p50 with friends' pages: own ranking %.3f ms, without them %.3f ms, ratio %.3f\n",
              p50(beside_seconds) * 1e3, p50(alone_seconds) * 1e3, p50(beside_seconds) / p50(alone_seconds));
  std::printf("  own and friends' rankings together, as the search page asks: %.3f ms p50, ratio %.3f to the own "
              "ranking without friends\n",
              p50(page_seconds) * 1e3, p50(page_seconds) / p50(alone_seconds));
  fs::remove_all(home_template);
  return unchanged == bench::QUERY_VECTORS && with_friends == bench::QUERY_VECTORS ? 0 : 1;
}
