// Known-answer vectors produced by the reference implementation, kept in rns/tests/data/.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace rns::testing {

// The parsed vectors-core.json or vectors-links.json.
inline const nlohmann::json& vectors(const std::string& file) {
  // Each file is parsed once per process. Inserting into a std::map does not move existing
  // elements, so references returned earlier stay valid when another file is loaded.
  static std::map<std::string, nlohmann::json> cache;
  auto it = cache.find(file);
  if (it == cache.end()) {
    std::ifstream in(std::string(RNS_VECTORS_DIR) + "/" + file);
    if (!in) throw std::runtime_error("cannot open vectors file " + file);
    it = cache.emplace(file, nlohmann::json::parse(in)).first;
  }
  return it->second;
}

inline const nlohmann::json& core_vectors() { return vectors("vectors-core.json"); }
inline const nlohmann::json& link_vectors() { return vectors("vectors-links.json"); }

inline std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Reads two digits at a time and ignores an odd last one: "00f" gives the single byte 0x00. Text
  // that does not start with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace rns::testing
