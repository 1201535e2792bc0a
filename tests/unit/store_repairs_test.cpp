/*
 * Checks the repairs that init_db applies to rows already in the store. Legacy candidates become
 * evidence records. Links, albums, lyric and piracy columns are filled from saved raw answers.
 * Reference lyrics from QQ音乐 are cleaned and reapplied to evidence, and interrupted work comes
 * back paused. Each test writes its starting rows with plain SQL, runs init_db, and checks the
 * repaired columns. The first two tests then snapshot every table, run init_db again and require
 * the same snapshot, which shows the repairs are idempotent. SetUp writes an authorized catalog
 * workbook and drops the cached copy, so matching reads that file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "matching/lyrics.hpp"
#include "matching/piracy.hpp"
#include "store/db.hpp"
#include "store/songs_tasks.hpp"
#include "support/store_env.hpp"
#include "unit/xlsx_test_util.hpp"

using namespace quorvane;
using namespace quorvane::store;
namespace fs = std::filesystem;

namespace {

// The first line is a "title - artist" header followed by five lyric lines. The second test
// expects cleaning to remove only that header.
const char* const REFERENCE =
    "星河回响 - 林知夏\n第一句歌词在这里\n第二句歌词在那里\n第三句歌词在远方\n第四句歌词在心上\n第五句歌词唱起来";
// Shares the first three of REFERENCE's five lyric lines, so its coverage of the cleaned reference
// is partial.
const char* const MATCHING_LYRICS = "第一句歌词在这里\n第二句歌词在那里\n第三句歌词在远方";
// Shares no line with REFERENCE. The record holding it is expected to be dropped on revalidation.
const char* const OTHER_LYRICS = "完全不同的内容一\n完全不同的内容二\n完全不同的内容三";

class StoreRepairs : public ::testing::Test {
 protected:
  void SetUp() override {
    // One sheet with a header row and a single 完整版 entry. Anchor and lyric checks match against
    // this entry.
    quorvane::testing::write_table_xlsx(env.data_dir() / "authorized_catalog.xlsx", "歌单",
                                        {{"歌曲名", "艺人", "专辑", "版本"}, {"星河回响", "林知夏", "星河回响", "完整版"}});
    // Runs after the write so that a catalog cached by an earlier test is not reused.
    matching::drop_authorized_catalog_cache();
  }
  // Drops the cache again so that a later test never sees this test's catalog.
  void TearDown() override { matching::drop_authorized_catalog_cache(); }

  quorvane::testing::StoreEnv env;

  // Inserts an evidence record for song 1 with a fixed title, artist and timestamps, and returns
  // its rowid. extra_columns and extra_values are pasted into the SQL as they are, so each must
  // begin with a comma and both must list the same number of items. A task_id of 0 or less stores
  // NULL in source_task_id.
  long long insert_record(const std::string& platform, const std::string& platform_id, const std::string& raw_path,
                          const std::string& extra_columns = "", const std::string& extra_values = "",
                          long long task_id = 0) {
    auto conn = connect();
    std::string sql =
        "INSERT INTO evidence_records (song_id, source_task_id, platform, platform_id, title, artist, raw_payload_path, "
        "created_at, updated_at" +
        extra_columns + ") VALUES (1, ?, ?, ?, '星河回响', '林知夏', ?, '2025-01-01T00:00:00', '2025-01-01T00:00:00'" +
        extra_values + ")";
    auto stmt = conn.prepare(sql);
    // source_task_id is the first placeholder, so it is bound before the other three.
    if (task_id > 0) {
      stmt.bind(1, task_id);
    } else {
      stmt.bind(1, nullptr);
    }
    stmt.bind(2, platform).bind(3, platform_id).bind(4, raw_path);
    stmt.run();
    return conn.last_insert_rowid();
  }
  // Returns the first matching row as JSON, or null when none exists. Tests call is_object on the
  // result to check that a record was removed.
  Json record(const std::string& platform, const std::string& platform_id) {
    auto conn = connect();
    auto stmt = conn.prepare("SELECT * FROM evidence_records WHERE platform = ? AND platform_id = ?");
    stmt.bind_all(platform, platform_id);
    if (!stmt.step()) return nullptr;
    return stmt.row_json();
  }
  // Every table's rows without updated_at.
  std::string snapshot() {
    auto conn = connect();
    Json all = Json::object();
    for (const char* table : {"songs", "candidates", "monitor_tasks", "platform_runs", "evidence_records"}) {
      Json rows = Json::array();
      // Ordering by id makes equal snapshots mean equal contents, whatever order the rows come
      // back in.
      auto stmt = conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
      while (stmt.step()) {
        Json row = stmt.row_json();
        row.erase("updated_at");
        rows.push_back(row);
      }
      all[table] = rows;
    }
    return all.dump();
  }
};

// Seeds one row for each repair case before a single init_db, so every repair runs over the same
// starting data.
TEST_F(StoreRepairs, OldDataIsRepairedOnceAndSecondStartChangesNothing) {
  // Legacy candidates: one new item, one that already exists as evidence.
  insert_record("网易", "500", "");
  {
    auto conn = connect();
    // Candidate 400 has no evidence record and is expected to become one. Candidate 500 clashes
    // with the 网易 500 record inserted above, which must keep its title.
    conn.exec(
        "INSERT INTO candidates (song_id, platform, platform_id, title, artist, url, likes, collects, published_at, "
        "evidence, basis, source_file, created_at) VALUES "
        "(1, '网易', '400', '星河回响', '林知夏', 'https://music.163.com/song?id=400', NULL, 5000, NULL, '已确认', "
        "'旧依据', '/old/400.json', '2024-05-01T10:00:00'),"
        "(1, '网易', '500', '旧标题', '旧歌手', '', NULL, 1, NULL, '奇怪', '', '', '2024-05-01T10:00:00')");
  }
  // Music links and albums.
  insert_record("酷狗", "ABC", env.write_raw("kugou", {{"search_result", {{"album_id", 42}, {"albumname", " 酷狗专辑 "}}}}));
  // Here the album name sits at detail.data.album.name. In the other raw answers it sits at
  // search_result.albumname, search_result.al.title or detail.seo_track.track.album.title.
  insert_record("酷我", "777", env.write_raw("kuwo", {{"detail", {{"data", {{"album", {{"name", "酷我专辑"}}}}}}}}));
  // This record already has its url. The test expects it to stay the same while the album is
  // filled in.
  insert_record("网易", "600", env.write_raw("netease", {{"search_result", {{"al", {{"title", "网易专辑"}}}}}}),
                ", url", ", 'https://music.163.com/song?id=600'");
  // Old Qishui link, missing collects, album from the track detail.
  insert_record("汽水", "7300000000000000001",
                env.write_raw("qishui", {{"detail", {{"seo_track", {{"track", {{"album", {{"title", "汽水专辑"}}}}}}}}}}),
                ", url, original_qishui_url", ", 'https://qishui.douyin.com/song/7300000000000000001', "
                                              "'https://qishui.douyin.com/song/7300000000000000002'");
  // Douyin notes and anchors.
  insert_record("抖音", "7400000000000000001",
                env.write_raw("douyin", {{"item", {{"author", {{"nickname", " 博主甲 "}}}, {"desc", "视频文案 "}}}}),
                ", qishui_url, anchor_title, anchor_artist",
                ", 'https://www.douyin.com/qishui/song/7300000000000000003', '星河回响', ' 林知夏 '");
  // No raw file, and a review_status value the repair does not recognize. Both are expected to
  // fall back to 待复核 with their basis texts.
  insert_record("抖音", "7400000000000000002", "", ", qishui_url, review_status",
                ", 'https://www.douyin.com/qishui/song/7300000000000000004', '未知状态'");
  // Broken raw answers: invalid JSON, not an object, a file that is gone.
  fs::create_directories(env.data_dir() / "evidence" / "fixtures");
  // Invalid JSON, a top-level array, and a path that does not exist (below). The test expects
  // these records to still get default statuses and URLs, so one unreadable raw file does not
  // block the other repairs.
  core::atomic_write_file(env.data_dir() / "evidence" / "fixtures" / "broken.json", "{not json");
  core::atomic_write_file(env.data_dir() / "evidence" / "fixtures" / "list.json", "[1, 2]");
  insert_record("网易", "901", (env.data_dir() / "evidence" / "fixtures" / "broken.json").string());
  insert_record("抖音", "7400000000000000009", (env.data_dir() / "evidence" / "fixtures" / "list.json").string());
  insert_record("酷我", "902", (env.data_dir() / "evidence" / "gone.json").string());
  // Lyric columns derived from raw answers without a lyric status.
  insert_record("网易", "700", env.write_raw("n700", {{"lyric_detail", {{"lrc", {{"lyric", "[00:01.00]一句歌词"}}}}}}));
  insert_record("网易", "701", env.write_raw("n701", {{"lyric_detail", Json::object()}}));
  insert_record("汽水", "7300000000000000005",
                env.write_raw("q5", {{"lyric_error", true}, {"detail", {{"lyric", Json::object()}}}}));

  init_db();

  auto kugou = record("酷狗", "ABC");
  // The link is built from platform_id as the hash plus album_id 42. The album is the search
  // result's albumname with its spaces trimmed.
  EXPECT_EQ(kugou["url"], "https://www.kugou.com/song/#hash=ABC&album_id=42");
  EXPECT_EQ(kugou["album"], "酷狗专辑");
  // updated_at is expected to change on a repaired row. This is why the idempotence snapshot
  // leaves that column out.
  EXPECT_NE(kugou["updated_at"], "2025-01-01T00:00:00");
  EXPECT_EQ(record("酷我", "777")["url"], "https://m.kuwo.cn/newh5app/play_detail/777");
  EXPECT_EQ(record("酷我", "777")["album"], "酷我专辑");
  EXPECT_EQ(record("网易", "600")["album"], "网易专辑");
  EXPECT_EQ(record("网易", "600")["url"], "https://music.163.com/song?id=600");
  auto qishui = record("汽水", "7300000000000000001");
  EXPECT_EQ(qishui["url"], "https://www.douyin.com/qishui/song/7300000000000000001");
  EXPECT_EQ(qishui["original_qishui_url"], "https://www.douyin.com/qishui/song/7300000000000000002");
  EXPECT_EQ(qishui["collects"], 0);
  EXPECT_EQ(qishui["album"], "汽水专辑");
  auto video = record("抖音", "7400000000000000001");
  // The nickname and the description both lose their surrounding spaces.
  EXPECT_EQ(video["douyin_blogger_name"], "博主甲");
  EXPECT_EQ(video["douyin_description"], "视频文案");
  // The anchor title and the trimmed anchor artist match the catalog entry from SetUp, giving 否.
  EXPECT_EQ(video["anchor_piracy_status"], "否");
  auto bare = record("抖音", "7400000000000000002");
  EXPECT_EQ(bare["anchor_piracy_status"], "待复核");
  EXPECT_EQ(bare["anchor_piracy_basis"], "汽水官方详情缺少歌名，无法匹配全版本歌单");
  EXPECT_EQ(bare["review_status"], "待复核");
  EXPECT_EQ(bare["piracy_basis"], "抖音官方文案或标签命中，但原声账号不等于歌曲歌手，待核验音频或版本");

  auto legacy = record("网易", "400");
  ASSERT_TRUE(legacy.is_object());
  // Collects of 5000 qualifies under the 1,000 rule. The candidate's evidence, basis and
  // source_file map to review_status, match_basis and raw_payload_path, and its created_at is
  // kept.
  EXPECT_EQ(legacy["qualified"], 1);
  EXPECT_EQ(legacy["rule"], "收藏量 > 1,000");
  EXPECT_EQ(legacy["review_status"], "已确认");
  EXPECT_EQ(legacy["match_basis"], "旧依据");
  EXPECT_EQ(legacy["raw_payload_path"], "/old/400.json");
  EXPECT_EQ(legacy["created_at"], "2024-05-01T10:00:00");
  EXPECT_EQ(legacy["evidence_level"], "中证据");
  EXPECT_TRUE(legacy["source_task_id"].is_null());
  EXPECT_EQ(record("网易", "500")["title"], "星河回响");  // the existing record is untouched

  EXPECT_EQ(record("网易", "901")["piracy_status"], "否");
  EXPECT_EQ(record("网易", "901")["lyric_status"], "未核验");
  EXPECT_EQ(record("酷我", "902")["url"], "https://m.kuwo.cn/newh5app/play_detail/902");
  EXPECT_EQ(record("网易", "700")["lyric_status"], "有歌词");
  EXPECT_EQ(record("网易", "701")["lyric_status"], "无歌词");
  EXPECT_EQ(record("汽水", "7300000000000000005")["lyric_status"], "歌词获取失败");

  // A second start must change nothing, apart from the updated_at values the snapshot leaves out.
  std::string first = snapshot();
  init_db();
  EXPECT_EQ(snapshot(), first);
}

TEST_F(StoreRepairs, QqReferenceLyricsRevalidateEvidence) {
  // One task with the full reference and QQ音乐 as the lyric source. The second task's reference is
  // only a header line.
  auto task = create_tasks({{"星河回响", "林知夏", "完整版", "", REFERENCE, "QQ音乐", "", "", "fetched"}},
                           {"网易", "汽水"})
                  .front();
  auto skipped = create_tasks({{"夜航船", "周予安", "完整版", "", "夜航船 - 周予安", "QQ音乐", "", "", "fetched"}},
                              {"网易"})
                     .front();
  std::string keep_path = env.write_raw("keep", {{"lyric_detail", {{"lrc", {{"lyric", MATCHING_LYRICS}}}}}});
  // match_basis holds an old coverage label. The test expects init_db to recompute it from the
  // record's raw lyrics.
  insert_record("网易", "1", keep_path, ", match_basis", ", '标题命中；歌词覆盖 10%（旧）'", task.task_id);
  insert_record("汽水", "7300000000000000001",
                env.write_raw("drop", {{"detail", {{"lyric", {{"content", OTHER_LYRICS}}}}}}), "", "",
                task.task_id);
  {
    auto conn = connect();
    // The 汽水 record is marked qualified under another artist, and every run gets nonzero counts.
    // After init_db that record is expected to be removed because its lyrics do not match, and
    // only the 汽水 run's counts reset to 0.
    conn.exec("UPDATE evidence_records SET artist = '别人', qualified = 1 WHERE platform = '汽水'");
    conn.exec("UPDATE platform_runs SET status = 'completed', verified_count = 5, qualified_count = 3");
    conn.exec("UPDATE monitor_tasks SET status = 'completed'");
  }

  init_db();

  // REFERENCE with its header line removed.
  std::string cleaned = "第一句歌词在这里\n第二句歌词在那里\n第三句歌词在远方\n第四句歌词在心上\n第五句歌词唱起来";
  auto doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["reference_lyrics"], cleaned);
  EXPECT_EQ(doc["task"]["lyric_query"], matching::lyric_search_query(cleaned));
  auto kept = record("网易", "1");
  auto coverage = matching::lyric_coverage(cleaned, MATCHING_LYRICS);
  EXPECT_EQ(kept["match_basis"], "标题命中；" + matching::lyric_coverage_label(coverage));
  EXPECT_EQ(kept["lyric_longest_lines"], coverage.matched_lines);
  EXPECT_EQ(kept["lyric_status"], "有歌词");
  // The recomputed coverage is also written back into the raw file on disk, not only into the row.
  Json raw = Json::parse(core::read_file(keep_path).value());
  EXPECT_EQ(raw["lyric_coverage"], matching::lyric_coverage_to_json(coverage));
  EXPECT_FALSE(record("汽水", "7300000000000000001").is_object());
  for (const auto& run : doc["runs"]) {
    if (run["platform"] == "汽水") {
      EXPECT_EQ(run["verified_count"], 0);
      EXPECT_EQ(run["qualified_count"], 0);
    } else {
      EXPECT_EQ(run["verified_count"], 5);
    }
  }
  // Cleaning the other task's reference leaves nothing: it is skipped.
  EXPECT_EQ(task_payload(skipped.task_id).value()["task"]["reference_lyrics"], "夜航船 - 周予安");

  std::string first = snapshot();
  init_db();
  EXPECT_EQ(snapshot(), first);
}

TEST_F(StoreRepairs, InterruptedWorkComesBackPaused) {
  // Two tasks: one with 网易 and 汽水 runs, and one with a single 酷狗 run.
  auto task = create_tasks({{"星河回响", "林知夏"}}, {"网易", "汽水"}).front();
  auto interrupted = create_tasks({{"夜航船", "周予安"}}, {"酷狗"}).front();
  {
    auto conn = connect();
    conn.exec("UPDATE monitor_tasks SET status = 'running'");
    conn.exec("UPDATE platform_runs SET status = 'completed' WHERE platform = '网易'");
    // A running run with a stale finished_at. After the restart repair it must be paused with
    // finished_at cleared.
    conn.exec("UPDATE platform_runs SET status = 'running', finished_at = 'x' WHERE platform = '汽水'");
    // A run that failed as interrupted. Its task is expected to come back paused with the error
    // fields emptied.
    conn.exec("UPDATE platform_runs SET status = 'failed', error_code = 'interrupted', error_message = 'e' "
              "WHERE platform = '酷狗'");
  }
  init_db();
  auto doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["status"], "paused");
  // One of the two runs is completed, giving progress 50.
  EXPECT_EQ(doc["task"]["progress"], 50);
  EXPECT_EQ(doc["runs"][0]["status"], "completed");
  EXPECT_EQ(doc["runs"][1]["status"], "paused");
  EXPECT_EQ(doc["runs"][1]["stage"], "服务已重启，已暂停");
  EXPECT_EQ(doc["runs"][1]["message"], "可点击继续此歌曲恢复采集");
  EXPECT_EQ(doc["runs"][1]["finished_at"], "");
  auto other = task_payload(interrupted.task_id).value();
  EXPECT_EQ(other["task"]["status"], "paused");
  EXPECT_EQ(other["runs"][0]["error_code"], "");
  EXPECT_EQ(other["runs"][0]["error_message"], "");
}

}  // namespace
