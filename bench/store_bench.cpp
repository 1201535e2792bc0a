// Monitoring store figures: the dashboard and export rows over 2,000 to
// 20,000 evidence records spread over 200 tasks, and upsert_evidence
// throughput with six concurrent writers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "execution/models.hpp"
#include "store/dashboard.hpp"
#include "store/db.hpp"
#include "store/evidence_rows.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"

using namespace quorvane;
using namespace quorvane::store;
namespace fs = std::filesystem;

namespace {

// Every dataset spreads its records over this many tasks, in round-robin order.
constexpr int kTasks = 200;

fs::path bench_root() {
  // One random folder is chosen per process on the first call; main removes it at exit unless
  // QUORVANE_BENCH_KEEP is set.
  static fs::path root = fs::temp_directory_path() / ("quorvane-store-bench-" + core::random_hex(8));
  return root;
}

void use_data_dir(const fs::path& dir) {
  // The lookup returns no value for every name, so no outside setting reaches the config; the
  // data, database and log paths are then pointed into the given folder.
  Config cfg = load_config([](const std::string&) { return std::optional<std::string>(); }, dir, false, false,
                           dir.string());
  cfg.data_dir = dir;
  cfg.db_path = dir / "monitor.db";
  cfg.log_dir = dir / "logs";
  set_config(cfg);
}

// A database with `records` evidence records over 200 tasks; built once per size.
struct Dataset {
  fs::path dir;
  std::vector<long long> task_ids;
};

// Built on first use and cached by record count, with each size in its own folder and database.
const Dataset& dataset(int records) {
  static std::map<int, std::unique_ptr<Dataset>> built;
  auto& slot = built[records];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    slot->dir = bench_root() / ("n" + std::to_string(records));
    // The config is switched to the new folder before the database is initialised and opened.
    use_data_dir(slot->dir);
    init_db();
    std::vector<SongTuple> songs;
    // Artists repeat every 37 songs, so several tasks share one artist.
    for (int i = 0; i < kTasks; ++i) songs.push_back({"歌曲" + std::to_string(i), "歌手" + std::to_string(i % 37)});
    auto tasks = create_tasks(songs, PLATFORMS);
    for (const auto& t : tasks) slot->task_ids.push_back(t.task_id);
    auto conn = connect();
    // All inserts run in one transaction, committed after the last record.
    Transaction tx(conn);
    // Thirteen placeholders are bound per record; every other column is filled with the same
    // literal in all records.
    auto insert = conn.prepare(
        "INSERT INTO evidence_records (song_id, source_task_id, platform, platform_id, title, artist, album, url, "
        "qishui_url, likes, comments, collects, shares, published_at, qualified, rule, evidence_level, match_basis, "
        "piracy_status, piracy_basis, lyric_status, review_status, raw_payload_path, created_at, updated_at, "
        "douyin_blogger_name, douyin_description) VALUES (?, ?, ?, ?, ?, ?, '专辑', ?, ?, ?, 10, ?, 3, '2026-01-02', ?, "
        "'收藏量 > 1,000', '强证据', '标题命中；歌手命中', ?, '全版本歌单：歌曲 · 完整版 已授权', '有歌词', ?, "
        "'/data/evidence/run/netease/1.json', '2026-01-02T03:04:05', '2026-01-02T03:04:05', '博主', '视频文案')");
    for (int i = 0; i < records; ++i) {
      // Record i goes to task i % 200 and platform i % 6. Because both counts are even,
      // even-numbered tasks only receive platforms 0, 2 and 4 and odd-numbered tasks only 1, 3 and
      // 5; for example, task 0 gets i = 0, 200, 400, which are platforms 0, 2 and 4.
      const auto& task = tasks[static_cast<size_t>(i % kTasks)];
      const std::string& platform = PLATFORMS[static_cast<size_t>(i % 6)];
      // Clears the previous run so the statement can be bound and run again.
      insert.reset();
      // platform_id stays unique through 1000000 + i. Every third record is qualified, every fifth
      // is marked "是" and every fourth "已确认"; only "抖音" rows get a qishui_url.
      insert.bind_all(task.song_id, task.task_id, platform, std::to_string(1000000 + i), task.song + "（Live）",
                      task.artist, "https://example.invalid/item/" + std::to_string(i),
                      platform == "抖音" ? "https://www.douyin.com/qishui/song/7300000000000000001" : "",
                      static_cast<long long>(i * 7), static_cast<long long>(i * 3), i % 3 == 0 ? 1 : 0,
                      i % 5 == 0 ? "是" : "否", i % 4 == 0 ? "已确认" : "待复核");
      insert.run();
    }
    tx.commit();
  }
  // The config is reset on every call, cached or not, because a benchmark for another size may
  // have pointed it at a different folder.
  use_data_dir(slot->dir);
  return *slot;
}

void BM_DashboardAllTasks(benchmark::State& state) {
  dataset(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json doc = dashboard();
    benchmark::DoNotOptimize(doc);
  }
  // Records per pass times passes, so the library reports records per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DashboardAllTasks)->Arg(2000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The share of the dashboard spent reading the joined rows into JSON.
void BM_ReadEvidenceRows(benchmark::State& state) {
  dataset(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto conn = connect();
    // The joined select, newest first.
    auto stmt = conn.prepare(std::string(EVIDENCE_ROW_SELECT) + " ORDER BY e.id DESC");
    auto columns = result_columns(stmt);
    Json rows = Json::array();
    while (stmt.step()) rows.push_back(read_row(stmt, columns));
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadEvidenceRows)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_DashboardOneTask(benchmark::State& state) {
  const auto& data = dataset(static_cast<int>(state.range(0)));
  // The id of the middle task, index 100.
  long long task_id = data.task_ids[kTasks / 2];
  for (auto _ : state) {
    Json doc = dashboard(task_id);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DashboardOneTask)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ExportRowsAll(benchmark::State& state) {
  dataset(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json rows = export_rows({});
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportRowsAll)->Arg(2000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ExportRowsWithHeaders(benchmark::State& state) {
  dataset(static_cast<int>(state.range(0)));
  ExportFilter filter;
  filter.include_task_headers = true;
  for (auto _ : state) {
    Json rows = export_rows(filter);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ExportRowsWithHeaders)->Arg(20000)->Unit(benchmark::kMillisecond);

// Six writers storing distinct findings of one task (each on its own
// connection, as the task manager's workers do).
void BM_UpsertEvidenceConcurrent(benchmark::State& state) {
  // Shared by all six threads. Only thread 0 fills task, and the others read it only inside the
  // timed loop, which the library starts for all threads together.
  static MonitorInput task;
  static std::atomic<long long> next_id{0};
  if (state.thread_index() == 0) {
    const auto& data = dataset(2000);
    // value() throws if the task cannot be loaded.
    task = load_monitor_input(data.task_ids.front()).value();
  }
  for (auto _ : state) {
    // The shared counter gives every write a distinct id across threads and across repeated runs,
    // and its parity picks the platform.
    long long id = next_id.fetch_add(1);
    execution::Evidence e;
    e.platform = id % 2 ? "网易" : "汽水";
    e.platform_id = "u" + std::to_string(id);
    e.title = task.song;
    e.artist = task.artist;
    e.url = "https://example.invalid/" + e.platform_id;
    e.collects = id;
    upsert_evidence(task, e, "");
  }
  // Each thread reports its own iterations, and the library sums them.
  state.SetItemsProcessed(state.iterations());
}
// Six writer threads, timed in wall-clock time, for at least three seconds.
BENCHMARK(BM_UpsertEvidenceConcurrent)->Threads(6)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing at exit.
  if (!std::getenv("QUORVANE_BENCH_KEEP")) fs::remove_all(bench_root(), ec);
  return 0;
}
