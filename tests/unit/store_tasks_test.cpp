/*
 * Exercises the task store: creating tasks with validation and normalization, deriving a task's
 * status from its runs, partial updates, pause, stop and resume requests, deletion, clearing
 * history, the route wrappers and the evidence shown in a task payload. The fixture creates tasks
 * through create_tasks and reads them back through task_payload, so each check sees what a store
 * caller would see. derive_task_status is tested on its own as a pure function through a table of
 * cases.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "store/db.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"
#include "store/task_routes.hpp"
#include "support/store_env.hpp"

using namespace quorvane;
using namespace quorvane::store;
namespace fs = std::filesystem;

namespace {

class StoreTasks : public ::testing::Test {
 protected:
  quorvane::testing::StoreEnv env;

  // Creates a single 完整版 task for one song on the given platforms and returns its MonitorInput.
  MonitorInput make_task(const std::vector<std::string>& platforms, const std::string& song = "星河回响",
                         const std::string& artist = "林知夏") {
    return create_tasks({{song, artist, "完整版"}}, platforms).front();
  }
  // Sets only the status. UpdatesWriteOnlyGivenValues shows that fields left unset in a RunUpdate
  // are not written.
  void set_run(long long task_id, const std::string& platform, const std::string& status) {
    RunUpdate u;
    u.status = status;
    update_platform_run(task_id, platform, u);
  }
  std::string status_of(long long task_id) { return task_payload(task_id).value()["task"]["status"]; }
  // Returns null when the task has no run for that platform.
  Json run_of(long long task_id, const std::string& platform) {
    Json doc = task_payload(task_id).value();
    for (const auto& run : doc["runs"])
      if (run["platform"] == platform) return run;
    return nullptr;
  }
};

// Each case gives a current task status, the run statuses, and the expected status and progress.
// Progress counts settled runs: one settled run out of three gives 33, and one out of two gives
// 50. The current status matters. A paused task stays paused, a running task with a paused run
// stays running, and a queued task with a running run becomes running. An empty run list gives
// completed with progress 0.
TEST(TaskStatus, DerivedFromRunStatuses) {
  struct Case {
    std::string current;
    std::vector<std::string> runs;
    std::string status;
    int progress;
  } cases[] = {
      {"running", {"completed", "empty", "filtered"}, "completed", 100},
      {"running", {"completed", "partial"}, "completed_with_issues", 100},
      {"running", {"needs_login", "needs_login"}, "needs_login", 100},
      {"running", {"cancelled", "failed"}, "cancelled", 100},
      {"running", {"needs_login", "completed"}, "completed_with_issues", 100},
      {"running", {"needs_verification"}, "completed_with_issues", 100},
      {"running", {"completed", "queued", "queued"}, "queued", 33},
      {"queued", {"completed", "running", "queued"}, "running", 33},
      {"cancelling", {"cancelled", "running"}, "cancelling", 50},
      {"paused", {"paused", "completed"}, "paused", 50},
      {"running", {"paused", "completed"}, "running", 50},
      {"running", {}, "completed", 0},
  };
  for (const auto& c : cases) {
    auto derived = derive_task_status(c.current, c.runs);
    EXPECT_EQ(derived.status, c.status) << ::testing::PrintToString(c.runs);
    EXPECT_EQ(derived.progress, c.progress) << ::testing::PrintToString(c.runs);
  }
}

// Each case must throw a StoreError with exactly its message, and none may leave a task behind.
TEST_F(StoreTasks, CreateTasksValidatesInput) {
  struct Case {
    std::vector<SongTuple> songs;
    std::vector<std::string> platforms;
    TaskOptions options;
    std::string message;
  };
  TaskOptions bad_count;
  bad_count.douyin_target_count = 49;
  TaskOptions bad_mode;
  bad_mode.douyin_search_mode = "fast";
  TaskOptions bad_source;
  bad_source.douyin_discovery_source = "phone";
  TaskOptions mismatch;
  mismatch.qishui_import_track_ids = {"7300000000000000001", "7300000000000000002"};
  mismatch.qishui_import_urls = {"https://qishui.douyin.com/s/abc/"};
  TaskOptions doubao;
  doubao.douyin_discovery_source = "mobile_doubao";
  // Unknown platforms are dropped, leaving none. A song missing its title or artist counts as
  // absent. 49 falls below the 50 to 500 range. Two track IDs against one share URL is a mismatch.
  // The mobile_doubao source needs at least one video link.
  std::vector<Case> cases = {
      {{{"歌", "人"}}, {"Spotify", "bilibili"}, {}, "至少选择一个平台"},
      {{{"歌"}, {" ", "人"}, {"歌", "  "}}, {"网易"}, {}, "至少填写一首歌曲"},
      {{{"歌", "人"}}, {"抖音"}, bad_count, "抖音目标发现数需在 50-500 之间"},
      {{{"歌", "人"}}, {"抖音"}, bad_mode, "抖音搜索方式无效"},
      {{{"歌", "人"}}, {"抖音"}, bad_source, "抖音发现来源无效"},
      {{{"歌", "人"}}, {"汽水"}, mismatch, "汽水曲目 ID 与原始分享链接数量不一致"},
      {{{"歌", "人"}}, {"抖音"}, doubao, "请粘贴至少一条抖音视频链接"},
  };
  for (const auto& c : cases) {
    try {
      create_tasks(c.songs, c.platforms, c.options);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(list_tasks().size(), 0u);
}

// Checks normalization. Song names are trimmed. Track IDs are trimmed, deduplicated and stripped
// of blanks, and each gets a URL built from it. Comment sources are deduplicated and 微博 is
// dropped. Duplicate and unknown platforms are removed while the first-seen order is kept. All
// tasks in one batch share a created_at.
TEST_F(StoreTasks, CreateTasksStoresBatchWithOneTimestamp) {
  TaskOptions options;
  options.qishui_import_track_ids = {" 7300000000000000001 ", "7300000000000000001", ""};
  options.comment_sources = {"抖音", "微博", "抖音", "汽水"};
  auto created =
      create_tasks({{" 夜航船 ", "周予安", "完整版"}, {"新歌", "新人", "", "一句歌词", "参考全文"}}, {"抖音", "网易", "抖音", "X"},
                   options);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0].run_id, created[1].run_id);
  EXPECT_EQ(created[0].run_id.size(), 12u);
  EXPECT_EQ(created[0].song, "夜航船");
  EXPECT_EQ(created[1].lyric_query, "一句歌词");
  EXPECT_EQ(created[1].reference_lyrics, "参考全文");
  ASSERT_EQ(created[0].qishui_import_track_ids, std::vector<std::string>{"7300000000000000001"});
  EXPECT_EQ(created[0].qishui_import_urls,
            std::vector<std::string>{"https://www.douyin.com/qishui/song/7300000000000000001"});

  auto first = task_payload(created[0].task_id).value();
  auto second = task_payload(created[1].task_id).value();
  EXPECT_EQ(first["task"]["created_at"], second["task"]["created_at"]);
  EXPECT_EQ(first["task"]["status"], "queued");
  EXPECT_EQ(first["task"]["comment_sources"], R"(["抖音","汽水"])");
  ASSERT_EQ(first["runs"].size(), 2u);
  EXPECT_EQ(first["runs"][0]["platform"], "抖音");
  EXPECT_EQ(first["runs"][1]["platform"], "网易");
  EXPECT_EQ(first["runs"][0]["stage"], "等待执行");
  // The seed song row is reused, a new song gets its own row.
  EXPECT_EQ(ensure_song("夜航船", "周予安", "完整版").id, created[0].song_id);
  EXPECT_EQ(ensure_song("新歌", "新人", "").id, created[1].song_id);
}

TEST_F(StoreTasks, FinalizeWritesStatusProgressAndFinishedAt) {
  // With one of three runs completed, the task stays queued at 33 with no finished_at. Once all
  // three settle, partial makes it completed_with_issues and finished_at is set.
  auto task = make_task({"网易", "汽水", "酷狗"});
  set_run(task.task_id, "网易", "completed");
  finalize_task(task.task_id);
  auto doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["status"], "queued");
  EXPECT_EQ(doc["task"]["progress"], 33);
  EXPECT_EQ(doc["task"]["finished_at"], "");

  set_run(task.task_id, "汽水", "partial");
  set_run(task.task_id, "酷狗", "empty");
  finalize_task(task.task_id);
  doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["status"], "completed_with_issues");
  EXPECT_EQ(doc["task"]["progress"], 100);
  EXPECT_NE(doc["task"]["finished_at"], "");
}

// Only the fields set in the update are written. status was left unset, so it stays queued.
// started stamps started_at and leaves finished_at empty.
TEST_F(StoreTasks, UpdatesWriteOnlyGivenValues) {
  auto task = make_task({"网易"});
  RunUpdate u;
  u.stage = "搜索中";
  u.message = "";
  u.verified_count = 4;
  u.started = true;
  update_platform_run(task.task_id, "网易", u);
  auto run = run_of(task.task_id, "网易");
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["stage"], "搜索中");
  EXPECT_EQ(run["verified_count"], 4);
  EXPECT_NE(run["started_at"], "");
  EXPECT_EQ(run["finished_at"], "");
  auto counts = platform_run_counts(task.task_id, "网易");
  EXPECT_EQ(counts.verified, 4);
  // A platform the task has no run for reads as zero counts rather than failing.
  EXPECT_EQ(platform_run_counts(task.task_id, "抖音").verified, 0);
  EXPECT_TRUE(task_has_platform(task.task_id, "网易"));
  EXPECT_FALSE(task_has_platform(task.task_id, "抖音"));

  TaskUpdate t;
  t.status = "running";
  t.started = true;
  update_task(task.task_id, t);
  auto doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["status"], "running");
  EXPECT_EQ(doc["task"]["progress"], 0);
  EXPECT_NE(doc["task"]["started_at"], "");
}

// Pausing a queued task pauses every run, and a second pause returns false. Stopping a paused task
// cancels its runs at once, but the task stays cancelling until finalize_task marks it cancelled.
// Stop on a finished task or an unknown ID returns false.
TEST_F(StoreTasks, StopOnPausedRunsCancelsThemAndFinalizeCancelsTask) {
  auto task = make_task({"网易", "抖音"});
  ASSERT_TRUE(request_task_pause(task.task_id));
  EXPECT_EQ(status_of(task.task_id), "paused");
  EXPECT_EQ(run_of(task.task_id, "抖音")["stage"], "已暂停");
  EXPECT_FALSE(request_task_pause(task.task_id));

  ASSERT_TRUE(request_task_stop(task.task_id));
  EXPECT_EQ(status_of(task.task_id), "cancelling");
  auto run = run_of(task.task_id, "网易");
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["stage"], "已停止");
  EXPECT_EQ(run["message"], "用户停止当前歌曲");
  EXPECT_EQ(run["error_code"], "cancelled_by_user");
  EXPECT_NE(run["finished_at"], "");
  finalize_task(task.task_id);
  EXPECT_EQ(status_of(task.task_id), "cancelled");
  EXPECT_FALSE(request_task_stop(task.task_id));
  EXPECT_FALSE(request_task_stop(9999));
}

// A running run is not cancelled by the store. Its collector must end it, so finalize keeps the
// task cancelling.
TEST_F(StoreTasks, StopLeavesRunningRunsToTheirCollectors) {
  auto task = make_task({"网易", "抖音"});
  set_run(task.task_id, "网易", "running");
  ASSERT_TRUE(request_task_stop(task.task_id));
  EXPECT_EQ(run_of(task.task_id, "网易")["status"], "running");
  EXPECT_EQ(run_of(task.task_id, "抖音")["status"], "cancelled");
  finalize_task(task.task_id);
  EXPECT_EQ(status_of(task.task_id), "cancelling");
}

// Resume returns the paused platforms in creation order and skips 汽水, which was completed. It also
// returns the task with its default search mode. A second resume finds nothing paused and returns
// false.
TEST_F(StoreTasks, ResumeRequeuesPausedRuns) {
  auto task = make_task({"网易", "汽水", "抖音"});
  set_run(task.task_id, "汽水", "completed");
  ASSERT_TRUE(request_task_pause(task.task_id));
  auto resumed = request_task_resume(task.task_id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->paused_platforms, (std::vector<std::string>{"网易", "抖音"}));
  EXPECT_EQ(resumed->task.task_id, task.task_id);
  EXPECT_EQ(resumed->task.douyin_search_mode, "auto");
  EXPECT_EQ(status_of(task.task_id), "running");
  auto run = run_of(task.task_id, "网易");
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["stage"], "等待继续");
  EXPECT_EQ(run["message"], "正在恢复采集");
  EXPECT_EQ(run_of(task.task_id, "汽水")["status"], "completed");
  EXPECT_FALSE(request_task_resume(task.task_id));
}

// A task marked paused with no paused run cannot resume, and its status is left as it was.
TEST_F(StoreTasks, ResumeOfPausedTaskWithoutPausedRunFails) {
  auto task = make_task({"网易"});
  TaskUpdate t;
  t.status = "paused";
  update_task(task.task_id, t);
  set_run(task.task_id, "网易", "completed");
  EXPECT_FALSE(request_task_resume(task.task_id));
  EXPECT_EQ(status_of(task.task_id), "paused");
}

// A paused task counts as active, so deletion is refused and the route answers 409.
TEST_F(StoreTasks, DeletePausedTaskFailsButClearingRemovesItAndRestartsIds) {
  auto task = make_task({"网易"});
  ASSERT_TRUE(request_task_pause(task.task_id));
  EXPECT_FALSE(delete_task(task.task_id));
  auto answer = delete_task_route(std::to_string(task.task_id));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body["error"], "任务不存在或仍在运行，无法删除");

  // Evidence files: two loose files and a folder holding three at two depths.
  auto evidence = env.data_dir() / "evidence";
  core::atomic_write_file(evidence / "a.json", "{}");
  core::atomic_write_file(evidence / "b.txt", "x");
  core::atomic_write_file(evidence / "run1" / "netease" / "1.json", "{}");
  core::atomic_write_file(evidence / "run1" / "netease" / "2.json", "{}");
  core::atomic_write_file(evidence / "run1" / "top.json", "{}");
  upsert_evidence(task, quorvane::testing::make_evidence("网易", "1", "星河回响", "林知夏"), "");

  // Clearing removes tasks and evidence and empties the evidence folder but keeps it. IDs then
  // restart at 1.
  auto cleared = clear_history_and_cache();
  EXPECT_EQ(cleared.tasks, 1);
  EXPECT_EQ(cleared.evidence, 1);
  EXPECT_EQ(cleared.legacy_candidates, 0);
  EXPECT_EQ(cleared.cached_files, 5);
  EXPECT_TRUE(fs::exists(evidence));
  EXPECT_TRUE(fs::is_empty(evidence));
  EXPECT_EQ(list_tasks().size(), 0u);

  auto next = make_task({"网易"});
  EXPECT_EQ(next.task_id, 1);
}

// A task that is only queued is enough to block clearing, and the task must survive the refused
// attempt.
TEST_F(StoreTasks, ClearingRefusesWhileATaskRuns) {
  auto task = make_task({"网易"});
  try {
    clear_history_and_cache();
    ADD_FAILURE() << "cleared with a queued task";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "存在执行中任务，不能清除历史");
  }
  EXPECT_TRUE(task_payload(task.task_id));
}

// Deleting a finished task keeps its evidence, setting source_task_id to NULL, and removes all of
// its platform_runs rows.
TEST_F(StoreTasks, DeleteKeepsEvidenceWithoutTask) {
  auto task = make_task({"网易"});
  upsert_evidence(task, quorvane::testing::make_evidence("网易", "77", "星河回响", "林知夏"), "");
  set_run(task.task_id, "网易", "completed");
  finalize_task(task.task_id);
  auto answer = delete_task_route(std::to_string(task.task_id));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["status"], "deleted");
  EXPECT_FALSE(task_payload(task.task_id));
  auto conn = connect();
  auto stmt = conn.prepare("SELECT source_task_id FROM evidence_records WHERE platform_id = '77'");
  ASSERT_TRUE(stmt.step());
  EXPECT_TRUE(stmt.is_null(0));
  auto runs = conn.prepare("SELECT COUNT(*) FROM platform_runs");
  runs.step();
  EXPECT_EQ(runs.int64(0), 0);
}

// The list comes newest first, so task b leads.
TEST_F(StoreTasks, TaskRoutes) {
  auto a = make_task({"网易"});
  auto b = make_task({"抖音", "汽水"}, "夜航船", "周予安");
  auto list = get_tasks_route();
  EXPECT_EQ(list.status, 200);
  ASSERT_EQ(list.body["tasks"].size(), 2u);
  EXPECT_EQ(list.body["tasks"][0]["id"], b.task_id);
  EXPECT_EQ(list.body["tasks"][0]["runs"].size(), 2u);
  EXPECT_EQ(list.body["tasks"][1]["runs"][0]["platform"], "网易");

  // Non-numeric input, an empty string, zero, an unknown ID and trailing characters all give the
  // same 404 body.
  for (std::string bad : {"abc", "", "0", "999", "1x"}) {
    auto answer = get_task_route(bad);
    EXPECT_EQ(answer.status, 404) << bad;
    EXPECT_EQ(answer.body, (Json{{"error", "任务不存在"}})) << bad;
  }
  auto found = get_task_route(std::to_string(a.task_id));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body["task"]["douyin_import_urls"], "[]");
  EXPECT_TRUE(found.body["evidence"].is_array());
}

// Two display rules are checked. The 网易 record has an empty title and artist, so it shows the
// song's title and artist. hot_comments appears only where the raw payload holds them. The 汽水
// record's qishui_url is expected to read empty in the payload.
TEST_F(StoreTasks, TaskPayloadEvidenceCarriesDisplayFieldsAndHotComments) {
  auto task = make_task({"网易", "汽水"});
  auto netease = quorvane::testing::make_evidence("网易", "11", "", "");
  netease.raw_payload = {{"hot_comments", Json::array({Json{{"content", "好听"}}})}};
  upsert_evidence(task, netease, env.write_raw("n11", netease.raw_payload));
  auto qishui = quorvane::testing::make_evidence("汽水", "7300000000000000001", "星河回响", "林知夏");
  qishui.qishui_url = "https://www.douyin.com/qishui/song/7300000000000000001";
  upsert_evidence(task, qishui, "");
  auto doc = task_payload(task.task_id).value();
  ASSERT_EQ(doc["evidence"].size(), 2u);
  const auto& q = doc["evidence"][0];
  EXPECT_EQ(q["platform"], "汽水");
  EXPECT_EQ(q["qishui_url"], "");
  EXPECT_FALSE(q.contains("hot_comments"));
  const auto& n = doc["evidence"][1];
  EXPECT_EQ(n["song_title"], "星河回响");
  EXPECT_EQ(n["display_title"], "星河回响");
  EXPECT_EQ(n["display_artist"], "林知夏");
  EXPECT_EQ(n["hot_comments"][0]["content"], "好听");
  EXPECT_EQ(known_qishui_track_ids(task.song_id), std::vector<std::string>{"7300000000000000001"});
}

// Track IDs are read from both the song-path form and the track_id query form. A link on a host
// outside douyin.com is ignored. The ID shared by the anchor and the 汽水 record is listed once.
TEST_F(StoreTasks, KnownQishuiTrackIdsReadDouyinAnchors) {
  auto task = make_task({"抖音", "汽水"});
  auto video = quorvane::testing::make_evidence("抖音", "7400000000000000001", "原声", "某人");
  video.qishui_url = "https://music.douyin.com/qishui/share/track?track_id=7300000000000000009&x=1";
  upsert_evidence(task, video, "");
  auto other = quorvane::testing::make_evidence("抖音", "7400000000000000002", "原声", "某人");
  other.qishui_url = "https://evil.example/qishui/song/7300000000000000008";
  upsert_evidence(task, other, "");
  upsert_evidence(task, quorvane::testing::make_evidence("汽水", "7300000000000000009", "星河回响", "林知夏"), "");
  EXPECT_EQ(known_qishui_track_ids(task.song_id), std::vector<std::string>{"7300000000000000009"});
}

TEST_F(StoreTasks, SetCommentSources) {
  auto task = make_task({"网易"});
  // Names are trimmed and deduplicated, and the unknown X is dropped. An unknown task returns
  // false.
  EXPECT_TRUE(set_comment_sources(task.task_id, {"网易云", "X", "网易云", " 汽水 "}));
  EXPECT_EQ(task_payload(task.task_id).value()["task"]["comment_sources"], R"(["网易云","汽水"])");
  EXPECT_FALSE(set_comment_sources(4242, {"抖音"}));
}

}  // namespace
