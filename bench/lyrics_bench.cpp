// Lyric coverage speed at 2,000, 10,000 and 50,000 significant characters.
//
// Inputs: when QUORVANE_LYRICS_BENCH_DIR names a folder holding
// reference_<n>.txt and platform_<n>.txt (bench/lyrics_compare.py writes them
// and compares with difflib on the same texts), those files are used;
// otherwise texts of the same shape are generated here: lines of 8 to 16
// characters over a 40-ideograph alphabet, the platform text sharing about
// 70% of the reference lines with timing tags added.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "matching/lyrics.hpp"

namespace {

using quorvane::matching::LyricCoverage;

// Sizes in significant characters; each size gets its own input pair and two benchmarks.
const int kSizes[] = {2000, 10000, 50000};

struct Inputs {
  std::string reference;
  std::string platform;
};

// Encodes the k-th alphabet character as three-byte UTF-8. Code points step by 7 from U+4E00, so k
// from 0 to 39 spans U+4E00 to U+4F11, all inside the three-byte range; for example, k = 1 gives
// U+4E07, encoded as E4 B8 87.
std::string ideograph(int k) {
  char32_t cp = 0x4E00 + static_cast<char32_t>(k) * 7;
  std::string out;
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return out;
}

// A 64-bit linear congruential generator; next returns the state's top 31 bits, so every value is
// below 2^31.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
};

std::string random_line(Lcg& rng, int length) {
  std::string line;
  for (int i = 0; i < length; ++i) line += ideograph(static_cast<int>(rng.next() % 40));
  return line;
}

Inputs generate(int n) {
  // The seed depends only on n, so each size gets the same texts on every run.
  Lcg rng{static_cast<uint64_t>(n) * 7919};
  std::vector<std::string> lines;
  int total = 0;
  while (total < n) {
    // Lines are 8 to 16 characters long; the last line is cut so the reference holds exactly n
    // characters, which can leave it shorter than 8.
    int len = 8 + static_cast<int>(rng.next() % 9);
    if (total + len > n) len = n - total;
    lines.push_back(random_line(rng, len));
    total += len;
  }
  Inputs in;
  for (size_t i = 0; i < lines.size(); ++i) {
    in.reference += lines[i] + "\n";
    // About seven in ten platform lines copy the reference line; the rest are fresh random lines
    // that draw more numbers from the same generator, which shifts all later draws.
    const std::string& line = rng.next() % 10 < 7 ? lines[i] : random_line(rng, 8 + static_cast<int>(rng.next() % 9));
    in.platform += "[00:" + std::to_string(i % 60) + ".00]" + line + "\n";
  }
  return in;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Inputs load(int n) {
  const char* dir = std::getenv("QUORVANE_LYRICS_BENCH_DIR");
  // An unset or empty variable selects generated texts; a file that cannot be opened reads as an
  // empty string.
  if (dir == nullptr || *dir == '\0') return generate(n);
  std::string base(dir);
  return {read_file(base + "/reference_" + std::to_string(n) + ".txt"),
          read_file(base + "/platform_" + std::to_string(n) + ".txt")};
}

// The counters report the figures from the final pass.
void run_coverage(benchmark::State& state, const Inputs* in) {
  LyricCoverage c;
  for (auto _ : state) {
    c = quorvane::matching::lyric_coverage(in->reference, in->platform);
    benchmark::DoNotOptimize(c);
  }
  state.counters["reference_chars"] = c.reference_chars;
  state.counters["matched_chars"] = c.matched_chars;
  state.counters["matched_lines"] = c.matched_lines;
}

void run_substring(benchmark::State& state, const Inputs* in) {
  // Cleaning and reduction to code points run once, outside the loop, so only the substring search
  // is timed.
  std::u32string r = quorvane::matching::significant_codepoints(quorvane::matching::clean_lyrics(in->reference));
  std::u32string p = quorvane::matching::significant_codepoints(quorvane::matching::clean_lyrics(in->platform));
  size_t best = 0;
  for (auto _ : state) {
    best = quorvane::matching::longest_common_substring_length(r, p);
    benchmark::DoNotOptimize(best);
  }
  state.counters["matched_chars"] = static_cast<double>(best);
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks keep raw pointers into this vector, so it must stay alive through the runs and
  // must not grow once those pointers are taken.
  static std::vector<Inputs> inputs;
  inputs.reserve(std::size(kSizes));
  for (int n : kSizes) inputs.push_back(load(n));
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    std::string n = std::to_string(kSizes[i]);
    benchmark::RegisterBenchmark(("lyric_coverage/" + n).c_str(), run_coverage, &inputs[i])
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("longest_common_substring/" + n).c_str(), run_substring, &inputs[i])
        ->Unit(benchmark::kMillisecond);
  }
  // Registration comes before Initialize so command-line filters also apply to these benchmarks.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
