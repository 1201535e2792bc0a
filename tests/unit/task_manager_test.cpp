/*
 * Drives TaskManager end to end against a fake HTTP server. SetUp points the NETEASE_WEB and
 * NETEASE_MOBILE hosts at that server, so the 网易 collector reads the fixture catalogue. Tests
 * start, pause, resume and stop tasks, and call the creation, control and clearing routes. Runs
 * finish on worker threads, so every check of a final state first polls the store through
 * eventually until the task settles.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.hpp"
#include "execution/task_manager.hpp"
#include "store/songs_tasks.hpp"
#include "store/task_creation.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_netease.hpp"
#include "support/store_env.hpp"

using namespace quorvane;
namespace qt = quorvane::testing;
using execution::TaskManager;
using qt::FakeHttpServer;
using qt::FakeNetease;

namespace {

class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = config();
    c.hosts["NETEASE_WEB"] = server.base_url();
    c.hosts["NETEASE_MOBILE"] = server.base_url();
    set_config(c);
  }

  // A missing task reads as an empty object, so the helpers below return empty values instead of
  // throwing.
  Json payload(long long id) { return store::task_payload(id).value_or(Json::object()); }
  std::string task_status(long long id) { return payload(id)["task"].value("status", ""); }
  Json run_of(long long id, const std::string& platform) {
    const Json p = payload(id);
    for (const auto& r : p["runs"])
      if (r.value("platform", "") == platform) return r;
    return Json::object();
  }
  // Polls until `pred` holds; gives up after a generous minute so that a
  // hang fails the test instead of blocking it.
  template <class Pred>
  bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Any non-empty status other than the four in-progress ones counts as settled. An empty status
  // means the task is missing.
  bool finished(long long id) {
    std::string s = task_status(id);
    return s != "running" && s != "queued" && s != "cancelling" && s != "paused" && !s.empty();
  }

  qt::StoreEnv env;
  FakeHttpServer server;
  // Declared after server, which it takes by reference. C++ constructs members in declaration
  // order, so server already exists here.
  FakeNetease fake{server, FakeNetease::load_catalogue(FakeNetease::fixtures_dir() / "catalogue.json")};
};

TEST_F(TaskManagerTest, RunStoresEvidenceAndMissingCollectorFailsCleanly) {
  std::atomic<int> finished_calls{0};
  // The callback runs once each time a run ends. With two runs it must fire at least twice.
  TaskManager manager([&](long long) { ++finished_calls; });
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易", "汽水"});
  manager.start(task, {"网易", "汽水"});
  ASSERT_TRUE(eventually([&] { return finished(task.task_id); })) << payload(task.task_id).dump();
  Json netease = run_of(task.task_id, "网易");
  EXPECT_EQ(netease["status"], "completed");
  EXPECT_EQ(netease["stage"], "完成");
  EXPECT_EQ(netease["verified_count"], 4);
  EXPECT_EQ(netease["qualified_count"], 2);
  Json qishui = run_of(task.task_id, "汽水");
  // No collector is available for 汽水, so its run fails with collector_exception while the 网易 run
  // still completes.
  EXPECT_EQ(qishui["status"], "failed");
  EXPECT_EQ(qishui["error_code"], "collector_exception");
  EXPECT_EQ(qishui["message"], "采集器异常结束");
  EXPECT_NE(qishui.value("error_message", "").find("采集器暂不可用"), std::string::npos);
  Json evidence = payload(task.task_id)["evidence"];
  ASSERT_EQ(evidence.size(), 4u);
  for (const auto& e : evidence) {
    std::filesystem::path raw = e.value("raw_payload_path", "");
    EXPECT_TRUE(std::filesystem::exists(raw)) << raw;
    EXPECT_EQ(raw.parent_path().filename(), "netease");
    // Raw files are stored under <run_id>/netease.
    EXPECT_EQ(raw.parent_path().parent_path().filename(), task.run_id);
  }
  EXPECT_GE(finished_calls.load(), 2);  // after every run
  EXPECT_FALSE(manager.complete_manual_discovery(999));
}

TEST_F(TaskManagerTest, PauseHoldsTheRunAndResumeFinishesIt) {
  // Each detail request is slowed by 150 ms so that the run is still checking details when the
  // pause arrives.
  fake.set_detail_delay(std::chrono::milliseconds(150));
  TaskManager manager;
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易"});
  manager.start(task, {"网易"});
  ASSERT_TRUE(eventually([&] { return run_of(task.task_id, "网易").value("stage", "") == "校验官方详情"; }));
  ASSERT_TRUE(manager.pause(task.task_id));
  EXPECT_EQ(task_status(task.task_id), "paused");
  // The first wait lets an in-flight request finish. During the second wait the request count must
  // not grow, while the paused work stays alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto before = server.request_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(server.request_count(), before);  // nothing new while paused
  EXPECT_EQ(manager.alive_work(task.task_id), 1);
  ASSERT_TRUE(manager.resume(task.task_id));
  ASSERT_TRUE(eventually([&] { return finished(task.task_id); }));
  EXPECT_EQ(run_of(task.task_id, "网易")["status"], "completed");
  EXPECT_FALSE(manager.resume(task.task_id));
}

TEST_F(TaskManagerTest, StopCancelsTheRunningRun) {
  fake.set_detail_delay(std::chrono::milliseconds(150));
  TaskManager manager;
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易"});
  manager.start(task, {"网易"});
  ASSERT_TRUE(eventually([&] { return run_of(task.task_id, "网易").value("stage", "") == "校验官方详情"; }));
  ASSERT_TRUE(manager.stop(task.task_id));
  ASSERT_TRUE(eventually([&] { return finished(task.task_id); }));
  EXPECT_EQ(task_status(task.task_id), "cancelled");
  Json run = run_of(task.task_id, "网易");
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["error_code"], "cancelled_by_user");
  EXPECT_EQ(run["message"], "用户停止当前歌曲");
  EXPECT_FALSE(manager.stop(task.task_id));
  EXPECT_FALSE(manager.pause(task.task_id));
}

TEST_F(TaskManagerTest, ResumeInAFreshManagerSubmitsThePausedRuns) {
  // The task is paused only in the store, so the new manager has no work for it in memory and must
  // submit the paused run itself.
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易"});
  long long id = task.task_id;
  // A paused task with nothing in memory, as after a restart.
  ASSERT_TRUE(store::request_task_pause(id));
  EXPECT_EQ(task_status(id), "paused");
  TaskManager second;
  ASSERT_TRUE(second.resume(id));
  ASSERT_TRUE(eventually([&] { return finished(id); })) << payload(id).dump();
  EXPECT_EQ(run_of(id, "网易")["status"], "completed");
}

TEST_F(TaskManagerTest, ShutdownRefusesNewStarts) {
  TaskManager manager;
  manager.shutdown(false);
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易"});
  // Once the manager is shut down, start leaves the task queued and submits no work.
  manager.start(task, {"网易"});
  EXPECT_EQ(task_status(task.task_id), "queued");
  EXPECT_EQ(manager.alive_work(task.task_id), 0);
}

TEST_F(TaskManagerTest, CreationRouteDropsDuplicatesAndUsesAllPlatformsInOrder) {
  TaskManager manager;
  Json song{{"song", " 远方的灯塔 "}, {"artist", "林小雨"}};
  // The same song is sent twice and no platforms are given. Only one task is expected, with runs
  // on every platform in PLATFORMS order.
  auto answer = store::create_tasks_route(Json{{"songs", Json::array({song, song})}}, manager);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["ok"], true);
  EXPECT_EQ(answer.body["count"], 1);
  ASSERT_EQ(answer.body["task_ids"].size(), 1u);
  EXPECT_TRUE(answer.body["qq_lyrics"].is_object());
  long long id = answer.body["task_id"].get<long long>();
  EXPECT_EQ(answer.body["run_id"].get<std::string>().size(), 12u);
  ASSERT_TRUE(eventually([&] { return finished(id); })) << payload(id).dump();
  const Json p = payload(id);
  std::vector<std::string> platforms;
  for (const auto& r : p["runs"]) platforms.push_back(r.value("platform", ""));
  EXPECT_EQ(platforms, PLATFORMS);
  EXPECT_EQ(p["task"]["song"], "远方的灯塔");
  EXPECT_EQ(run_of(id, "网易")["status"], "completed");
  EXPECT_EQ(run_of(id, "抖音")["status"], "failed");  // no collector in this build yet

  // Control routes on a finished task are refused with their own messages.
  struct Case {
    const char* action;
    const char* error;
  } cases[] = {{"stop", "任务不存在或已经结束"},
               {"pause", "任务不存在或当前状态无法暂停"},
               {"resume", "任务不存在、未暂停或已经结束"},
               {"manual-discovery-complete", "任务不存在或当前不在手动采集阶段"}};
  for (const auto& c : cases) {
    // ID 99999 does not exist, so each action answers 409 with its own message.
    auto r = store::task_control_route(c.action, "99999", manager);
    EXPECT_EQ(r.status, 409) << c.action;
    EXPECT_EQ(r.body["error"], c.error) << c.action;
  }
  auto cleared = store::clear_history_route();
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_EQ(cleared.body["cleared"]["tasks"], 1);
  // The four records come from the completed 网易 run.
  EXPECT_EQ(cleared.body["cleared"]["evidence"], 4);
  EXPECT_FALSE(store::task_payload(id).has_value());
}

TEST_F(TaskManagerTest, PausedQueuedTaskStopsAtOnce) {
  TaskManager manager;
  auto task = store::create_task("远方的灯塔", "林小雨", "", {"网易"});
  // Pausing a task that is still queued succeeds. Stopping it then settles it at once: the route
  // answers cancelling, but the store already holds cancelled.
  ASSERT_TRUE(manager.pause(task.task_id));
  auto r = store::task_control_route("stop", std::to_string(task.task_id), manager);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "cancelling");
  EXPECT_EQ(task_status(task.task_id), "cancelled");
  EXPECT_EQ(run_of(task.task_id, "网易")["status"], "cancelled");
}

}  // namespace
