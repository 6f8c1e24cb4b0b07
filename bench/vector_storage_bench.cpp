// What semantic storage promises, measured in one run (bench/semantic):
//   storage       the chunk blobs of the index benchmark's embedding-like unit vectors (100,000, or
//                 BRACKEN_BENCH_VECTORS), written as the store operations write them, with
//                 "compress embeddings" off and on: the bytes of the blobs and of the database
//                 file; ratio on / off (goal 0.5 for the blobs).
//   agreement     for the index benchmark's 1,000 queries, the exact 10 nearest of the vectors
//                 read back from the compressed table, the queries rounded as embed returns them
//                 compressed, against the 10 nearest of the float32 table: the mean share of the
//                 top 10 kept (goal >= 0.95). Exact search, so that only the precision differs
//                 (the index's own approximation is index_bench's part).
//   tokens read   Debian's manual pages (English and five other languages) as saved pages (title:
//                 the page's name; text: its paragraphs), chunked by the model tokenizer's count
//                 against the word budget of before, the model reading the first 512 tokens of
//                 each chunk (with [CLS] and [SEP]): the share of the text's tokens (of the
//                 paragraphs that make chunks) that reach a vector, and the time both chunkings
//                 take (the tokenizer's count against words).
// Usage: vector_storage_bench TOKENIZER_JSON
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "index_bench.hpp"
#include "man_text.hpp"
#include "read_gz.hpp"
#include "semantic/embed.hpp"
#include "semantic/tokenizer.hpp"
#include "store/store.hpp"
#include "util/unicode.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = bracken::bench;
namespace emb = bracken::semantic;
namespace util = bracken::util;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNKS_PER_PAGE = 4;
constexpr std::size_t TOP = 10;
constexpr std::size_t ENGLISH_PAGES = 1000;
constexpr std::size_t PAGES_PER_LANGUAGE = 100;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- storage ------------------------------------------------------------------------------------

struct Stored {
  std::size_t blob_bytes = 0;
  std::size_t file_bytes = 0;
  std::vector<float> vectors;  // as read back, row-major
};

// Writes every vector as a chunk row, in batches through the compression step as embed's output
// goes, then reads them back. The table is emptied and the file compacted first.
Stored store_all(const std::vector<float>& vectors, const char* compress) {
  auto db = bracken::store::get_db();
  db->run("DELETE FROM chunks");
  db->commit();
  db->run("VACUUM");
  bracken::store::set_setting("compress_embeddings", compress);
  const std::size_t rows = vectors.size() / bench::DIMS;
  auto insert = db->prepare("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?)");
  constexpr std::size_t BATCH = 1000;
  for (std::size_t first = 0; first < rows; first += BATCH) {
    const std::size_t n = std::min(BATCH, rows - first);
    emb::Matrix m(n, emb::Precision::float32);
    for (std::size_t r = 0; r < n; ++r) {
      std::copy_n(vectors.data() + (first + r) * bench::DIMS, bench::DIMS, m.float32(r).begin());
    }
    const emb::Matrix out = emb::_maybe_compress(std::move(m));
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t row = first + r;
      insert.reset();
      insert.bind_all(static_cast<std::int64_t>(row / CHUNKS_PER_PAGE + 1), static_cast<std::int64_t>(row % CHUNKS_PER_PAGE),
                      "Page " + std::to_string(row / CHUNKS_PER_PAGE) + ": chunk " + std::to_string(row % CHUNKS_PER_PAGE),
                      emb::_row_to_blob(out, r));
      insert.run();
    }
  }
  db->commit();
  Stored s;
  s.blob_bytes = static_cast<std::size_t>(db->query_one<std::int64_t>("SELECT sum(length(embedding)) FROM chunks").value());
  s.file_bytes = static_cast<std::size_t>(db->query_one<std::int64_t>("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()").value());
  s.vectors.reserve(vectors.size());
  for (const auto& blob : db->query<std::vector<std::byte>>("SELECT embedding FROM chunks ORDER BY id")) {
    const auto v = emb::_blob_to_vec(blob);
    s.vectors.insert(s.vectors.end(), v.begin(), v.end());
  }
  return s;
}

// ---- agreement ----------------------------------------------------------------------------------

float dot(const float* a, const float* b) {
  // Eight running sums: the compiler may vectorise them without reordering a single sum.
  std::array<float, 8> acc{};
  for (std::size_t i = 0; i < bench::DIMS; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

std::array<std::size_t, TOP> top_of(const float* query, const std::vector<float>& stored) {
  std::array<std::pair<float, std::size_t>, TOP> best;
  best.fill({-2.0f, 0});
  const std::size_t rows = stored.size() / bench::DIMS;
  for (std::size_t r = 0; r < rows; ++r) {
    const float s = dot(query, stored.data() + r * bench::DIMS);
    if (s <= best[TOP - 1].first) continue;
    std::size_t at = TOP - 1;
    while (at > 0 && best[at - 1].first < s) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = {s, r};
  }
  std::array<std::size_t, TOP> out;
  for (std::size_t i = 0; i < TOP; ++i) out[i] = best[i].second;
  return out;
}

// The mean share of the float32 top 10 that the float16 top 10 keeps, on every core.
double top_agreement(const std::vector<float>& queries, const std::vector<float>& stored32,
                     const std::vector<float>& stored16) {
  std::vector<float> queries16(queries.size());
  std::transform(queries.begin(), queries.end(), queries16.begin(),
                 [](float v) { return emb::half_to_float(emb::float_to_half(v)); });
  const std::size_t n = queries.size() / bench::DIMS;
  std::vector<std::size_t> kept(n);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t q = t; q < n; q += threads) {
        const auto a = top_of(queries.data() + q * bench::DIMS, stored32);
        const auto b = top_of(queries16.data() + q * bench::DIMS, stored16);
        for (auto id : a) kept[q] += std::count(b.begin(), b.end(), id);
      }
    });
  }
  for (auto& t : pool) t.join();
  std::size_t total = 0;
  for (auto k : kept) total += k;
  return static_cast<double>(total) / static_cast<double>(n * TOP);
}

// ---- chunking before: the word budget ---------------------------------------------------------

// How pages were chunked before chunks were budgeted in tokens: 512 words less the prefix's, with
// 50-word overlaps; the model then read only the first 512 tokens of each.
bool white(std::int32_t cp) { return cp >= 0 && util::is_unicode_white(static_cast<char32_t>(cp)); }

std::vector<std::string> split_at_blank_lines(std::string_view text) {
  const auto chars = util::decode_utf8(text);
  const auto at = [&](std::size_t i) { return static_cast<std::size_t>(chars[i].raw.data() - text.data()); };
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < chars.size()) {
    if (chars[i].cp != '\n') {
      ++i;
      continue;
    }
    std::size_t j = i + 1, last_lf = 0;
    bool found = false;
    for (; j < chars.size() && white(chars[j].cp); ++j) {
      if (chars[j].cp == '\n') last_lf = j, found = true;
    }
    if (!found) {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(start, at(i) - start));
    start = at(last_lf) + 1;
    i = last_lf + 1;
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view text) {
  const auto chars = util::decode_utf8(text);
  const auto at = [&](std::size_t i) { return static_cast<std::size_t>(chars[i].raw.data() - text.data()); };
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < chars.size()) {
    const bool after_end = i > 0 && (chars[i - 1].cp == '.' || chars[i - 1].cp == '!' || chars[i - 1].cp == '?');
    if (!after_end || !white(chars[i].cp)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && white(chars[j].cp)) ++j;
    out.push_back(text.substr(start, at(i) - start));
    start = j < chars.size() ? at(j) : text.size();
    i = j;
  }
  out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> kept_paragraphs(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& p : split_at_blank_lines(util::unicode_strip(body))) {
    std::string para = util::unicode_strip(p);
    if (util::decode_utf8(para).size() >= 20) out.push_back(std::move(para));
  }
  return out;
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> word_budget_chunks(std::string_view title, std::string_view body) {
  const std::string prefix = title.empty() ? std::string() : std::string(title) + ": ";
  const int max_words = 512 - static_cast<int>(util::unicode_split(prefix).size());
  const std::size_t budget = max_words > 50 ? static_cast<std::size_t>(max_words) : 50;
  const std::size_t step = max_words > 50 ? budget - 50 : 50;
  std::vector<std::string> chunks;
  for (const auto& para : kept_paragraphs(body)) {
    if (util::unicode_split(para).size() <= budget) {
      chunks.push_back(prefix + para);
      continue;
    }
    std::vector<std::string> acc;
    std::size_t total = 0;
    for (const auto sentence : split_sentences(para)) {
      const auto words = util::unicode_split(sentence);
      if (total + words.size() > budget && !acc.empty()) {
        chunks.push_back(prefix + joined(acc));
        acc.clear();
        total = 0;
      }
      if (words.size() > budget) {
        for (std::size_t start = 0; start < words.size(); start += step) {
          const std::size_t end = std::min(words.size(), start + budget);
          chunks.push_back(prefix + joined(std::span(words).subspan(start, end - start)));
          if (end == words.size()) break;
        }
      } else {
        acc.emplace_back(sentence);
        total += words.size();
      }
    }
    if (!acc.empty()) chunks.push_back(prefix + joined(acc));
  }
  if (chunks.empty() && !title.empty()) return {std::string(title)};
  return chunks;
}

// ---- tokens read ------------------------------------------------------------------------------

struct Page {
  std::string title;
  std::string body;  // paragraphs where the page starts them
  std::string flat;  // the same text without blank lines: one paragraph
};

std::vector<Page> manual_pages() {
  std::vector<Page> pages;
  const auto add = [&](const fs::path& dir, std::size_t most) {
    const auto files = bench::manual_files(dir);
    std::size_t added = 0;
    for (const auto& f : files) {
      const std::string troff = bench::read_gz(f);
      std::string body = bench::text_of(troff, true);
      if (body.size() < 200) continue;  // a page that only points to another
      const std::string name = f.filename().string();
      pages.push_back({name.substr(0, name.find('.')), std::move(body), bench::text_of(troff, false)});
      if (++added == most) return;
    }
  };
  add("/usr/share/man/man1", ENGLISH_PAGES);
  for (const char* lang : {"de", "fr", "ru", "ja", "zh_CN"}) add(fs::path("/usr/share/man") / lang / "man1", PAGES_PER_LANGUAGE);
  return pages;
}

struct Reach {
  std::size_t tokens = 0;  // of the kept paragraphs
  std::size_t read = 0;    // of those, read in some chunk
  std::size_t chunks = 0;
};

// Which of a paragraph's tokens the model reads in its chunks (chunking goes paragraph by
// paragraph, so the chunks of `para` alone are its chunks in the page): each chunk's text is
// found among the paragraph's words as the tokenizer cuts them, and its first 512 tokens (with
// [CLS], [SEP] and the prefix) are credited to those words. A chunk starts where the one before
// ended, or, cut into overlapping windows, after the one before started.
template <class Chunker>
void add_reach(const emb::Tokenizer& t, const std::string& title, const std::string& para, Chunker&& chunker,
               Reach& r) {
  const auto words = t.split_words(para);
  const auto counts = t.count_tokens(words);
  std::vector<std::size_t> read(words.size(), 0);
  const std::string prefix = title.empty() ? std::string() : title + ": ";
  const std::string_view prefix_view[] = {prefix};
  const std::size_t prefix_tokens = t.count_tokens(prefix_view)[0];
  const std::size_t room = emb::MAX_TOKENS - t.special_tokens();
  const std::size_t readable = room > prefix_tokens ? room - prefix_tokens : 0;
  const auto matches = [&](const std::vector<std::string_view>& held, std::size_t at) {
    return at + held.size() <= words.size() && std::equal(held.begin(), held.end(), words.begin() + at);
  };
  std::size_t previous_start = 0, previous_end = 0;
  bool first = true;
  for (const auto& chunk : chunker(title, para)) {
    ++r.chunks;
    if (!chunk.starts_with(prefix)) continue;  // a cut title: nothing credited
    const auto held = t.split_words(std::string_view(chunk).substr(prefix.size()));
    if (held.empty()) continue;
    std::size_t start = previous_end;
    if (!matches(held, start)) {
      start = first ? 0 : previous_start + 1;
      while (start < words.size() && !matches(held, start)) ++start;
      if (start == words.size()) continue;  // not found: nothing credited
    }
    first = false;
    previous_start = start;
    previous_end = start + held.size();
    std::size_t left = readable;
    for (std::size_t j = 0; j < held.size() && left > 0; ++j) {
      const std::size_t n = std::min(left, counts[start + j]);
      read[start + j] = std::max(read[start + j], n);
      left -= n;
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    r.tokens += counts[i];
    r.read += read[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON\n", argv[0]);
    return 2;
  }
  char home_template[] = "/tmp/bracken-vector-storage-bench-XXXXXX";
  if (!::mkdtemp(home_template)) return 1;
  ::setenv("HOME", home_template, 1);
  bracken::store::init_db();

  // Storage, both ways.
  const std::size_t rows = bench::stored_vectors();
  {
    auto db = bracken::store::get_db();
    auto insert = db->prepare("INSERT INTO pages (url, title, body) VALUES (?, ?, 'A page of the storage benchmark.')");
    for (std::size_t p = 0; p < (rows + CHUNKS_PER_PAGE - 1) / CHUNKS_PER_PAGE; ++p) {
      insert.reset();
      insert.bind_all("https://bench.example/" + std::to_string(p), "Page " + std::to_string(p));
      insert.run();
    }
    db->commit();
  }
  const auto vectors = bench::embedding_like_vectors(rows, bench::STORED_SEED);
  const Stored off = store_all(vectors, "0");
  const Stored on = store_all(vectors, "1");
  std::printf("storage of %zu chunk vectors, compression off: blobs %zu bytes (%zu each), database file %zu bytes\n",
              rows, off.blob_bytes, off.blob_bytes / rows, off.file_bytes);
  std::printf("storage of %zu chunk vectors, compression on: blobs %zu bytes (%zu each), database file %zu bytes\n",
              rows, on.blob_bytes, on.blob_bytes / rows, on.file_bytes);
  std::printf("storage, compression on / off: database file %.3f; blobs ratio %.3f\n",
              static_cast<double>(on.file_bytes) / static_cast<double>(off.file_bytes),
              static_cast<double>(on.blob_bytes) / static_cast<double>(off.blob_bytes));

  // Top-10 agreement.
  {
    const auto t0 = Clock::now();
    const auto queries = bench::embedding_like_vectors(bench::QUERY_VECTORS, bench::QUERY_SEED);
    const double agreement = top_agreement(queries, off.vectors, on.vectors);
    std::printf("top-10 agreement, 16-bit vs 32-bit, %zu queries over %zu vectors (exact search): ratio %.4f (%.1f s)\n",
                bench::QUERY_VECTORS, rows, agreement, seconds_since(t0));
  }

  // Tokens that reach a vector.
  const auto tokenizer = emb::Tokenizer::from_file(argv[1], emb::MAX_TOKENS);
  const auto pages = manual_pages();
  if (pages.empty()) {
    std::fprintf(stderr, "no manual pages under /usr/share/man\n");
    return 1;
  }
  std::vector<std::vector<std::string>> before, after;
  before.reserve(pages.size());
  after.reserve(pages.size());
  auto t0 = Clock::now();
  for (const auto& p : pages) before.push_back(word_budget_chunks(p.title, p.body));
  const double words_s = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& p : pages) after.push_back(emb::chunk_text(p.title, p.body, tokenizer));
  const double tokens_s = seconds_since(t0);
  const auto by_tokens = [&](const std::string& title, const std::string& text) {
    return emb::chunk_text(title, text, tokenizer);
  };
  Reach was, now, flat_was, flat_now;
  for (const auto& p : pages) {
    for (const auto& para : kept_paragraphs(p.body)) {
      add_reach(tokenizer, p.title, para, word_budget_chunks, was);
      add_reach(tokenizer, p.title, para, by_tokens, now);
    }
    for (const auto& para : kept_paragraphs(p.flat)) {
      add_reach(tokenizer, p.title, para, word_budget_chunks, flat_was);
      add_reach(tokenizer, p.title, para, by_tokens, flat_now);
    }
  }
  std::printf("corpus: %zu manual pages (%zu tokens in paragraphs that make chunks)\n", pages.size(), now.tokens);
  std::printf("tokens reaching a vector, word budget (before): %zu of %zu in %zu chunks: ratio %.4f\n", was.read,
              was.tokens, was.chunks, static_cast<double>(was.read) / static_cast<double>(was.tokens));
  std::printf("tokens reaching a vector, token budget (now): %zu of %zu in %zu chunks: ratio %.4f\n", now.read,
              now.tokens, now.chunks, static_cast<double>(now.read) / static_cast<double>(now.tokens));
  const auto share = [](const char* what, const Reach& r) {
    std::printf("%s: %zu of %zu in %zu chunks: ratio %.4f\n", what, r.read, r.tokens, r.chunks,
                static_cast<double>(r.read) / static_cast<double>(r.tokens));
  };
  share("one-paragraph pages: tokens reaching a vector, word budget (before)", flat_was);
  share("one-paragraph pages: tokens reaching a vector, token budget (now)", flat_now);
  std::printf("chunking the corpus, token budget / word budget: %.3f s / %.3f s: ratio %.2f\n", tokens_s, words_s,
              tokens_s / words_s);
  fs::remove_all(home_template);
  return 0;
}
