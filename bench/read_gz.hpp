// The whole of a gzip file (the benches read Debian's compressed manual pages); empty when it
// cannot be opened.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>

namespace bracken::bench {

inline std::string read_gz(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace bracken::bench
