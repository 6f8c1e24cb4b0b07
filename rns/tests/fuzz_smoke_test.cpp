// A short, bounded, deterministic run of the parsing fuzz target (rns/fuzz/packet_fuzz.cpp) in
// every test run: seeds are every hex string of the known-answer vectors, then truncations,
// bit flips, splices and random bytes. The coverage-guided run needs clang: scripts/fuzz.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <vector>

#include "vectors.hpp"

// The entry point libFuzzer would call; here the test calls it directly, so the target must be
// linked in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

bool is_hex(const std::string& s) {
  if (s.size() < 2 || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Walks nested objects and arrays; object keys are not visited, only values.
void collect(const nlohmann::json& j, std::vector<Bytes>& out) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (is_hex(s)) out.push_back(rns::testing::unhex(s));
  } else if (j.is_structured()) {
    for (const auto& item : j) collect(item, out);
  }
}

// The return value is ignored: a crash or an escaping exception is what fails the test.
void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(RnsFuzzSmoke, ParsingSurvivesMutatedVectorsAndRandomBytes) {
  std::vector<Bytes> seeds;
  collect(rns::testing::core_vectors(), seeds);
  collect(rns::testing::link_vectors(), seeds);
  // Guards against vectors that yield hardly any seeds, which would let the loop pass without
  // testing much.
  ASSERT_GT(seeds.size(), 50u);

  std::mt19937 rng(0x5eed);
  // Gives 0 to n - 1, and 0 for n = 0, where the modulo would be undefined.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  for (const Bytes& seed : seeds) {
    run(seed);
    // About 16 prefixes per seed at most: 100 bytes give a step of 7 and cuts at 0, 7, up to 98.
    for (std::size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 16) run(Bytes(seed.begin(), seed.begin() + cut));
    for (int i = 0; i < 40 && !seed.empty(); ++i) {
      Bytes m = seed;
      for (int flips = 1 + static_cast<int>(below(4)); flips > 0; --flips) m[below(m.size())] ^= static_cast<std::uint8_t>(1u << below(8));
      run(m);
    }
    const Bytes& other = seeds[below(seeds.size())];
    // The + 1 lets a splice take none or all of the seed.
    Bytes spliced(seed.begin(), seed.begin() + below(seed.size() + 1));
    spliced.insert(spliced.end(), other.begin() + below(other.size() + 1), other.end());
    run(spliced);
  }
  for (int i = 0; i < 2000; ++i) {
    Bytes r(below(600));
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    run(r);
  }
}

}  // namespace
