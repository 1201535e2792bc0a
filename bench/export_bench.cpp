// Workbook export speed: 20,000 evidence rows across the six platform sheets.
// Reports time per workbook and the process's peak resident memory. With
// QUORVANE_EXPORT_ROWS_OUT set, also writes the rows as JSON so that
// bench/export_compare.py can write the same rows with openpyxl.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "output/exporter.hpp"

using namespace quorvane;

namespace {

// Builds count synthetic evidence rows as a JSON array of objects that all share the same keys.
Json make_rows(int count) {
  static const char* const platforms[] = {"汽水", "网易", "酷狗", "酷我", "QQ音乐", "抖音"};
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    // The platform cycles by i % 6, so 20,000 rows give 3,334 to each of the first two platforms
    // and 3,333 to each of the other four.
    std::string platform = platforms[i % 6];
    // Every 50th row (i = 0, 50, 100, …) is a task header, and i / 50 gives each group of 50 rows
    // one song number; qishui_url is filled only for "抖音" rows, and the remaining values vary with
    // i by fixed moduli.
    Json row = {{"platform", platform},
                {"task_header", i % 50 == 0},
                {"song_title", "星河回响 " + std::to_string(i / 50)},
                {"target_artist", "林知夏"},
                {"target_version", "完整版"},
                {"title", "星河回响（翻唱版）" + std::to_string(i)},
                {"artist", "某位歌手"},
                {"url", "https://music.example/song?id=" + std::to_string(100000 + i)},
                {"piracy_status", i % 3 == 0 ? "是" : "否"},
                {"collects", i * 7},
                {"comments", i % 100},
                {"shares", i % 13},
                {"likes", i * 3},
                {"uses", i % 1000},
                {"video_type", "翻唱"},
                {"qishui_url", platform == "抖音" ? "https://qishui.example/track/" + std::to_string(i) : ""},
                {"anchor_title", "星河回响"},
                {"anchor_artist", "林知夏"},
                {"anchor_version", "完整版"},
                {"anchor_collects", 12},
                {"anchor_comments", 3},
                {"anchor_shares", 1},
                {"anchor_matches_sound", "是"},
                {"anchor_piracy_status", "否"},
                {"original_qishui_url", "https://qishui.example/track/original"},
                {"recommended_qishui_url", "https://qishui.example/track/recommended"},
                {"recommended_qishui_likes", 100},
                {"recommended_qishui_comments", 10},
                {"recommended_qishui_shares", 1},
                {"douyin_blogger_name", "博主" + std::to_string(i)},
                {"douyin_description", "这是一段视频文案 #星河回响"},
                {"published_at", "2026-01-02 03:04:05"},
                {"lyric_status", "已核验"},
                {"lyric_similarity_percent", 62.5},
                {"lyric_longest_chars", 40},
                {"lyric_reference_chars", 200},
                {"novelty_label", i % 4 == 0 ? "本次新增" : ""},
                {"history_label", "历史已收集"},
                {"douyin_novelty_label", ""},
                {"douyin_history_label", "历史已收集"}};
    rows.push_back(std::move(row));
  }
  return rows;
}

// VmHWM is the process's peak resident set in kB; stoll skips the leading spaces and stops at the
// unit. Returns 0 when the line is not found.
long long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_ExportEvidenceWorkbook(benchmark::State& state) {
  Json rows = make_rows(static_cast<int>(state.range(0)));
  // The rows are written out once, before timing, so an outside tool can export exactly the same
  // input.
  if (const char* out = std::getenv("QUORVANE_EXPORT_ROWS_OUT")) std::ofstream(out) << rows.dump();
  // VmHWM never falls, so the later reading is at least this one and the difference covers the
  // exports only.
  long long rss_before = peak_rss_kib();
  size_t bytes = 0;
  for (auto _ : state) {
    // Each pass builds the whole workbook in memory as one string, with an empty second argument.
    std::string book = output::build_evidence_workbook(rows, {});
    bytes = book.size();
    benchmark::DoNotOptimize(book.data());
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
  state.counters["xlsx_bytes"] = static_cast<double>(bytes);
  // Dividing kB by 1024 gives MiB.
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024.0;
}

}  // namespace

// Three passes over 20,000 rows; the row count is passed as the benchmark argument.
BENCHMARK(BM_ExportEvidenceWorkbook)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
