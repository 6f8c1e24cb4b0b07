// A collection to share for the benchmarks that sync over the mesh: `pages` pages with notes and
// one to three tags each (about 1.5 MB as a full shared list at 5,000 pages), sharing on.
// Written straight into the database of a program that is not running; the same seed gives the
// same pages.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace bracken::bench {

inline void fill_shared_list(const std::filesystem::path& db_path, int pages, const std::vector<std::string>& words,
                             unsigned seed) {
  std::mt19937 rng(seed);
  auto word = [&] { return words[rng() % words.size()]; };
  store::Connection c(db_path);  // one implicit transaction, committed at the end
  for (const auto& w : words) c.run("INSERT OR IGNORE INTO tags (name) VALUES (?)", w);
  for (int i = 0; i < pages; ++i) {
    const std::string url = "https://" + word() + "-" + std::to_string(rng() % 100000) + ".example.org/" + word() +
                            "/" + std::to_string(i);
    const std::string title = word() + " " + word() + " \u2014 " + word() + " " + std::to_string(rng() % 500);
    std::string note;
    for (int k = 0, n = 3 + static_cast<int>(rng() % 4); k < n; ++k) note += (k ? " " : "") + word();
    c.run("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, ?, ?, ?)", url, title,
          "body " + title, note, std::string("2026-01-02T03:04:05"));
    const std::int64_t id = c.last_insert_rowid();
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k)
      c.run("INSERT OR IGNORE INTO page_tags (page_id, tag_id) SELECT ?, id FROM tags WHERE name = ?", id, word());
  }
  c.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('sharing_enabled', '1'), ('site_name', 'fern')");
  c.commit();
}

}  // namespace bracken::bench
