// The vector index on 100,000 embedding-like unit vectors of 384 floats (index_bench.hpp: topics
// in a space of few dimensions, as sentence embeddings lie), stored as the `chunks` rows (float32
// blobs) of the pages they fill in a temporary HOME, against bare hnswlib doing the same work on
// the same vectors in the same run:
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
// Pages have the chunk counts chunk_text gives real web pages: the HTML documents under
// /usr/share/doc, read by extract_page as saving reads a fetched page (Debian's manual pages when
// there are none), taken in turn. BRACKEN_BENCH_VECTORS sets the number of vectors (100,000 by
// default; the pages then are as many as fill it), BRACKEN_BENCH_PAGES the number of pages
// instead, BRACKEN_BENCH_FRIEND_PAGES the remote pages of each of the 20 subscriptions.
//
// With --start-to-ready it measures start to ready alone, at the size of a real collection:
// 100,000 pages (BRACKEN_BENCH_PAGES) with their real chunk counts, millions of vectors. A
// rebuild on every core (what every start cost before the index was kept), save_index, then
// load_index of the kept file as a start does, and the top 10 of the queries before and after;
// then a start after 1% of the pages were deleted and 1% more stored while stopped, its top 10
// against the exact top 10 by brute force (on a sample of the queries), beside the same measure
// for the index before the changes. No bare side: its builds would double an hour-long run.
// With a CORPUS_DIR the pages, vectors and kept index are made there once and kept: later runs
// measure the starts again without the hour of building (and print the rebuild time measured
// when the corpus was made); each run's changes while stopped (other pages each time) stay in
// the corpus, its kept index written again after them.
// The bare side is index_bench_bare, started here and driven through a pipe. The builds run at
// the same time on both sides, and so do the query rounds (the best of each side's rounds is
// taken): a busy machine slows both alike. They are compared on the CPU time of the process
// (both builds add one vector at a time on one thread), with the wall time beside.
// Usage: index_bench [BARE_PROGRAM] | index_bench --start-to-ready [CORPUS_DIR]
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "semantic/embed.hpp"
#include "semantic/tokenizer.hpp"
#include "semantic/index.hpp"
#include "fetch/html.hpp"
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
// Manual pages read for their chunk counts when there are no HTML documents.
constexpr std::size_t MANUAL_PAGES = 3'000;
// HTML documents smaller than this are mostly redirects and indexes of a directory.
constexpr std::uintmax_t MIN_HTML_BYTES = 3'000;

std::size_t from_env(const char* name, std::size_t otherwise) {
  const char* n = std::getenv(name);
  return n && *n ? std::stoul(n) : otherwise;
}

// chunk_text's chunk counts of real pages, in path order: every HTML document under
// /usr/share/doc, as saving reads a fetched page (extract_page's title and text); without any,
// MANUAL_PAGES of Debian's manual pages. (A machine with neither gets four chunks a page.)
std::vector<std::size_t> real_chunk_counts() {
  // Cut as the program cuts them: by the model tokenizer's count.
  const auto tokenizer = emb::Tokenizer::from_file(MODEL_TOKENIZER, emb::MAX_TOKENS);
  std::vector<std::size_t> counts;
  std::vector<fs::path> html;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto ext = it->path().extension();
    if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec) && it->file_size(ec) >= MIN_HTML_BYTES)
      html.push_back(it->path());
  }
  std::sort(html.begin(), html.end());
  for (const auto& file : html) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto page = bracken::fetch::extract_page(bracken::fetch::decode_body(bytes, "text/html"),
                                                   "https://docs.example/" + file.filename().string());
    counts.push_back(emb::chunk_text(page.title, page.body, tokenizer).size());
  }
  if (!counts.empty()) {
    std::printf("chunk counts of %zu HTML documents under /usr/share/doc\n", counts.size());
    return counts;
  }
  std::vector<fs::path> files;
  for (int s = 1; s <= 8; ++s) {
    const auto section = bench::manual_files(fs::path("/usr/share/man") / ("man" + std::to_string(s)));
    files.insert(files.end(), section.begin(), section.end());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (counts.size() == MANUAL_PAGES) break;
    const std::string troff = bench::read_gz(file);
    if (troff.empty() || troff.starts_with(".so ")) continue;  // a pointer to another page
    counts.push_back(emb::chunk_text(file.stem().stem().string(), bench::text_of(troff, true), tokenizer).size());
  }
  if (counts.empty()) counts.push_back(4);
  std::printf("chunk counts of %zu manual pages\n", counts.size());
  return counts;
}

// The chunk count of each own page: the real counts in turn, for as many pages as the stored
// vectors fill (the last one cut short), or with `by_pages` or BRACKEN_BENCH_PAGES for PAGES
// (or that many) pages.
std::vector<std::size_t> page_chunk_counts(bool by_pages) {
  const auto real = real_chunk_counts();
  std::vector<std::size_t> pages;
  if (!by_pages && !std::getenv("BRACKEN_BENCH_PAGES")) {
    std::size_t left = bench::stored_vectors();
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
  {
    std::vector<float> vec(bench::DIMS);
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
        bench::embedding_like_vector(bench::STORED_SEED, row, vec.data());
        insert_chunk.bind_all(page_id, static_cast<std::int64_t>(c), name + ": chunk " + std::to_string(c),
                              emb::_vec_to_blob(vec));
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

// The exact 10 nearest own chunks of the first `count` queries, by brute force over the table,
// read once in id order (millions of rows need not fit in memory at once).
std::vector<std::vector<std::int64_t>> exact_top10(const std::vector<float>& queries, std::size_t count) {
  using Scored = std::pair<float, std::int64_t>;  // (-dot, id): the heap's top is the farthest kept
  std::vector<std::vector<Scored>> best(count);
  auto db = bracken::store::get_db();
  auto st = db->prepare("SELECT id, embedding FROM chunks WHERE page_id IS NOT NULL ORDER BY id");
  while (st.step()) {
    const auto id = st.get<std::int64_t>(0);
    const auto v = emb::_blob_to_vec(st.get<std::vector<std::byte>>(1));
    for (std::size_t q = 0; q < count; ++q) {
      const float* query = queries.data() + q * bench::DIMS;
      float dot = 0;
      for (std::size_t d = 0; d < bench::DIMS; ++d) dot += query[d] * v[d];
      auto& heap = best[q];
      if (heap.size() < 10) {
        heap.emplace_back(-dot, id);
        std::push_heap(heap.begin(), heap.end());
      } else if (Scored{-dot, id} < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = {-dot, id};
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  std::vector<std::vector<std::int64_t>> out(count);
  for (std::size_t q = 0; q < count; ++q) {
    std::sort_heap(best[q].begin(), best[q].end());
    for (const auto& [score, id] : best[q]) out[q].push_back(id);
  }
  return out;
}

// Drops the file's pages from the page cache, as after a reboot: the next read comes from disk.
void forget_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Peak resident memory of this process in KiB (VmHWM).
long peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A start as the program makes it: load_index (a large file put to use at once), then
// finish_loaded_index, which runs while searches already can. Wall seconds of each.
struct TimedStart {
  emb::IndexStart start;
  double load_wall = 0, load_cpu = 0, finish_wall = 0;
  bool intact = true;  // the checksum matched (or the file was small and verified in the load)
  const char* verdict() const {
    return start.finished ? "verified before use: a small file" : intact ? "intact" : "DAMAGED: rebuilt";
  }
};
TimedStart start_as_the_program_does() {
  TimedStart t;
  const bench::Stopwatch load_watch;
  t.start = emb::load_index(0, emb::FINISH_LATER_BYTES);
  t.load_wall = load_watch.wall_seconds();
  t.load_cpu = load_watch.cpu_seconds();
  const bench::Stopwatch finish_watch;
  t.intact = emb::finish_loaded_index();
  t.finish_wall = finish_watch.wall_seconds();
  return t;
}

// Stores `pages` more pages (chunk counts from `counts`, taken in turn) with vectors of `seed`,
// as pages saved while the program was stopped.
void store_later_pages(const std::vector<std::size_t>& counts, std::size_t pages, std::uint32_t seed,
                       const std::string& site = "https://later.example/") {
  auto db = bracken::store::get_db();
  std::vector<float> vec(bench::DIMS);
  std::size_t row = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    db->run("INSERT INTO pages (url, title, body) VALUES (?, 'Later', 'Stored while stopped.')",
            site + std::to_string(p));
    const auto page_id = db->last_insert_rowid();
    for (std::size_t c = 0; c < counts[p % counts.size()]; ++c, ++row) {
      bench::embedding_like_vector(seed, row, vec.data());
      db->run("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'later', ?)", page_id,
              static_cast<std::int64_t>(c), emb::_vec_to_blob(vec));
    }
  }
  db->commit();
}

// --start-to-ready: see the top of the file. With `keep`, the temporary HOME is a corpus kept for
// later runs: a run that finds its database and kept index there builds nothing (the rebuild
// figure is the one measured when the corpus was made, kept beside it).
int start_to_ready(const std::optional<fs::path>& keep) {
  const auto db_file = bracken::store::DATABASE();
  const fs::path rebuild_record = bracken::store::DATA_DIR().parent_path() / "rebuild-seconds";
  const bool reuse = keep && fs::exists(emb::INDEX_FILE()) && fs::exists(rebuild_record);
  const auto queries = bench::embedding_like_vectors(bench::QUERY_VECTORS, bench::QUERY_SEED);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::size_t> chunk_counts;
  std::size_t vectors = 0;
  double rebuild_wall = 0;
  std::vector<std::vector<std::int64_t>> before;
  if (reuse) {
    std::ifstream(rebuild_record) >> rebuild_wall;
    auto db = bracken::store::get_db();
    chunk_counts.resize(static_cast<std::size_t>(db->query_one<std::int64_t>("SELECT count(*) FROM pages").value_or(0)));
    vectors = static_cast<std::size_t>(db->query_one<std::int64_t>("SELECT count(*) FROM chunks").value_or(0));
    std::printf("the kept corpus of %s: %zu own pages, %zu vectors; its rebuild on %zu threads took %.1f s\n",
                keep->c_str(), chunk_counts.size(), vectors, cores, rebuild_wall);
    if (emb::load_index().state != emb::IndexStart::State::loaded) {
      std::fprintf(stderr, "the kept index of %s does not load (another format?): remove the folder\n", keep->c_str());
      return 1;
    }
    // A file of an older format that is still read is written anew in the current one.
    if (emb::save_index()) std::printf("  its kept index written anew in the current format\n");
    before = top10(queries);
  } else {
    chunk_counts = page_chunk_counts(true);
    for (const auto n : chunk_counts) vectors += n;
    std::printf("%zu own pages, %zu vectors (chunk counts of real pages: %.2f a page)\n", chunk_counts.size(),
                vectors, double(vectors) / double(chunk_counts.size()));
    std::fflush(stdout);
    const bench::Stopwatch fill_watch;
    fill_database(chunk_counts);
    // As a clean stop leaves it: everything in the database file, the log empty.
    bracken::store::get_db()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("  stored in %.1f s; database %.1f MiB\n", fill_watch.wall_seconds(),
                double(fs::file_size(db_file)) / 1048576.0);
    std::fflush(stdout);
    const bench::Stopwatch rebuild_watch;
    emb::build_index(nullptr, 0);
    rebuild_wall = rebuild_watch.wall_seconds();
    if (emb::_index_stats().size != vectors) {
      std::fprintf(stderr, "build_index left %zu vectors, not %zu\n", emb::_index_stats().size, vectors);
      return 1;
    }
    std::printf("rebuild on %zu threads: %.1f s wall (CPU %.1f)\n", cores, rebuild_wall, rebuild_watch.cpu_seconds());
    std::fflush(stdout);
    before = top10(queries);
    const bench::Stopwatch save_watch;
    emb::save_index();
    std::printf("  save_index: %.1f s wall, %.1f MiB\n", save_watch.wall_seconds(),
                double(fs::file_size(emb::INDEX_FILE())) / 1048576.0);
    if (keep) std::ofstream(rebuild_record) << rebuild_wall << "\n";
  }

  // A start: a process that has no index yet loads the kept one. Warm: the file still in the page
  // cache, as after a restart; cold: the file and the database read from disk, as after a boot.
  for (const bool cold : {false, true}) {
    emb::_clear_index();
    ::malloc_trim(0);
    if (cold) {
      forget_cached(emb::INDEX_FILE());
      forget_cached(db_file);
    }
    const auto t = start_as_the_program_does();
    if (t.start.state != emb::IndexStart::State::loaded || emb::_index_stats().size != vectors) {
      std::fprintf(stderr, "load_index did not load the kept index\n");
      return 1;
    }
    std::printf("start to ready, %zu pages, %zu vectors, %s: load_index %.3f s wall (CPU %.3f); rebuild %.1f s; "
                "ratio %.4f (goal: within 3 s)\n",
                chunk_counts.size(), vectors, cold ? "cold (file and database not cached)" : "warm", t.load_wall,
                t.load_cpu, rebuild_wall, t.load_wall / rebuild_wall);
    std::printf("  then, while searches use the index, the file's checksum verified: %.3f s wall (%s)\n",
                t.finish_wall, t.verdict());
    std::fflush(stdout);
  }
  std::printf("  top 10 of %zu queries after the load against before the save: %.4f agreement\n",
              bench::QUERY_VECTORS, agreement(top10(queries), before));
  std::printf("  resident memory: %.1f MiB anonymous now, %.1f MiB at the peak\n", mib(bench::anonymous_resident_kib()),
              mib(peak_resident_kib()));

  // A start after changes made while stopped.
  constexpr std::size_t SAMPLE = 100;  // queries compared with the exact top 10
  const auto exact_before = exact_top10(queries, SAMPLE);
  const auto sample = [&](const std::vector<std::vector<std::int64_t>>& all) {
    return std::vector<std::vector<std::int64_t>>(all.begin(), all.begin() + SAMPLE);
  };
  const double recall_before = agreement(exact_before, sample(before));
  emb::_clear_index();
  {
    // 1% of the pages, drawn anew in every run of a kept corpus.
    auto db = bracken::store::get_db();
    db->run("DELETE FROM pages WHERE id IN (SELECT id FROM pages ORDER BY random() LIMIT ?)",
            static_cast<std::int64_t>(std::max<std::size_t>(1, chunk_counts.size() / 100)));
    db->commit();
  }
  const auto real = keep ? real_chunk_counts() : chunk_counts;
  store_later_pages(real, std::max<std::size_t>(1, chunk_counts.size() / 100), bench::STORED_SEED + 1,
                    "https://later" + std::to_string(std::time(nullptr)) + ".example/");
  ::malloc_trim(0);
  const auto t = start_as_the_program_does();
  const auto& caught_up = t.start;
  if (caught_up.state != emb::IndexStart::State::loaded) {
    std::fprintf(stderr, "load_index rebuilt instead of catching up\n");
    return 1;
  }
  std::printf("start to ready after changes while stopped (%zu dropped, %zu added): load_index %.3f s wall "
              "(goal: within 3 s); then, while searches use it, the %zu added and the checksum verified: %.3f s\n",
              caught_up.dropped, caught_up.added + caught_up.to_add, t.load_wall, caught_up.to_add, t.finish_wall);
  std::fflush(stdout);
  const auto caught_up_top = top10(queries);
  const auto exact_after = exact_top10(queries, SAMPLE);
  std::printf("  against the exact top 10 of %zu queries: the caught-up index %.4f, the index before the changes "
              "%.4f (of its own table)\n",
              SAMPLE, agreement(exact_after, sample(caught_up_top)), recall_before);
  if (keep) {
    emb::save_index();  // the next run starts from a file that matches the table
  } else {
    fs::remove_all(bracken::store::DATA_DIR().parent_path());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ready_only = argc >= 2 && std::string_view(argv[1]) == "--start-to-ready";
  if (argc > (ready_only ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [BARE_PROGRAM] | %s --start-to-ready [CORPUS_DIR]\n", argv[0], argv[0]);
    return 2;
  }
  if (ready_only && argc == 3) {
    // A corpus kept for later runs.
    const fs::path keep = fs::absolute(argv[2]);
    fs::create_directories(keep);
    ::setenv("HOME", keep.c_str(), 1);
    bracken::store::init_db();
    return start_to_ready(keep);
  }
  const std::string bare_program = argc == 2 ? argv[1] : INDEX_BENCH_BARE;
  // The temporary HOME: under TMPDIR when set (a run of millions of vectors writes gigabytes).
  const char* tmp = std::getenv("TMPDIR");
  std::string home_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/bracken-index-bench-XXXXXX";
  if (!::mkdtemp(home_template.data())) return 1;
  ::setenv("HOME", home_template.c_str(), 1);
  bracken::store::init_db();
  if (ready_only) return start_to_ready(std::nullopt);
  const auto chunk_counts = page_chunk_counts(false);
  std::size_t vectors = 0;
  for (const auto n : chunk_counts) vectors += n;
  // Both sides read the number of vectors from here.
  ::setenv("BRACKEN_BENCH_VECTORS", std::to_string(vectors).c_str(), 1);
  std::printf("%zu own pages, %zu vectors (chunk counts of real text: %.2f a page)\n", chunk_counts.size(), vectors,
              double(vectors) / double(chunk_counts.size()));
  std::fflush(stdout);
  const auto page_of_label = fill_database(chunk_counts);
  const auto queries = bench::embedding_like_vectors(bench::QUERY_VECTORS, bench::QUERY_SEED);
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

  // Start to ready: the kept file written by the last build, loaded as a start does (its checksum
  // verified after: the time to the first search).
  const bench::Stopwatch save_watch;
  emb::save_index();
  const double save_wall = save_watch.wall_seconds();
  const auto file_bytes = fs::file_size(emb::INDEX_FILE());
  emb::_clear_index();
  const auto loaded = start_as_the_program_does();
  if (loaded.start.state != emb::IndexStart::State::loaded || emb::_index_stats().size != bench::stored_vectors()) {
    std::fprintf(stderr, "load_index did not load the kept index\n");
    return 1;
  }
  std::printf("start to ready, %zu vectors: load_index of the kept index %.3f s wall (CPU %.3f); rebuild on %zu "
              "threads %.3f s wall; ratio %.4f (goal: within 3 s)\n",
              bench::stored_vectors(), loaded.load_wall, loaded.load_cpu, cores, parallel_wall,
              loaded.load_wall / parallel_wall);
  std::printf("  then, while searches use the index, the file's checksum verified: %.3f s wall (%s)\n",
              loaded.finish_wall, loaded.verdict());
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
  store_later_pages(chunk_counts, added_pages, bench::STORED_SEED + 1);
  // How near each graph comes to the exact top 10 tells HNSW's approximation from a fault of the
  // catch-up.
  const auto exact = exact_top10(queries, bench::QUERY_VECTORS);
  const auto caught_up_start = start_as_the_program_does();
  const auto& caught_up = caught_up_start.start;
  const double catch_up_wall = caught_up_start.load_wall, finish_wall = caught_up_start.finish_wall;
  const auto caught_up_top = top10(queries);
  const bench::Stopwatch fresh_watch;
  emb::build_index(nullptr, 0);
  const double fresh_wall = fresh_watch.wall_seconds();
  const auto fresh_top = top10(queries);
  std::printf("start to ready after changes while stopped (%zu dropped, %zu added): load_index %.3f s wall; fresh "
              "build on %zu threads %.3f s wall; ratio %.4f\n",
              caught_up.dropped, caught_up.added + caught_up.to_add, catch_up_wall, cores, fresh_wall,
              catch_up_wall / fresh_wall);
  std::printf("  then, while searches use it, the %zu added and the checksum verified: %.3f s wall\n", caught_up.to_add,
              finish_wall);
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
    const auto vectors = bench::embedding_like_vectors(SUBSCRIPTIONS * friend_pages, FRIEND_SEED);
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
