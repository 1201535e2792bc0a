// NetEase runs through the real service against the fake NetEase server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_netease.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
namespace qt = quorvane::testing;

namespace {

// Fixture for the NetEase runs: each test gets a fresh temp dir and a fake HTTP server loaded with
// the fixture catalogue, and starts its own service with env() so that every NetEase request
// reaches that fake.
class NeteaseE2E : public ::testing::Test {
 protected:
  // The web and mobile host overrides both point at the same fake server, so neither NetEase host
  // is reached for real.
  std::map<std::string, std::string> env() {
    return {{"QUORVANE_HOST_NETEASE_WEB", server.base_url()}, {"QUORVANE_HOST_NETEASE_MOBILE", server.base_url()}};
  }
  // Parses with exceptions off, so a body that is not JSON yields a discarded value instead of
  // throwing, and callers read fields through value() defaults.
  Json get(int port, const std::string& target) {
    auto r = qt::http_get(port, target);
    return Json::parse(r.body, nullptr, false);
  }
  // The body is serialised here and sent with an explicit JSON content type.
  qt::HttpResult post(int port, const std::string& target, const Json& body) {
    return qt::http_post(port, target, body.dump(), {{"Content-Type", "application/json"}});
  }
  // A non-200 reply records a non-fatal failure, and a reply without task_id returns 0, which the
  // callers stop on through ASSERT_GT(id, 0).
  long long create(int port, const Json& body) {
    auto r = post(port, "/api/tasks", body);
    EXPECT_EQ(r.status, 200) << r.body;
    Json answer = Json::parse(r.body, nullptr, false);
    return answer.value("task_id", 0LL);
  }
  Json task(int port, long long id) { return get(port, "/api/tasks/" + std::to_string(id)); }
  // Returns an empty string when the task or its status is absent, which final_status treats as
  // not finished.
  std::string status(int port, long long id) { return task(port, id)["task"].value("status", ""); }
  // Reads only the first platform run, and returns an empty string before any run exists.
  std::string stage(int port, long long id) {
    Json t = task(port, id);
    return t["runs"].empty() ? "" : t["runs"][0].value("stage", "");
  }
  template <class Pred>
  bool eventually(Pred pred) {
    // Polls pred every 50 ms for up to 90 seconds, returning true at the first success and false
    // on timeout.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool final_status(const std::string& s) {
    // A status is final when it is non-empty and none of the four in-progress states, so
    // completed, failed, cancelled or any other value ends a wait. Paused is not final, so a wait
    // on a paused task lasts until the timeout.
    return !s.empty() && s != "running" && s != "queued" && s != "cancelling" && s != "paused";
  }

  qt::TempDir dir{"quorvane-netease-e2e"};
  qt::FakeHttpServer server;
  // Declared after server because it takes server by reference, and members are built in
  // declaration order.
  qt::FakeNetease fake{server, qt::FakeNetease::load_catalogue(qt::FakeNetease::fixtures_dir() / "catalogue.json")};
  // Default song and artist; the tests that expect four evidence rows rely on this pair matching
  // the fixture catalogue.
  Json song{{"song", "远方的灯塔"}, {"artist", "林小雨"}};
};

// One song on NetEase only: four details are verified, two of them pass the threshold, and a
// partial failure of the detail requests is noted in the run message. Every evidence row must
// carry a piracy status and a raw payload file.
TEST_F(NeteaseE2E, RunStoresEvidenceLevelsPiracyRawFilesAndDashboard) {
  qt::ServiceProcess service(dir.path(), 0, env());
  ASSERT_TRUE(service.started());
  int port = service.port();
  long long id = create(port, Json{{"songs", Json::array({song})}, {"platforms", Json::array({"网易"})}});
  ASSERT_GT(id, 0);
  // Waits for any final status first, so that a failed run is reported with the full task dump
  // rather than as a timeout.
  ASSERT_TRUE(eventually([&] { return final_status(status(port, id)); })) << task(port, id).dump();
  Json t = task(port, id);
  EXPECT_EQ(t["task"]["status"], "completed") << t.dump();
  ASSERT_EQ(t["runs"].size(), 1u);
  EXPECT_EQ(t["runs"][0]["status"], "completed");
  EXPECT_EQ(t["runs"][0]["message"], "已校验 4 个官方详情，匹配 4 条，其中 2 条达到收藏阈值；部分详情请求失败");
  ASSERT_EQ(t["evidence"].size(), 4u);
  std::map<std::string, Json> by_id;
  // Keyed by platform_id so that the checks below do not depend on the order in which evidence is
  // returned.
  for (const auto& e : t["evidence"]) by_id[e.value("platform_id", "")] = e;
  EXPECT_EQ(by_id["1001"]["evidence_level"], "强证据");
  EXPECT_EQ(by_id["1001"]["qualified"], 1);
  EXPECT_EQ(by_id["1004"]["qualified"], 0);  // exactly the threshold
  EXPECT_EQ(by_id["1003"]["evidence_level"], "中证据");
  EXPECT_EQ(by_id["1001"]["hot_comments"].size(), 3u);
  for (const auto& [pid, e] : by_id) {
    EXPECT_FALSE(e.value("piracy_status", "").empty()) << pid;
    std::filesystem::path raw = e.value("raw_payload_path", "");
    ASSERT_TRUE(std::filesystem::exists(raw)) << raw;
    Json file = Json::parse(std::ifstream(raw), nullptr, false);
    // The search_result id is dumped as JSON and compared with the platform_id string, so a
    // numeric id 1001 dumps as "1001" and matches, while a string id would dump with quotes and
    // fail.
    EXPECT_EQ(file["search_result"]["id"].dump(), pid);
  }
  Json dashboard = get(port, "/api/dashboard?task_id=" + std::to_string(id));
  EXPECT_FALSE(dashboard.is_discarded());
  EXPECT_NE(dashboard.dump().find("网易"), std::string::npos);
  Json list = get(port, "/api/tasks");
  EXPECT_NE(list.dump().find("远方的灯塔"), std::string::npos);
}

// Every request here must be refused with 400 and no task may be created; both the single-song
// form (song and artist at the top level) and the songs array form are covered.
TEST_F(NeteaseE2E, ValidationAndUnavailableBranchesCreateNothing) {
  qt::ServiceProcess service(dir.path(), 0, env());
  ASSERT_TRUE(service.started());
  int port = service.port();
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {Json{{"song", "a"}, {"artist", "b"}, {"platforms", Json::array({"nope"})}}, "至少选择一个平台"},
      {Json{{"songs", Json::array()}}, "至少填写一首歌曲"},
      {Json{{"songs", Json::array({1})}}, "第 1 行歌曲格式无效"},
      {Json{{"songs", Json::array({song, Json{{"song", ""}, {"artist", "x"}}})}}, "第 2 行缺少歌名或歌手"},
      {Json{{"song", "a"}, {"artist", "b"}, {"lyric_query", "a"}}, "第 1 行歌词片段至少需要 4 个有效字符"},
      {Json{{"song", "a"}, {"artist", "b"}, {"douyin_target_count", "x"}}, "抖音目标发现数必须是整数"},
      {Json{{"song", "a"}, {"artist", "b"}, {"douyin_target_count", 501}}, "抖音目标发现数需在 50-500 之间"},
      {Json{{"song", "a"}, {"artist", "b"}, {"search_mode", "fast"}}, "搜索方式无效"},
      {Json{{"song", "a"}, {"artist", "b"}, {"douyin_discovery_source", "x"}}, "抖音发现来源无效"},
      {Json{{"song", "a"}, {"artist", "b"}, {"platforms", Json::array({"网易"})}, {"douyin_discovery_source", "manual_chrome"}},
       "Chrome 手动滚动需要选择抖音平台"},
  };
  for (const auto& c : cases) {
    auto r = post(port, "/api/tasks", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body.dump();
  }
  Json many = Json::array();
  for (int i = 0; i < 21; ++i) many.push_back(Json{{"song", "s" + std::to_string(i)}, {"artist", "a"}});
  // Twenty-one songs are refused; only the status is checked, not the message.
  EXPECT_EQ(post(port, "/api/tasks", Json{{"songs", many}}).status, 400);
  // Both features are refused with a not-yet-supported message; only that substring is matched.
  for (const Json& body : {Json{{"song", "a"}, {"artist", "b"}, {"qishui_import_urls", "https://x/y"}},
                           Json{{"song", "a"}, {"artist", "b"}, {"douyin_discovery_source", "mobile_doubao"}}}) {
    auto r = post(port, "/api/tasks", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_NE(Json::parse(r.body, nullptr, false).value("error", "").find("暂不支持"), std::string::npos);
  }
  // Looks for a "song" key anywhere in the task list, so a task created by any of the refused
  // requests would fail this check.
  EXPECT_EQ(get(port, "/api/tasks").dump().find("\"song\""), std::string::npos);  // nothing created
  // Resuming a task id that does not exist gives 409 and the same message as for a task that is
  // not paused or has already ended.
  auto refused = post(port, "/api/tasks/12345/resume", Json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false)["error"], "任务不存在、未暂停或已经结束");
}

// Two tasks run at the same time: a is paused in the detail stage while b is stopped. Stopping b
// must leave a paused, and a must then resume to completion.
TEST_F(NeteaseE2E, PauseResumeStopAndTwoTasksAtOnce) {
  // Slowing each detail reply to 200 ms keeps task a in the detail stage long enough for the pause
  // to arrive.
  fake.set_detail_delay(std::chrono::milliseconds(200));
  qt::ServiceProcess service(dir.path(), 0, env());
  ASSERT_TRUE(service.started());
  int port = service.port();
  Json body{{"songs", Json::array({song})}, {"platforms", Json::array({"网易"})}};
  long long a = create(port, body);
  // Same song and artist with an added version field, submitted while a is still running.
  long long b = create(port, Json{{"songs", Json::array({Json{{"song", "远方的灯塔"}, {"artist", "林小雨"}, {"version", "B"}}})},
                                  {"platforms", Json::array({"网易"})}});
  ASSERT_TRUE(eventually([&] { return stage(port, a) == "校验官方详情"; }));
  auto paused = post(port, "/api/tasks/" + std::to_string(a) + "/pause", Json::object());
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(status(port, a), "paused");
  auto stopped = post(port, "/api/tasks/" + std::to_string(b) + "/stop", Json::object());
  ASSERT_EQ(stopped.status, 200);
  // Stop answers at once with cancelling; the final cancelled state comes later, hence the wait
  // below.
  EXPECT_EQ(Json::parse(stopped.body)["status"], "cancelling");
  ASSERT_TRUE(eventually([&] { return final_status(status(port, b)); }));
  EXPECT_EQ(status(port, b), "cancelled");
  EXPECT_EQ(status(port, a), "paused");
  ASSERT_EQ(post(port, "/api/tasks/" + std::to_string(a) + "/resume", Json::object()).status, 200);
  // Because final_status excludes paused, this wait ends only after the resume has taken effect.
  ASSERT_TRUE(eventually([&] { return final_status(status(port, a)); }));
  EXPECT_EQ(status(port, a), "completed");
  EXPECT_EQ(task(port, a)["evidence"].size(), 4u);
}

TEST_F(NeteaseE2E, RestartMidRunComesBackPausedAndResumeFinishes) {
  // The 300 ms delay keeps the run inside the detail stage when the process is killed.
  fake.set_detail_delay(std::chrono::milliseconds(300));
  long long id = 0;
  {
    qt::ServiceProcess service(dir.path(), 0, env());
    ASSERT_TRUE(service.started());
    id = create(service.port(), Json{{"songs", Json::array({song})}, {"platforms", Json::array({"网易"})}});
    ASSERT_TRUE(eventually([&] { return stage(service.port(), id) == "校验官方详情"; }));
    // Killed rather than shut down, so the next start finds the task still marked as in progress.
    service.process().kill();
  }
  // The delay is removed so that the resumed run finishes quickly.
  fake.set_detail_delay(std::chrono::milliseconds(0));
  // The same data dir, so the new process opens the same database.
  qt::ServiceProcess again(dir.path(), 0, env());
  ASSERT_TRUE(again.started());
  int port = again.port();
  EXPECT_EQ(status(port, id), "paused") << task(port, id).dump();
  ASSERT_EQ(post(port, "/api/tasks/" + std::to_string(id) + "/resume", Json::object()).status, 200);
  ASSERT_TRUE(eventually([&] { return final_status(status(port, id)); }));
  EXPECT_EQ(status(port, id), "completed");
}

// Every fake request fails: the NetEase run must fail as a network error with its own message, the
// other platform's run as a collector exception, and no evidence may be stored.
TEST_F(NeteaseE2E, PlatformFailingEveryRequest) {
  fake.set_fail_all(true);
  qt::ServiceProcess service(dir.path(), 0, env());
  ASSERT_TRUE(service.started());
  int port = service.port();
  long long id = create(port, Json{{"songs", Json::array({song})}, {"platforms", Json::array({"网易", "酷狗"})}});
  ASSERT_TRUE(eventually([&] { return final_status(status(port, id)); }));
  Json t = task(port, id);
  // If runs is empty this loop checks nothing, and only the evidence check below still applies.
  for (const auto& run : t["runs"]) {
    EXPECT_EQ(run["status"], "failed") << run.dump();
    if (run["platform"] == "网易") {
      EXPECT_EQ(run["error_code"], "network_error");
      EXPECT_EQ(run["message"], "网易官方搜索不可用");
    } else {
      EXPECT_EQ(run["error_code"], "collector_exception");
    }
  }
  EXPECT_TRUE(t["evidence"].empty());
}

}  // namespace
