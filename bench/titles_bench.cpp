// Title matching over one search page: 1,000 rows per query, as the largest
// platform search pages return. Reports the time per row.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "matching/titles.hpp"

using namespace quorvane::matching;

namespace {

struct Row {
  std::vector<std::string> titles;
  std::string artist;
};

std::vector<Row> make_rows(size_t n) {
  static const char* words[] = {"星河", "回响", "夜航", "晚风", "信笺", "南方", "小巷", "爱", "Love", "Story",
                                "梦",   "Live", "DJ版", "伴奏", "翻唱", "原唱", "纯音乐", "remix", "(Cover)", "Echo"};
  static const char* artists[] = {"林知夏", "周予安", "沈一白", "陈嘉乐", "Zhou Yuan", "DJ 小明", "群星"};
  // The fixed seed gives the same page on every run.
  std::mt19937 rng(42);
  std::vector<Row> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Row r;
    std::string title;
    // One to four words per title; between words there is a one-in-three chance of a space.
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      if (p) title += (rng() % 3 == 0) ? " " : "";
      title += words[rng() % (sizeof(words) / sizeof(*words))];
    }
    // Every tenth row (i = 0, 10, 20, …) gets this fixed title, so the page always holds
    // near-matches for the long song title.
    if (i % 10 == 0) title = "星河回响 (Live版)";
    r.titles.push_back(title);
    // Every third row gets a second title of the form "word - artist"; % 20 and % 7 match the word
    // and artist counts.
    if (i % 3 == 0) r.titles.push_back(std::string(words[rng() % 20]) + " - " + artists[rng() % 7]);
    // Every fourth row appends a second artist.
    r.artist = std::string(artists[rng() % 7]) + (i % 4 == 0 ? " / 周予安" : "");
    rows.push_back(std::move(r));
  }
  return rows;
}

const std::vector<Row>& rows() {
  // The page is built once and shared by all benchmarks.
  static const std::vector<Row> r = make_rows(1000);
  return r;
}

// Seconds per row (shown with a unit suffix: u = microseconds, n = nanoseconds).
benchmark::Counter per_row(size_t rows_per_iteration) {
  // kIsIterationInvariantRate multiplies by iterations and divides by elapsed time, giving rows
  // per second; kInvert turns that into seconds per row.
  return benchmark::Counter(static_cast<double>(rows_per_iteration),
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CatalogMatches(benchmark::State& state, const char* song, const char* mode) {
  const auto& page = rows();
  size_t hits = 0;
  for (auto _ : state) {
    // Each true match adds 1; hits goes to DoNotOptimize only after the loop.
    for (const auto& row : page) hits += catalog_matches(row.titles, row.artist, song, "林知夏、周予安", mode);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["per_row"] = per_row(page.size());
}

void BM_TitleMatches(benchmark::State& state, const char* song) {
  const auto& page = rows();
  size_t hits = 0;
  for (auto _ : state) {
    // Only the row's first title is checked.
    for (const auto& row : page) hits += title_matches(row.titles[0], song, "林知夏");
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["per_row"] = per_row(page.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_CatalogMatches, long_title_song_only, "星河回响", "song_only")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CatalogMatches, short_title_auto, "爱", "auto")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CatalogMatches, latin_song_artist, "Love Story", "song_artist")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TitleMatches, long_title, "星河回响")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TitleMatches, short_title, "爱")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
