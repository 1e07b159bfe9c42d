// Runs a libFuzzer-style target without libFuzzer: every seed file once, then a
// fixed number of deterministic mutations of the seeds (or of random bytes).
// Used where clang's libFuzzer is not available, so that fuzz targets still run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Gathers seeds from the command line, replays them unchanged, then feeds the target edited
// copies. One generator with a constant seed drives every random choice, so the same seeds in the
// same order with the same run count give the same inputs. The target's return value is ignored; a
// failure shows only when the target ends the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Applies one to eight edits in place. On an empty input only the insertion has an effect, at
// position 0.
void mutate(std::vector<uint8_t>& bytes, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    size_t pos = bytes.empty() ? 0 : rng() % bytes.size();
    switch (kind(rng)) {
      case 0: if (!bytes.empty()) bytes[pos] = static_cast<uint8_t>(byte(rng)); break;
      case 1: bytes.insert(bytes.begin() + static_cast<long>(pos), static_cast<uint8_t>(byte(rng))); break;
      case 2: if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<long>(pos)); break;
      // Truncates: with 10 bytes and pos 4, the first 4 stay; pos 0 empties the input.
      case 3: if (!bytes.empty()) bytes.resize(pos); break;
      default: if (!bytes.empty()) bytes[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Must come before the test for a leading dash, which would skip the run count as an unneeded
    // option.
    if (arg.rfind("--runs=", 0) == 0 || arg.rfind("-runs=", 0) == 0) {
      runs = std::stol(arg.substr(arg.find('=') + 1));
    } else if (!arg.empty() && arg[0] == '-') {
      continue;  // libFuzzer options that this driver does not need
    } else if (std::filesystem::is_directory(arg)) {
      // Iteration order is unspecified, and the seed picks below depend on it.
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) seeds.push_back(readFile(entry.path()));
    } else if (std::filesystem::is_regular_file(arg)) {
      seeds.push_back(readFile(arg));
    }
  }
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  std::mt19937 rng(0x5eed);
  for (long i = 0; i < runs; ++i) {
    std::vector<uint8_t> input;
    if (!seeds.empty()) {
      // A copy, so edits never build up in the stored seed.
      input = seeds[rng() % seeds.size()];
    } else {
      input.resize(rng() % 256);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    }
    mutate(input, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("standalone fuzz driver: %zu seeds, %ld mutated inputs, no crash\n", seeds.size(), runs);
  return 0;
}
