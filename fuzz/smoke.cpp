// The bounded, deterministic run of a fuzz target that every test run makes (the coverage-guided
// run needs clang: scripts/fuzz). Arguments are folders of inputs: the target's seed corpus and
// its kept crashers. Each input runs as it is, then cut short, mutated (bit flips, bytes set to
// ones that parsers care about, insertions, deletions, repeats) and spliced with another; then
// random inputs, of random bytes and of bytes drawn from the seeds. A fixed seed makes every run
// the same; the count of inputs run is printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSeed = 0x5eed;
constexpr int kMutantsPerInput = 60;
constexpr int kRandomInputs = 2000;
constexpr std::size_t kMaxRandomSize = 2048;

std::size_t runs = 0;

void run(const Bytes& input) {
  // A copy of exactly the input's size, so that AddressSanitizer sees any read past its end.
  Bytes exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  ++runs;
}

std::vector<Bytes> read_inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path dir(argv[i]);
    if (!std::filesystem::is_directory(dir)) continue;  // a target may have no crashers yet
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // directory order is not stable across machines
  std::vector<Bytes> inputs;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<Bytes> inputs = read_inputs(argc, argv);
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz smoke: no inputs in the folders given\n");
    return 1;
  }

  std::mt19937 rng(kSeed);
  auto below = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint8_t kTokens[] = {0x00, 0xFF, 0x7F, 0x80, 0xC0, 0xE2, 0xF0, '\r', '\n', ' ', '"', '\'',
                                             '<',  '>',  '&',  ';',  '%',  '=',  '/',  ':',  '\\', ',', '-', '9'};
  Bytes alphabet;
  for (const Bytes& input : inputs) alphabet.insert(alphabet.end(), input.begin(), input.end());

  run({});
  for (const Bytes& input : inputs) {
    run(input);
    for (std::size_t cut = 0; cut < input.size(); cut += 1 + input.size() / 16) run(Bytes(input.begin(), input.begin() + cut));
    for (int i = 0; i < kMutantsPerInput; ++i) {
      Bytes m = input;
      for (int edits = 1 + static_cast<int>(below(4)); edits > 0; --edits) {
        const std::size_t at = below(m.size() + 1);
        switch (below(5)) {
          case 0:
            if (at < m.size()) m[at] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
          case 1:
            if (at < m.size()) m[at] = kTokens[below(std::size(kTokens))];
            break;
          case 2:
            m.insert(m.begin() + at, kTokens[below(std::size(kTokens))]);
            break;
          case 3:
            if (at < m.size()) m.erase(m.begin() + at, m.begin() + std::min(m.size(), at + 1 + below(8)));
            break;
          default: {  // repeat a piece, which grows nesting and lengths
            const std::size_t len = std::min(m.size() - at, 1 + below(32));
            const Bytes piece(m.begin() + at, m.begin() + at + len);
            for (int r = 1 + static_cast<int>(below(8)); r > 0; --r) m.insert(m.begin() + at, piece.begin(), piece.end());
          }
        }
      }
      run(m);
    }
    const Bytes& other = inputs[below(inputs.size())];
    Bytes spliced(input.begin(), input.begin() + below(input.size() + 1));
    spliced.insert(spliced.end(), other.begin() + below(other.size() + 1), other.end());
    run(spliced);
  }
  for (int i = 0; i < kRandomInputs; ++i) {
    Bytes r(below(kMaxRandomSize));
    const bool from_seeds = !alphabet.empty() && i % 2 == 0;
    for (auto& b : r) b = from_seeds ? alphabet[below(alphabet.size())] : static_cast<std::uint8_t>(rng());
    run(r);
  }
  std::printf("fuzz smoke: %zu inputs from %zu seeds, no failure\n", runs, inputs.size());
  return 0;
}
