/*
 * Tests store::init_db on a new database, a second run, an old schema and interrupted work, plus
 * progress rounding and the list-column helpers. Helpers list a table's columns, read one number
 * from a query, and dump every row of five tables so two states can be compared.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using store::Connection;

namespace {

std::vector<std::string> columns(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  // table_info gives one row per column in declaration order, so the tests' index positions follow
  // that order.
  auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");
  while (stmt.step()) names.push_back(stmt.text("name"));
  return names;
}

long long scalar(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  // A query returning no row fails the test.
  EXPECT_TRUE(stmt.step()) << sql;
  return stmt.int64(0);
}

std::string dump_all(Connection& conn) {
  std::string out;
  for (const char* table : {"songs", "monitor_tasks", "platform_runs", "evidence_records", "comment_records"}) {
    // Ordering by id keeps two dumps of unchanged data equal.
    auto stmt = conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
    while (stmt.step()) out += core::dump_json(stmt.row_json()) + "\n";
  }
  return out;
}

}  // namespace

TEST(InitDb, NewDatabaseHasSchemaAndSeedSongs) {
  quorvane::testing::TempDir dir;
  // The database sits in a subfolder that does not exist yet, so init_db has to create it.
  auto db = dir.path() / "sub" / "monitor.db";
  store::init_db(db);
  Connection conn(db);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM songs"), 5);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM songs WHERE version = '完整版'"), 3);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM songs WHERE version = 'Beat氛围版'"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM songs WHERE version = '粤语版'"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM monitor_tasks"), 0);
  auto ev = columns(conn, "evidence_records");
  ASSERT_GE(ev.size(), 2u);
  // The last two columns and the total of 51 pin the column order of evidence_records.
  EXPECT_EQ(ev[ev.size() - 2], "douyin_blogger_name");
  EXPECT_EQ(ev.back(), "douyin_description");
  EXPECT_EQ(ev.size(), 51u);
  EXPECT_EQ(columns(conn, "monitor_tasks").size(), 24u);
  for (const char* index : {"idx_platform_runs_task", "idx_evidence_task", "idx_evidence_song", "idx_comments_task_rank"}) {
    EXPECT_EQ(scalar(conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='") + index + "'"), 1)
        << index;
  }
  // The connection should find WAL journaling, foreign keys on and a 10000 ms busy timeout.
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(conn, "PRAGMA busy_timeout"), 10000);
}

TEST(InitDb, SecondRunChangesNothing) {
  quorvane::testing::TempDir dir;
  auto db = dir.path() / "monitor.db";
  store::init_db(db);
  std::string before;
  {
    Connection conn(db);
    before = dump_all(conn);
  }
  // Running again must leave every row of the five dumped tables as it was.
  store::init_db(db);
  Connection conn(db);
  EXPECT_EQ(dump_all(conn), before);
}

TEST(InitDb, OldDatabaseGainsMissingColumnsAtTheEnd) {
  quorvane::testing::TempDir dir;
  auto db = dir.path() / "monitor.db";
  {
    Connection conn(db);
    // An old monitor_tasks with only 11 columns and one row, made before init_db.
    conn.exec("CREATE TABLE monitor_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL UNIQUE, "
              "song_id INTEGER NOT NULL, song TEXT NOT NULL, artist TEXT NOT NULL, version TEXT NOT NULL DEFAULT '', "
              "status TEXT NOT NULL DEFAULT 'queued', progress INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
              "started_at TEXT NOT NULL DEFAULT '', finished_at TEXT NOT NULL DEFAULT '')");
    conn.exec("INSERT INTO monitor_tasks (run_id, song_id, song, artist, created_at) VALUES ('abc', 1, 's', 'a', 't')");
  }
  store::init_db(db);
  Connection conn(db);
  auto cols = columns(conn, "monitor_tasks");
  // Missing columns are appended after the original 11, so the first new one sits at index 11 and
  // the last is reference_lyrics_status.
  EXPECT_EQ(cols.back(), "reference_lyrics_status");
  EXPECT_EQ(cols[11], "douyin_target_count");
  auto row = conn.prepare("SELECT douyin_target_count, douyin_search_mode, comment_sources FROM monitor_tasks");
  ASSERT_TRUE(row.step());
  // The existing row receives the new columns' defaults: 300, "auto" and "[]".
  EXPECT_EQ(row.int64(0), 300);
  EXPECT_EQ(row.text(1), "auto");
  EXPECT_EQ(row.text(2), "[]");
}

TEST(InitDb, InterruptedWorkComesBackPaused) {
  quorvane::testing::TempDir dir;
  auto db = dir.path() / "monitor.db";
  store::init_db(db);
  {
    Connection conn(db);
    // Three tasks left running, cancelling and completed, as if the service stopped mid-work.
    conn.exec(
        "INSERT INTO monitor_tasks (id, run_id, song_id, song, artist, status, progress, created_at, finished_at) VALUES "
        "(1, 'r1', 1, 's', 'a', 'running', 0, 't', ''),"
        "(2, 'r2', 1, 's', 'a', 'cancelling', 0, 't', ''),"
        "(3, 'r3', 1, 's', 'a', 'completed', 100, 't', 'done')");
    // Task 1 has one completed and one running run; task 2 an interrupted failure, a queued and a
    // cancelled run; task 3 a completed and a network failure.
    conn.exec(
        "INSERT INTO platform_runs (task_id, platform, status, stage, error_code, error_message, finished_at) VALUES "
        "(1, '网易', 'completed', '完成', '', '', 'x'),"
        "(1, '酷狗', 'running', '搜索', '', '', ''),"
        "(2, '网易', 'failed', '失败', 'interrupted', 'gone', 'y'),"
        "(2, '酷狗', 'queued', '等待执行', '', '', ''),"
        "(2, '酷我', 'cancelled', '已停止', '', '', 'z'),"
        "(3, '网易', 'completed', '完成', '', '', 'x'),"
        "(3, '酷狗', 'failed', '失败', 'network_error', 'down', 'x')");
    // One review status that is not a known value and one that is.
    conn.exec(
        "INSERT INTO evidence_records (song_id, platform, platform_id, review_status, created_at, updated_at) VALUES "
        "(1, '网易', '1', '奇怪', 't', 't'), (1, '网易', '2', '已确认', 't', 't')");
  }
  store::init_db(db);
  Connection conn(db);
  auto task = conn.prepare("SELECT status, progress, finished_at FROM monitor_tasks ORDER BY id");
  ASSERT_TRUE(task.step());
  EXPECT_EQ(task.text(0), "paused");
  // Task 1 has one of its two runs final after the repair, giving 50.
  EXPECT_EQ(task.int64(1), 50);
  ASSERT_TRUE(task.step());
  EXPECT_EQ(task.text(0), "paused");  // a stop in progress becomes a pause
  EXPECT_EQ(task.int64(1), 33);        // one of three runs final
  ASSERT_TRUE(task.step());
  EXPECT_EQ(task.text(0), "completed");
  // A completed task keeps its status and finished_at.
  EXPECT_EQ(task.text(2), "done");

  auto run = conn.prepare("SELECT status, stage, message, error_code, error_message, finished_at FROM platform_runs "
                          "WHERE task_id = 1 AND platform = '酷狗'");
  ASSERT_TRUE(run.step());
  EXPECT_EQ(run.text(0), "paused");
  // A running run becomes paused, with the restart stage and a message telling how to resume.
  EXPECT_EQ(run.text(1), "服务已重启，已暂停");
  EXPECT_EQ(run.text(2), "可点击继续此歌曲恢复采集");
  auto interrupted = conn.prepare("SELECT status, error_code, error_message, finished_at FROM platform_runs "
                                  "WHERE task_id = 2 AND platform = '网易'");
  ASSERT_TRUE(interrupted.step());
  // A failure coded interrupted becomes paused, with its error fields and finished_at cleared.
  EXPECT_EQ(interrupted.text(0), "paused");
  EXPECT_EQ(interrupted.text(1), "");
  EXPECT_EQ(interrupted.text(2), "");
  EXPECT_EQ(interrupted.text(3), "");
  // Task 3's network_error failure stays failed.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM platform_runs WHERE task_id = 3 AND status = 'failed'"), 1);
  // The unknown review status becomes 待复核; the known one is kept.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM evidence_records WHERE review_status = '待复核'"), 1);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM evidence_records WHERE review_status = '已确认'"), 1);
}

TEST(InitDb, ProgressRounding) {
  EXPECT_EQ(store::progress_from_runs({}), 0);
  // Progress is final runs over all runs, rounded to the nearest whole: 1 of 3 gives 33; with
  // empty counted final, 2 of 3 gives 67; failed counts final, 1 of 2 gives 50; no runs give 0.
  EXPECT_EQ(store::progress_from_runs({"completed", "queued", "queued"}), 33);
  EXPECT_EQ(store::progress_from_runs({"completed", "empty", "queued"}), 67);
  EXPECT_EQ(store::progress_from_runs({"failed", "running"}), 50);
  EXPECT_EQ(store::progress_from_runs({"completed"}), 100);
}

TEST(ListColumns, TolerantReading) {
  // A missing value, invalid JSON and a non-array all read as an empty list.
  EXPECT_EQ(store::read_list_column(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(store::read_list_column("not json"), std::vector<std::string>{});
  EXPECT_EQ(store::read_list_column("{\"a\":1}"), std::vector<std::string>{});
  // Items are trimmed, empty strings dropped and numbers turned into text.
  EXPECT_EQ(store::read_list_column(R"([" 抖音 ", "", 5, "汽水"])"), (std::vector<std::string>{"抖音", "5", "汽水"}));
  // Writing gives compact JSON with the characters left unescaped.
  EXPECT_EQ(store::write_list_column({"网易云", "汽水"}), R"(["网易云","汽水"])");
}
