// Shared-site records as /api/sites writes them, for the benchmarks that send a friend's answer:
// words from a small vocabulary, so that the lists compress as real ones do.
#pragma once

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace bench {

// One record: an https URL, a title, a note of `min_note_words` to `min_note_words +
// note_word_span - 1` words, one to four tags and a last_modified. The same generator state
// gives the same record.
inline nlohmann::ordered_json site_record(std::mt19937& rng, int min_note_words, int note_word_span) {
  static const std::vector<std::string> words = {"river", "notes", "garden", "linux", "recipes", "maps", "audio",
                                                 "history", "physics", "poems", "bicycles", "radio", "weaving", "tea"};
  auto word = [&] { return words[rng() % words.size()]; };
  nlohmann::ordered_json site;
  site["url"] = "https://" + word() + "-" + std::to_string(rng() % 100000) + ".example.org/" + word() + "/" +
                std::to_string(rng() % 1000000);
  site["title"] = word() + " " + word() + " \u2014 " + word() + " " + std::to_string(rng() % 500);
  std::string note;
  for (int i = 0, n = min_note_words + static_cast<int>(rng() % note_word_span); i < n; ++i) {
    if (i) note += ' ';
    note += word();
  }
  site["note"] = note;
  auto tags = nlohmann::ordered_json::array();
  for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) tags.push_back(word());
  site["tags"] = tags;
  site["last_modified"] = "2026-01-02T03:04:05";
  return site;
}

}  // namespace bench
