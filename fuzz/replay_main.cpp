// A driver for the fuzz targets where libFuzzer is not available (builds with
// another compiler than clang, or without AddressSanitizer): runs the target
// over every file of the folders given, then over `-runs=N` inputs made from
// them by a fixed sequence of mutations (bytes flipped, set to boundary
// values, inserted, erased, chunks repeated, truncations). No coverage
// guidance: a short, repeatable run of the same kind the fuzzer makes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t g_state = 0x9E3779B97F4A7C15ull;
uint64_t Next() {
  g_state ^= g_state >> 12;
  g_state ^= g_state << 25;
  g_state ^= g_state >> 27;
  return g_state * 2685821657736338717ull;
}
size_t Below(size_t n) { return n ? static_cast<size_t>(Next() % n) : 0; }

void Mutate(std::string& s) {
  static const unsigned char kValues[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  const int steps = 1 + static_cast<int>(Below(4));
  for (int i = 0; i < steps; ++i) {
    switch (Below(6)) {
      case 0:
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(kValues[Below(6)]);
        break;
      case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(Below(s.size() + 1)), static_cast<char>(Next())); break;
      case 3:
        if (!s.empty()) {
          const size_t at = Below(s.size());
          s.erase(at, 1 + Below(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 4:
        if (!s.empty()) {
          const size_t at = Below(s.size()), n = 1 + Below(std::min<size_t>(64, s.size() - at));
          s.insert(Below(s.size() + 1), s.substr(at, n));
        }
        break;
      case 5: s.resize(Below(s.size() + 1)); break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) {
      runs = std::atol(a.c_str() + 6);
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;  // libFuzzer options mean nothing here
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(a, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(a);
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      inputs.push_back(s.str());
    }
  }
  if (inputs.empty()) inputs.emplace_back();
  for (const std::string& in : inputs) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  for (long r = 0; r < runs; ++r) {
    std::string s = inputs[Below(inputs.size())];
    Mutate(s);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  std::printf("replay: %zu inputs from files, %ld mutated, no failure\n", inputs.size(), runs);
  return 0;
}
