// A driver for the fuzz entry points in ordinary (GCC, sanitizer) builds:
// replays every file of the corpus directories given as arguments, then a
// fixed number of inputs derived from them by seeded random byte edits, so
// that `make test` exercises each decoder in a bounded time without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Usage: replay [-rounds=N] CORPUS_DIR...   (default 20000 rounds)
int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> corpus;
  int rounds = 20000;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with("-rounds=")) {
    rounds = std::atoi(argv[1] + 8);
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream f(e.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  for (const auto& c : corpus) LLVMFuzzerTestOneInput(c.data(), c.size());
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < rounds; ++round) {
    auto input = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      const auto op = rng() % 3;
      if (op == 0 && !input.empty()) input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
      else if (op == 1)
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                     static_cast<std::uint8_t>(rng()));
      else if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(rng() % input.size()));
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %zu corpus files and %d edited inputs\n", corpus.size(), rounds);
  return 0;
}
