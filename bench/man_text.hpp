// The text of Debian's manual pages, for the benchmarks that need real prose (bench/tokenizer,
// bench/semantic).
#pragma once

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bracken::bench {

// The printed words of a troff page, roughly: text lines and the arguments of the common font
// and heading macros, with escapes dropped. With `paragraphs`, a blank line where the page starts
// a paragraph, a heading or a list item, as a page's text is stored.
inline std::string text_of(const std::string& troff, bool paragraphs = false) {
  std::string out;
  std::istringstream in(troff);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (!l.empty() && (l[0] == '.' || l[0] == '\'')) {
      const std::size_t blank = std::min(l.find(' '), l.size());
      const std::string_view name = l.substr(1, blank - 1);
      static const std::vector<std::string_view> breaks = {"SH", "SS", "PP", "P", "LP", "TP", "IP", "Sh", "Pp"};
      if (paragraphs && std::find(breaks.begin(), breaks.end(), name) != breaks.end()) out += "\n\n";
      static const std::vector<std::string_view> text_macros = {"SH", "SS", "B", "I", "BR", "IR", "RB",
                                                                "RI", "BI", "IB", "Nm", "Nd", "Ar"};
      if (std::find(text_macros.begin(), text_macros.end(), name) == text_macros.end()) continue;
      l = l.substr(blank);
    }
    for (std::size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      if (c == '"') continue;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i >= l.size()) break;
      const char e = l[i];
      if (e == 'f' || e == '*') {
        if (i + 1 < l.size() && l[i + 1] == '(') i += 3;
        else if (i + 1 < l.size() && l[i + 1] == '[') i = std::min(l.find(']', i), l.size());
        else ++i;
      } else if (e == '(') {
        i += 2;
      } else if (e == '[') {
        i = std::min(l.find(']', i), l.size());
      } else if (e == '-' || e == 'e') {
        out += e == '-' ? '-' : '\\';
      } else if (e == '&' || e == '%' || e == 'c' || e == '"') {
        if (e == '"') i = l.size();
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

// The compressed manual pages of `dir`, in name order; none when it is no directory.
inline std::vector<std::filesystem::path> manual_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".gz") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace bracken::bench
