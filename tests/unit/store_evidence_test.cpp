/*
 * Store-level tests for evidence records: piracy classification of single items, title comparison,
 * upserting findings into evidence_records, review updates, the dashboard and export views, and
 * reclassification after the authorized catalog changes. The StoreEvidence fixture writes a
 * two-song authorized catalog workbook into the store environment's data directory and drops the
 * cached catalog before and after each test, so classification reads this test's catalog. Tests
 * create a monitoring task with create_tasks, feed records built by make_evidence into
 * upsert_evidence with a raw-payload path, then inspect rows with direct SQL through connect().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/threads.hpp"
#include "matching/piracy.hpp"
#include "store/dashboard.hpp"
#include "store/db.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"
#include "store/task_routes.hpp"
#include "support/store_env.hpp"
#include "unit/xlsx_test_util.hpp"

using namespace quorvane;
using namespace quorvane::store;
using quorvane::testing::make_evidence;

namespace {

class StoreEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::testing::write_table_xlsx(env.data_dir() / "authorized_catalog.xlsx", "歌单",
                                        {{"歌曲名", "艺人", "专辑", "版本"},
                                         {"星河回响", "林知夏", "星河回响", "完整版"},
                                         {"夜航船", "周予安", "夜航船", "完整版"}});
    // The cache is dropped after the workbook is written, so a catalog cached by an earlier test
    // is not reused.
    matching::drop_authorized_catalog_cache();
  }
  void TearDown() override { matching::drop_authorized_catalog_cache(); }

  quorvane::testing::StoreEnv env;

  // Creates tasks for one song (title, artist, version) on the given platforms and returns the
  // first one; by default two music platforms and the like-rule platform are included.
  MonitorInput make_task(const std::vector<std::string>& platforms = {"网易", "汽水", "抖音"}) {
    return create_tasks({{"星河回响", "林知夏", "完整版"}}, platforms).front();
  }
  // Returns the first matching row as Json keyed by column, or null when no row matches.
  Json record(const std::string& platform, const std::string& platform_id) {
    auto conn = connect();
    auto stmt = conn.prepare("SELECT * FROM evidence_records WHERE platform = ? AND platform_id = ?");
    stmt.bind_all(platform, platform_id);
    if (!stmt.step()) return nullptr;
    return stmt.row_json();
  }
  long long count_records() {
    auto conn = connect();
    auto stmt = conn.prepare("SELECT COUNT(*) FROM evidence_records");
    stmt.step();
    return stmt.int64(0);
  }
};

// Pending, ambiguous, instrumental and mid-level items all get the review status, each with its
// own fixed basis. For a different title by an authorized artist, 79.9% lyric coverage stays for
// review, while 85% gives 否. On the platform without coverage data, the same case gives 否 with no
// coverage at all.
TEST_F(StoreEvidence, PiracyClassificationRules) {
  Json none = Json::object();
  Json signals = {{"match_signals", {{"target_artist", true}}}};
  Json low = {{"lyric_coverage", {{"char_percent", 79.9}}}};
  Json high = {{"lyric_coverage", {{"char_percent", 85}}}};
  struct Case {
    std::string platform, artist, title, level;
    Json raw;
    std::string status, basis;
  } cases[] = {
      {"网易", "林知夏", "星河回响", "待核验", none, "待复核", "手机豆包导入：官方详情尚待人工核验"},
      {"网易", "林知夏", "星河回响", "同名待复核", none, "待复核",
       "官方详情仅确认同名，平台歌手与目标歌手不符，需用版本、歌词或音频复核"},
      {"汽水", "林知夏", "星河回响", "纯音乐待复核", none, "待复核",
       "平台官方详情无歌词，歌名命中且标注纯音乐/DJ/Remix/伴奏，需人工核验音频"},
      {"抖音", "林知夏", "星河回响", "中证据", none, "待复核",
       "抖音官方文案或标签命中，但原声账号不等于歌曲歌手，待核验音频或版本"},
      {"网易", "林知夏", "另一首歌", "强证据", low, "待复核",
       "官方详情：曲名与目标歌名不同，歌词覆盖率 79.9%，需人工核验"},
      {"网易", "林知夏", "另一首歌", "强证据", high, "否", "官方详情：曲名不同，但平台歌手在授权名单"},
      {"酷狗", "林知夏", "另一首歌", "强证据", none, "否", "官方详情：曲名不同，但平台歌手在授权名单"},
  };
  for (const auto& c : cases) {
    auto v = classify_evidence_piracy("星河回响", c.platform, c.artist, c.title, c.level, c.raw);
    EXPECT_EQ(v.status, c.status) << c.platform << " " << c.title << " " << c.level;
    EXPECT_EQ(v.basis, c.basis) << c.platform << " " << c.title << " " << c.level;
  }

  // Proven Douyin sound and same-titled music items go to the catalog as they are.
  auto douyin = classify_evidence_piracy("星河回响", "抖音", "林知夏", "某个视频标题", "中证据", signals);
  auto expected = matching::classify_piracy("星河回响", "林知夏", "", "抖音");
  EXPECT_EQ(douyin.status, expected.status);
  EXPECT_EQ(douyin.basis, expected.basis);
  EXPECT_EQ(douyin.status, "否");
  auto strong = classify_evidence_piracy("星河回响", "抖音", "林知夏", "", "强证据", none);
  EXPECT_EQ(strong.status, "否");
  auto versioned = classify_evidence_piracy("星河回响", "网易", "林知夏", "星河回响 (DJ版)", "强证据", none);
  auto direct = matching::classify_piracy("星河回响", "林知夏", "星河回响 (DJ版)", "网易");
  EXPECT_EQ(versioned.status, direct.status);
  EXPECT_EQ(versioned.basis, direct.basis);

  // A different title by an artist outside the catalog follows the catalog's verdict.
  auto other = classify_evidence_piracy("星河回响", "网易", "别人", "另一首歌", "强证据", high);
  auto catalog = matching::classify_piracy("星河回响", "别人", "", "网易");
  if (catalog.status == "是") {
    EXPECT_EQ(other.status, "是");
    EXPECT_EQ(other.basis, "官方详情：曲名不同，歌词覆盖率 85.0%，平台歌手未授权");
  } else {
    EXPECT_EQ(other.status, "待复核");
    EXPECT_EQ(other.basis, "官方详情曲名与目标歌名不同，歌词/音频证据不足");
  }
  EXPECT_EQ(catalog.status, "是");
}

// Titles match when their bases agree after dropping a bracketed suffix and ignoring case and
// hyphen-versus-space differences. A title that reduces to nothing matches nothing, even an
// identical one.
TEST(SameSongTitle, ComparesBasesByNameKey) {
  EXPECT_TRUE(same_song_title("星河回响", "星河回响（Live）"));
  EXPECT_TRUE(same_song_title("Star Echo", "STAR-ECHO [DJ版]"));
  EXPECT_FALSE(same_song_title("星河回响", "星河"));
  EXPECT_FALSE(same_song_title("", ""));
  EXPECT_FALSE(same_song_title("（Live）", "（Live）"));
}

// Without collects, this platform stores 0 and fails the > 1,000 bar, while the second platform
// below stores null. Review status starts at 待复核, and the row records the task that found it.
TEST_F(StoreEvidence, QishuiWithoutCollectsStoresZeroAndFailsThreshold) {
  auto task = make_task();
  auto e = make_evidence("汽水", "7300000000000000001", "星河回响", "林知夏");
  upsert_evidence(task, e, "");
  auto row = record("汽水", "7300000000000000001");
  EXPECT_EQ(row["collects"], 0);
  EXPECT_EQ(row["qualified"], 0);
  EXPECT_EQ(row["rule"], "收藏量 > 1,000");
  EXPECT_EQ(row["piracy_status"], "否");
  EXPECT_EQ(row["review_status"], "待复核");
  EXPECT_EQ(row["source_task_id"], task.task_id);

  auto n = make_evidence("网易", "5", "星河回响", "林知夏");
  n.collects = 1001;
  upsert_evidence(task, n, "");
  EXPECT_EQ(record("网易", "5")["qualified"], 1);
  auto missing = make_evidence("网易", "6", "星河回响", "林知夏");
  upsert_evidence(task, missing, "");
  EXPECT_TRUE(record("网易", "6")["collects"].is_null());
}

// The pending-import and same-title-ambiguity flags in raw_payload block qualification even at
// 1,000,000 likes, and the rule column then holds the matching review label. The unflagged item
// qualifies by the all-time like rule.
TEST_F(StoreEvidence, RawFlagsOverruleQualification) {
  auto task = make_task();
  auto pending = make_evidence("抖音", "7400000000000000001", "视频", "林知夏");
  pending.likes = 1000000;
  pending.evidence_level = "待核验";
  pending.raw_payload = {{"mobile_import_pending", true}};
  upsert_evidence(task, pending, "");
  auto ambiguous = make_evidence("抖音", "7400000000000000002", "视频", "林知夏");
  ambiguous.likes = 1000000;
  ambiguous.raw_payload = {{"same_title_artist_ambiguity", true}};
  upsert_evidence(task, ambiguous, "");
  auto plain = make_evidence("抖音", "7400000000000000003", "视频", "林知夏");
  plain.likes = 1000000;
  upsert_evidence(task, plain, "");

  EXPECT_EQ(record("抖音", "7400000000000000001")["qualified"], 0);
  EXPECT_EQ(record("抖音", "7400000000000000001")["rule"], "待核验");
  EXPECT_EQ(record("抖音", "7400000000000000001")["piracy_basis"], "手机豆包导入：官方详情尚待人工核验");
  EXPECT_EQ(record("抖音", "7400000000000000002")["qualified"], 0);
  EXPECT_EQ(record("抖音", "7400000000000000002")["rule"], "同名待复核");
  EXPECT_EQ(record("抖音", "7400000000000000003")["qualified"], 1);
  EXPECT_EQ(record("抖音", "7400000000000000003")["rule"], "不限时间点赞 >= 30,000");
}

// The raw answer overrides the record's own lyric fields. char_percent, matched_chars,
// reference_chars, line_percent, matched_lines and reference_lines map to the lyric columns in
// that order, and a null stays null.
TEST_F(StoreEvidence, LyricColumnsComeFromTheRawAnswer) {
  auto task = make_task();
  auto e = make_evidence("网易", "9", "星河回响", "林知夏");
  e.lyric_status = "无歌词";
  e.lyric_similarity_percent = 1.0;
  Json raw = {{"lyric_status", "有歌词"},
              {"lyric_coverage",
               {{"char_percent", 42.5},
                {"matched_chars", 17},
                {"reference_chars", 40},
                {"line_percent", 25.0},
                {"matched_lines", 2},
                {"reference_lines", nullptr}}}};
  // The third argument is a path; the raw JSON is read from that file.
  upsert_evidence(task, e, env.write_raw("n9", raw));  // read from the file
  auto row = record("网易", "9");
  EXPECT_EQ(row["lyric_status"], "有歌词");
  EXPECT_DOUBLE_EQ(row["lyric_similarity_percent"].get<double>(), 42.5);
  EXPECT_EQ(row["lyric_longest_chars"], 17);
  EXPECT_EQ(row["lyric_reference_chars"], 40);
  EXPECT_DOUBLE_EQ(row["lyric_line_similarity_percent"].get<double>(), 25.0);
  EXPECT_EQ(row["lyric_longest_lines"], 2);
  EXPECT_TRUE(row["lyric_reference_lines"].is_null());

  // A raw file that is gone counts as an empty answer.
  auto gone = make_evidence("网易", "10", "星河回响", "林知夏");
  // A missing raw file gives 未核验 and a null similarity, not the record's own lyric values.
  upsert_evidence(task, gone, (env.data_dir() / "evidence" / "missing.json").string());
  row = record("网易", "10");
  EXPECT_EQ(row["lyric_status"], "未核验");
  EXPECT_TRUE(row["lyric_similarity_percent"].is_null());
}

// A later finding of the same platform and platform_id updates that row in place. It keeps id,
// created_at and the 已确认 or 已忽略 verdicts, and moves source_task_id, the raw path and the album to
// the new finding. An unrecognized review status is reset to 待复核, and the row count stays 3.
TEST_F(StoreEvidence, SecondFindingMovesRecordAndKeepsVerdict) {
  auto first = make_task();
  auto second = make_task();
  for (const char* id : {"1", "2", "3"}) upsert_evidence(first, make_evidence("网易", id, "星河回响", "林知夏"), "a");
  auto before = record("网易", "1");
  ASSERT_TRUE(review_evidence(before["id"], "已确认"));
  ASSERT_TRUE(review_evidence(record("网易", "2")["id"], "已忽略"));
  {
    // The unknown review status and the old timestamp are planted with raw SQL.
    auto conn = connect();
    conn.exec("UPDATE evidence_records SET created_at = '2020-01-01T00:00:00', review_status = '奇怪' "
              "WHERE platform_id = '3'");
  }

  for (const char* id : {"1", "2", "3"}) {
    auto e = make_evidence("网易", id, "星河回响", "林知夏");
    e.album = "新专辑";
    upsert_evidence(second, e, "b");
  }
  auto after = record("网易", "1");
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["source_task_id"], second.task_id);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_EQ(after["raw_payload_path"], "b");
  EXPECT_EQ(after["album"], "新专辑");
  EXPECT_EQ(after["review_status"], "已确认");
  EXPECT_EQ(record("网易", "2")["review_status"], "已忽略");
  EXPECT_EQ(record("网易", "3")["review_status"], "待复核");
  EXPECT_EQ(record("网易", "3")["created_at"], "2020-01-01T00:00:00");
  EXPECT_EQ(count_records(), 3);
}

// A request fails with 400 when its status is not allowed or when no listed id names an existing
// record. Otherwise numeric strings are accepted, junk entries like "x" are skipped, repeated ids
// count once and the status is trimmed, so updated is 2. The single-id form may give the status
// under the evidence key.
TEST_F(StoreEvidence, ReviewRoute) {
  auto task = make_task();
  upsert_evidence(task, make_evidence("网易", "1", "星河回响", "林知夏"), "");
  upsert_evidence(task, make_evidence("网易", "2", "星河回响", "林知夏"), "");
  long long a = record("网易", "1")["id"], b = record("网易", "2")["id"];
  Json invalid = {{"error", "审核状态或证据记录无效"}};

  EXPECT_EQ(review_route({{"ids", {0, -3}}, {"review_status", "已确认"}}).body, invalid);
  EXPECT_EQ(review_route({{"ids", {a}}, {"review_status", "通过"}}).status, 400);
  EXPECT_EQ(review_route({{"ids", {9999}}, {"review_status", "已确认"}}).status, 400);
  EXPECT_EQ(review_route({{"id", 0}, {"review_status", "已确认"}}).status, 400);

  auto both = review_route({{"ids", {a, std::to_string(b), "x", a}}, {"review_status", " 已确认 "}});
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.body, (Json{{"ok", true}, {"updated", 2}}));
  auto one = review_route({{"id", std::to_string(b)}, {"evidence", "已忽略"}});
  EXPECT_EQ(one.body["updated"], 1);
  EXPECT_EQ(record("网易", "1")["review_status"], "已确认");
  EXPECT_EQ(record("网易", "2")["review_status"], "已忽略");
  // The repeated a is counted once and 0 is skipped, so one row changes.
  EXPECT_EQ(review_evidence_many({a, a, 0}, "待复核"), 1);
}

// Evidence lists newest first, so the last-inserted record leads. Stats count 1 qualified (5000 >
// 1000), 1 piracy and 2 pending, since the ignored record is not pending. The video's display
// title and artist come from the task song, its qishui_url is trimmed, and platform_history lists
// six platforms, all unloaded.
TEST_F(StoreEvidence, DashboardForAllAndOneTask) {
  auto a = make_task();
  auto b = make_task();
  auto n = make_evidence("网易", "1", "星河回响", "林知夏");
  n.collects = 5000;
  upsert_evidence(a, n, "");
  auto video = make_evidence("抖音", "7400000000000000001", "用户创作的原声", "某博主");
  video.qishui_url = " https://www.douyin.com/qishui/song/7300000000000000001 ";
  upsert_evidence(b, video, "");
  auto pirate = make_evidence("汽水", "7300000000000000002", "星河回响", "别人");
  pirate.qishui_url = "https://www.douyin.com/qishui/song/7300000000000000002";
  upsert_evidence(b, pirate, "");
  review_evidence(record("汽水", "7300000000000000002")["id"], "已忽略");

  auto all = get_dashboard_route(std::nullopt).body;
  EXPECT_EQ(all["songs"].size(), 5u);
  EXPECT_EQ(all["songs"][0]["id"], 5);
  ASSERT_EQ(all["evidence"].size(), 3u);
  EXPECT_EQ(all["stats"],
            (Json{{"songs", 5}, {"evidence", 3}, {"qualified", 1}, {"piracy", 1}, {"pending", 2}}));
  EXPECT_EQ(all["rules"]["网易"], "收藏量 > 1,000");
  const auto& first = all["evidence"][0];
  EXPECT_EQ(first["platform"], "汽水");
  EXPECT_EQ(first["qishui_url"], "");
  EXPECT_EQ(first["history_status"], "unknown");
  EXPECT_EQ(first["history_label"], "历史库未加载");
  const auto& douyin = all["evidence"][1];
  EXPECT_EQ(douyin["display_title"], "星河回响");
  EXPECT_EQ(douyin["display_artist"], "林知夏");
  EXPECT_EQ(douyin["qishui_url"], "https://www.douyin.com/qishui/song/7300000000000000001");
  EXPECT_EQ(douyin["douyin_history_status"], "unknown");
  EXPECT_EQ(douyin["target_version"], "完整版");
  ASSERT_EQ(all["platform_history"].size(), 6u);
  EXPECT_EQ(all["platform_history"].begin().key(), "网易");
  EXPECT_EQ(all["platform_history"]["抖音"]["loaded"], false);
  EXPECT_EQ(all["platform_history"]["网易"]["new_count"], 0);

  // A numeric task id limits evidence and stats to that task; "0", "abc" and "-" fall back to all
  // tasks.
  auto one = get_dashboard_route(std::to_string(a.task_id)).body;
  ASSERT_EQ(one["evidence"].size(), 1u);
  EXPECT_EQ(one["evidence"][0]["platform"], "网易");
  EXPECT_EQ(one["stats"]["evidence"], 1);
  for (std::string all_tasks : {"0", "abc", "-"}) {
    EXPECT_EQ(get_dashboard_route(all_tasks).body["evidence"].size(), 3u) << all_tasks;
  }
}

// Ignored records are left out of export, even when the filter asks for 已忽略. A completed run with
// no record gets a placeholder row with a null id after the real records.
TEST_F(StoreEvidence, ExportRowsFiltersAndPlaceholders) {
  auto task = make_task({"网易", "汽水"});
  auto q = make_evidence("汽水", "7300000000000000001", "星河回响", "林知夏");
  q.collects = 50;
  upsert_evidence(task, q, "");
  auto ignored = make_evidence("汽水", "7300000000000000002", "星河回响", "林知夏");
  upsert_evidence(task, ignored, "");
  review_evidence(record("汽水", "7300000000000000002")["id"], "已忽略");
  RunUpdate done;
  done.status = "completed";
  update_platform_run(task.task_id, "网易", done);
  update_platform_run(task.task_id, "汽水", done);

  ExportFilter filter;
  filter.review_status = "已忽略";
  EXPECT_TRUE(export_rows(filter).empty());

  auto rows = export_rows({});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_NE(row["platform_id"], "7300000000000000002");
  // The NetEase run found nothing: one placeholder row after the record.
  EXPECT_EQ(rows[0]["platform_id"], "7300000000000000001");
  const auto& ph = rows[1];
  EXPECT_TRUE(ph["id"].is_null());
  EXPECT_EQ(ph["platform"], "网易");
  EXPECT_EQ(ph["rule"], "未发现官方结果");
  EXPECT_EQ(ph["match_basis"], "本轮校验和合格结果均为 0");
  EXPECT_EQ(ph["task_header"], false);
  EXPECT_EQ(ph["platform_status"], "completed");
  EXPECT_EQ(ph["title"], "星河回响");
  EXPECT_EQ(ph["piracy_basis"], "未发现可判定为盗版的官方证据");
  EXPECT_EQ(ph["history_status"], "unknown");
  EXPECT_EQ(ph["display_title"], "星河回响");

  // The only record has collects 50, below the bar, and the placeholder is not qualified, so the
  // qualified-only export is empty.
  filter = {};
  filter.qualified_only = true;
  EXPECT_TRUE(export_rows(filter).empty());

  // Repeated and negative task ids still yield a single task's rows. Headers come one per
  // platform: the platform without records gets a 未发现官方结果 header with no history fields, and the
  // platform with records gets a 任务基准 header followed by its records, 3 rows in all.
  filter = {};
  filter.task_ids = {task.task_id, task.task_id, -1};
  filter.include_task_headers = true;
  rows = export_rows(filter);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["task_header"], true);
  EXPECT_EQ(rows[0]["platform"], "网易");
  EXPECT_EQ(rows[0]["rule"], "未发现官方结果");
  EXPECT_FALSE(rows[0].contains("history_status"));
  EXPECT_EQ(rows[1]["task_header"], true);
  EXPECT_EQ(rows[1]["platform"], "汽水");
  EXPECT_EQ(rows[1]["rule"], "任务基准");
  EXPECT_EQ(rows[1]["match_basis"], "导出任务输入的歌名和歌手");
  EXPECT_EQ(rows[2]["platform_id"], "7300000000000000001");

  // Every row here has unknown history, so only that filter value matches, and any other value,
  // even a bogus one, matches nothing.
  filter = {};
  filter.history_status = "unknown";
  EXPECT_EQ(export_rows(filter).size(), 2u);
  for (const char* none : {"new", "historical", "new_piracy", "bogus"}) {
    filter.history_status = none;
    EXPECT_TRUE(export_rows(filter).empty()) << none;
  }
  filter = {};
  filter.platform = "汽水";
  EXPECT_EQ(export_rows(filter).size(), 1u);
}

// Placeholders come from run state. The newer task's queued run comes first, with its status in
// the basis. A failed run shows error_message rather than message, a failed run without one gets a
// generic basis, and a completed run that verified 2 items gets no placeholder, leaving 3 rows.
TEST_F(StoreEvidence, PlaceholderRulesFollowRunState) {
  auto older = make_task({"网易", "酷狗", "酷我"});
  auto newer = make_task({"QQ音乐"});
  RunUpdate failed;
  failed.status = "failed";
  failed.message = "采集器异常结束";
  failed.error_message = "timeout";
  update_platform_run(older.task_id, "网易", failed);
  RunUpdate failed_quiet;
  failed_quiet.status = "failed";
  update_platform_run(older.task_id, "酷狗", failed_quiet);
  RunUpdate verified;
  verified.status = "completed";
  verified.verified_count = 2;
  update_platform_run(older.task_id, "酷我", verified);

  auto rows = export_rows({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["source_task_id"], newer.task_id);
  EXPECT_EQ(rows[0]["rule"], "平台任务未完成");
  EXPECT_EQ(rows[0]["match_basis"], "平台任务状态：queued");
  EXPECT_EQ(rows[1]["rule"], "平台请求失败");
  EXPECT_EQ(rows[1]["match_basis"], "timeout");
  EXPECT_EQ(rows[2]["match_basis"], "平台请求失败");
}

// Eight writers each upsert 60 items, each starting 30 after the previous one, so neighbours
// overlap by 30.
TEST_F(StoreEvidence, ConcurrentWritersEndWithOneRecordPerItem) {
  auto task = make_task();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<int> failures{0};
  std::mutex error_mutex;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(core::start_named_thread("store-writer-" + std::to_string(t), [&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Neighbouring threads share half of their items.
        int item = t * (kPerThread / 2) + i;
        auto e = make_evidence("网易", std::to_string(item), "星河回响", "林知夏");
        e.collects = t * 1000 + i;
        // Failures are counted rather than thrown so every thread finishes. The mutex guards
        // keeping only the first message, which is shown if the count is not zero.
        try {
          upsert_evidence(task, e, "");
        } catch (const std::exception& error) {
          ++failures;
          std::lock_guard<std::mutex> lock(error_mutex);
          if (first_error.empty()) first_error = error.what();
        }
      }
    }));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  // Thread t covers items t*30 to t*30+59, so the union is 0 to 269: 7*30+60 = 270 distinct
  // records.
  int distinct = (kThreads - 1) * (kPerThread / 2) + kPerThread;
  EXPECT_EQ(count_records(), distinct);
  auto conn = connect();
  // Groups rows by platform and platform_id and counts groups with more than one row; any such
  // group would be a duplicate left by racing upserts.
  auto dup = conn.prepare(
      "SELECT COUNT(*) FROM (SELECT platform, platform_id FROM evidence_records GROUP BY 1, 2 HAVING COUNT(*) > 1)");
  dup.step();
  EXPECT_EQ(dup.int64(0), 0);
}

// The video carries an anchor title and artist, so both its own status and anchor_piracy_status
// are reclassified. With the artist missing from the new catalog, both records flip to 是 and the
// call returns 2.
TEST_F(StoreEvidence, ReclassifyAllEvidenceAfterCatalogChange) {
  auto task = make_task();
  auto video = make_evidence("抖音", "7400000000000000001", "视频", "林知夏");
  video.evidence_level = "强证据";
  video.qishui_url = "https://www.douyin.com/qishui/song/7300000000000000001";
  video.anchor_title = "星河回响";
  video.anchor_artist = "林知夏";
  upsert_evidence(task, video, "");
  upsert_evidence(task, make_evidence("网易", "1", "星河回响", "林知夏"), "");
  EXPECT_EQ(record("网易", "1")["piracy_status"], "否");

  // The new catalog no longer lists the song's artist.
  quorvane::testing::write_table_xlsx(env.data_dir() / "authorized_catalog.xlsx", "歌单",
                                      {{"歌曲名", "艺人", "专辑", "版本"}, {"星河回响", "别人", "星河回响", "完整版"}});
  matching::drop_authorized_catalog_cache();
  EXPECT_EQ(reclassify_all_evidence(), 2);
  EXPECT_EQ(record("网易", "1")["piracy_status"], "是");
  auto row = record("抖音", "7400000000000000001");
  EXPECT_EQ(row["anchor_piracy_status"], "是");
  EXPECT_EQ(row["piracy_status"], "是");
}

}  // namespace
