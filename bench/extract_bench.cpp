// Page extraction (extract_page: parse, links, description, title, text) against a bare gumbo
// parse (gumbo_parse + gumbo_destroy_output) of the same bytes, in the same run.
// Usage: extract_bench [--exclude SUFFIX] DIR...
// Every *.html file below the directories, except names ending in SUFFIX, is read into memory.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fetch/html.hpp"

namespace {

struct Page {
  std::string url;
  std::string html;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string exclude;
  int first_dir = 1;
  if (argc > 2 && std::string(argv[1]) == "--exclude") {
    exclude = argv[2];
    first_dir = 3;
  }
  if (first_dir >= argc) {
    std::fprintf(stderr, "usage: %s [--exclude SUFFIX] DIR...\n", argv[0]);
    return 2;
  }
  std::vector<Page> pages;
  std::size_t total = 0;
  for (int i = first_dir; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.ends_with(".html") && (exclude.empty() || !name.ends_with(exclude)))
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      std::string rel = std::filesystem::relative(file, argv[i]).generic_string();
      pages.push_back({"https://docs.test/" + rel, text.str()});
      total += pages.back().html.size();
    }
  }
  if (pages.empty()) {
    std::fprintf(stderr, "no .html files found\n");
    return 1;
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("corpus: %zu pages, %.1f MB\n", pages.size(), mb);

  // Both kinds of work run page by page, alternating which goes first, so that a change of load
  // on a shared machine slows both alike and the ratio stays meaningful.
  std::size_t sink = 0;  // keeps the work observable
  using Clock = std::chrono::steady_clock;
  auto bare = [&](const Page& p) {
    auto start = Clock::now();
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, p.html.data(), p.html.size());
    sink += out->root->v.element.children.length;
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return Clock::now() - start;
  };
  auto extract = [&](const Page& p) {
    auto start = Clock::now();
    bracken::fetch::ExtractedPage page = bracken::fetch::extract_page(p.html, p.url);
    sink += page.body.size() + page.links.size();
    return Clock::now() - start;
  };

  const int rounds = 3;  // after one warm-up round
  std::vector<double> bare_times, extract_times;
  for (int r = 0; r <= rounds; ++r) {
    Clock::duration b{}, e{};
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if ((i + static_cast<std::size_t>(r)) % 2 == 0) {
        b += bare(pages[i]);
        e += extract(pages[i]);
      } else {
        e += extract(pages[i]);
        b += bare(pages[i]);
      }
    }
    if (r == 0) continue;
    bare_times.push_back(std::chrono::duration<double>(b).count());
    extract_times.push_back(std::chrono::duration<double>(e).count());
  }
  const double b = median(bare_times), e = median(extract_times);
  std::printf("bare gumbo parse:  %7.1f MB/s  (median of %d rounds, %.2f s)\n", mb / b, rounds, b);
  std::printf("extract_page:      %7.1f MB/s  (median of %d rounds, %.2f s)\n", mb / e, rounds, e);
  std::printf("ratio extract/bare: %.2fx  (goal: at most 1.30x)\n", e / b);
  return sink == 0;  // never true on a real corpus
}
