// Loading the catalogs and classifying against them.
//
// Needs the generated catalogs: run tools/generate_catalogs <folder> and set
// QUORVANE_CATALOG_DIR=<folder> (bench/catalog_compare.sh does both and sets
// the figures beside openpyxl and bare inflating).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/xlsx_reader.hpp"
#include "matching/piracy.hpp"
#include "matching/qishui_catalog.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::matching;

namespace {

// The catalog folder comes from QUORVANE_CATALOG_DIR, else the relative folder "catalogs", which
// resolves against the working directory.
fs::path catalog_dir() {
  const char* dir = std::getenv("QUORVANE_CATALOG_DIR");
  return dir ? fs::path(dir) : fs::path("catalogs");
}

// Only authorized_catalog.xlsx is checked; when it is absent the benchmark is marked as skipped
// with an error and the caller returns before its timing loop.
bool ready(benchmark::State& state) {
  if (fs::exists(catalog_dir() / "authorized_catalog.xlsx")) return true;
  state.SkipWithError("generated catalogs not found; set QUORVANE_CATALOG_DIR");
  return false;
}

// Installs the process-wide config on the first call only; the static flag makes every later call
// return at once. app_dir is the catalog folder and data_dir a subfolder named no-user-data under
// it.
void install_config() {
  static bool done = false;
  if (done) return;
  done = true;
  Config cfg;
  cfg.app_dir = catalog_dir();
  cfg.data_dir = catalog_dir() / "no-user-data";
  set_config(cfg);
}

// The two workbooks that are loaded together as one catalog, in this order.
std::vector<fs::path> merged_paths() {
  return {catalog_dir() / "authorized_catalog.xlsx", catalog_dir() / "authorized_catalog_20260807.xlsx"};
}

// Resident memory of this process in kB (Linux), 0 when unknown.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 is a prefix test; strtol skips the spaces after the six-character
    // label and stops at the kB unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void BM_ReadMergedCatalogSheets(benchmark::State& state) {
  if (!ready(state)) return;
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    // The first file is read through the sheet named in the first pair and the second through
    // Sheet1; merged_paths builds its vector afresh on each of its two calls, inside the timed
    // pass.
    for (const auto& [path, sheet] : {std::pair{merged_paths()[0], "歌单"}, std::pair{merged_paths()[1], "Sheet1"}}) {
      core::XlsxReader reader(path);
      reader.for_each_row(sheet, [&](const core::XlsxRow& row) {
        // Counts only rows that have at least one cell; the comparison adds 0 or 1.
        rows += row.cells.size() > 0;
        return true;
      });
    }
  }
  // Reports the count from the last pass, since rows is reset at the start of every pass.
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadMergedCatalogSheets)->Unit(benchmark::kMillisecond);

void BM_ReadQishuiSheet(benchmark::State& state) {
  if (!ready(state)) return;
  size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    core::XlsxReader reader(catalog_dir() / "qishui_version_catalog.xlsx");
    // Reads whichever sheet the workbook marks as active, using that index into sheet_names.
    reader.for_each_row(reader.sheet_names()[reader.active_sheet()], [&](const core::XlsxRow&) {
      ++rows;
      return true;
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadQishuiSheet)->Unit(benchmark::kMillisecond);

void BM_LoadMergedCatalog(benchmark::State& state) {
  if (!ready(state)) return;
  long long rows = 0;
  for (auto _ : state) {
    // Each pass times loading both files into a single AuthorizedCatalog; row_count is read from
    // that result.
    auto catalog = std::make_unique<AuthorizedCatalog>(load_authorized_catalog_files(merged_paths()));
    rows = catalog->row_count;
    benchmark::DoNotOptimize(catalog);
    // The application never frees its catalog while running: keep the
    // release out of the figure.
    state.PauseTiming();
    catalog.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LoadMergedCatalog)->Unit(benchmark::kMillisecond);

void BM_LoadQishuiCatalogIndex(benchmark::State& state) {
  if (!ready(state)) return;
  size_t entries = 0;
  for (auto _ : state) {
    auto index = load_qishui_version_catalog_index(catalog_dir() / "qishui_version_catalog.xlsx");
    entries = index->entries->size();
    state.PauseTiming();
    index.reset();
    // The index and the cache are both released outside timing, so each pass starts with the cache
    // cleared.
    drop_qishui_catalog_cache();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LoadQishuiCatalogIndex)->Unit(benchmark::kMillisecond);

// Both catalogs loaded as the application holds them; reports resident memory.
void BM_LoadBothAndMeasureMemory(benchmark::State& state) {
  if (!ready(state)) return;
  install_config();
  // The baseline is taken once, before any catalog is loaded in this benchmark.
  long before = resident_kb();
  for (auto _ : state) {
    // Both caches are cleared at the top of every pass so each of the three passes loads the
    // catalogs again.
    drop_authorized_catalog_cache();
    drop_qishui_catalog_cache();
    auto catalog = load_authorized_catalog();
    auto index = load_qishui_version_catalog_index(qishui_version_catalog_path());
    benchmark::DoNotOptimize(catalog);
    benchmark::DoNotOptimize(index);
  }
  state.counters["rss_before_kB"] = static_cast<double>(before);
  // Read once after the last pass, when the loop's own handles have already gone out of scope.
  state.counters["rss_loaded_kB"] = static_cast<double>(resident_kb());
}
BENCHMARK(BM_LoadBothAndMeasureMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// One classify_piracy input: the searched song, the item's artist and the item's title.
struct Probe {
  std::string song, artist, title;
};

// Platform items drawn from the catalogs: catalogued releases with their
// artist, with a stranger, versioned titles, and titles that are not there.
const std::vector<Probe>& probes() {
  // Built once, on the first call, by reading the authorized catalog's sheet.
  static const std::vector<Probe> list = [] {
    std::vector<Probe> out;
    core::XlsxReader reader(catalog_dir() / "authorized_catalog.xlsx");
    size_t n = 0;
    reader.for_each_row("歌单", [&](const core::XlsxRow& row) {
      // After the increment n is the 1-based row number, so only rows 97, 194, 291 and so on are
      // kept; the first row never qualifies.
      if (n++ == 0 || n % 97 != 0) return true;
      // Columns 1, 2 and 4 are taken as title, artist and version.
      const std::string& title = row.at(1);
      const std::string& artist = row.at(2);
      const std::string& version = row.at(4);
      out.push_back({title, artist, title});
      // The same title paired with an artist string taken from nowhere in the catalog.
      out.push_back({title, "路人甲", title});
      // The version is appended in parentheses when the row has one, else the plain title is used.
      out.push_back({title, artist, version.empty() ? title : title + " (" + version + ")"});
      // A title with extra text appended, and an empty item title.
      out.push_back({title + "未收录", artist, ""});
      // Four probes are added per kept row and reading stops once 1000 are held, so 250 kept rows
      // give exactly 1000; a shorter sheet gives fewer.
      return out.size() < 1000;
    });
    return out;
  }();
  return list;
}

void BM_ClassifyPiracy(benchmark::State& state) {
  if (!ready(state)) return;
  install_config();
  // Called before timing for its effect only; its result is discarded.
  load_authorized_catalog();
  const auto& list = probes();
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps around the probe list, cycling through all inputs in order.
    const Probe& p = list[i++ % list.size()];
    auto decision = classify_piracy(p.song, p.artist, p.title, "网易");
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_ClassifyPiracy);

void BM_ClassifyPiracyQishuiSource(benchmark::State& state) {
  if (!ready(state)) return;
  install_config();
  load_authorized_catalog();
  // The index is also loaded before timing, because this benchmark classifies with the "汽水"
  // source.
  load_qishui_version_catalog_index(qishui_version_catalog_path());
  const auto& list = probes();
  size_t i = 0;
  for (auto _ : state) {
    const Probe& p = list[i++ % list.size()];
    auto decision = classify_piracy(p.song, p.artist, p.title, "汽水");
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_ClassifyPiracyQishuiSource);

}  // namespace

BENCHMARK_MAIN();
