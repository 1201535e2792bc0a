/*
 * Runs the official-catalogue collector against a local fake HTTP server. The fixture points the
 * web host at that server and sets the mobile host to a fixed local address, which is later
 * checked in the Referer header of count requests. Each test loads a catalogue into the fake,
 * either from the fixture file or as inline JSON, then runs a collection. It then checks the
 * status, counts and message, the evidence level and basis of each item, the raw payload fields,
 * and the requests the server received. Paging, total search failure, failure of every count, and
 * a stop during verification each have their own test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "collectors/netease.hpp"
#include "core/config.hpp"
#include "execution/transport.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_netease.hpp"
#include "support/store_env.hpp"

using namespace quorvane;
namespace qt = quorvane::testing;
using execution::CollectionCancelled;
using execution::CollectionResult;
using execution::CollectorContext;
using execution::Evidence;
using execution::MonitorInput;
using qt::FakeHttpServer;
using qt::FakeNetease;
using qt::FakeRequest;
using qt::FakeResponse;

namespace {

class NeteaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the current config so that only the two host entries change.
    Config c = config();
    c.hosts["NETEASE_WEB"] = server.base_url();
    c.hosts["NETEASE_MOBILE"] = "http://127.0.0.1:9";
    set_config(c);
  }

  MonitorInput task(const std::string& song, const std::string& artist) {
    MonitorInput t;
    t.task_id = 1;
    t.run_id = "0123456789ab";
    t.song = song;
    t.artist = artist;
    return t;
  }

  CollectionResult run(const MonitorInput& t, std::function<bool()> cancel = [] { return false; }) {
    CollectorContext ctx = context(t);
    // The lock guards the progress list because the hook can be called while detail workers are
    // still running.
    ctx.progress = [this](const std::string& stage, const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      progress.emplace_back(stage, message);
    };
    ctx.cancel_requested = cancel;
    collectors::NeteaseCollector collector(ctx);
    return collector.collect();
  }

  // Every call builds a new transport, so no transport state carries over between runs or tests.
  static CollectorContext context(const MonitorInput& t) {
    CollectorContext ctx;
    ctx.task = t;
    ctx.transport = std::make_shared<execution::PlatformTransport>(5, 1, 0.0);
    return ctx;
  }

  // The returned pointer points into r.evidence and is valid only while r lives.
  static const Evidence* find(const CollectionResult& r, const std::string& id) {
    for (const auto& e : r.evidence)
      if (e.platform_id == id) return &e;
    return nullptr;
  }

  qt::StoreEnv env;
  FakeHttpServer server;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> progress;
};

TEST_F(NeteaseTest, TitleRunVerifiesClassifiesAndCountsTheCatalogue) {
  FakeNetease fake(server, FakeNetease::load_catalogue(FakeNetease::fixtures_dir() / "catalogue.json"));
  auto r = run(task("远方的灯塔", "林小雨"));
  // Status stays completed even though one count request failed. Of the five discovered
  // candidates, 1005 has no collection count and is dropped, leaving four verified. Only two of
  // those reach the collect threshold, and the message notes the partial failure.
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.discovered_count, 5);
  EXPECT_EQ(r.verified_count, 4);
  EXPECT_EQ(r.qualified_count, 2);
  EXPECT_EQ(r.message, "已校验 4 个官方详情，匹配 4 条，其中 2 条达到收藏阈值；部分详情请求失败");
  ASSERT_EQ(r.evidence.size(), 4u);
  EXPECT_EQ(find(r, "1005"), nullptr);  // no collection count: dropped
  EXPECT_EQ(find(r, "1006"), nullptr);  // other title

  struct Row {
    const char* id;
    const char* level;
    const char* basis;
    long long collects;
  };
  // An artist match gives strong evidence and a title-only match gives medium. A Cover marker in
  // the track adds a note to the basis.
  for (const Row& row : {Row{"1001", "强证据", "官方详情：歌名与歌手匹配", 5000},
                         Row{"1002", "强证据", "官方详情：歌名与歌手匹配", 800},
                         Row{"1003", "中证据", "官方详情：歌名匹配", 20000},
                         Row{"1004", "中证据", "官方详情：歌名匹配，曲目含 Cover/翻唱标记", 1000}}) {
    const Evidence* e = find(r, row.id);
    ASSERT_NE(e, nullptr) << row.id;
    EXPECT_EQ(e->evidence_level, row.level) << row.id;
    EXPECT_EQ(e->match_basis, row.basis) << row.id;
    EXPECT_EQ(e->collects.value_or(-1), row.collects) << row.id;
    EXPECT_EQ(e->platform, "网易");
    EXPECT_EQ(e->url, server.base_url() + "/song?id=" + row.id);
  }
  const Evidence* first = find(r, "1001");
  EXPECT_EQ(first->title, "远方的灯塔");
  EXPECT_EQ(first->artist, "林小雨");
  EXPECT_EQ(first->album, "灯塔");
  EXPECT_EQ(first->comments.value_or(-1), 120);
  EXPECT_EQ(find(r, "1002")->title, "远方的灯塔（Live）");
  // Top comments: objects only, by likes, trimmed, defaults for missing parts.
  const auto& hot = first->raw_payload["hot_comments"];
  ASSERT_EQ(hot.size(), 3u);
  EXPECT_EQ(hot[0]["comment_id"], "12");
  EXPECT_EQ(hot[0]["user"], "乙");
  EXPECT_EQ(hot[1]["content"], "好听");
  EXPECT_EQ(hot[2]["likes"], 0);
  EXPECT_EQ(hot[2]["user"], "");
  EXPECT_TRUE(first->raw_payload.contains("search_result"));
  EXPECT_TRUE(first->raw_payload.contains("red_count"));
  EXPECT_FALSE(first->raw_payload.contains("lyric_status"));  // no lyrics given
  EXPECT_TRUE(find(r, "1005") == nullptr);

  // Requests: parameter order of the search, Referer of the count request.
  auto searches = server.requests_for("/api/cloudsearch/pc");
  ASSERT_FALSE(searches.empty());
  EXPECT_NE(searches[0].target.find("?csrf_token=&s="), std::string::npos) << searches[0].target;
  EXPECT_NE(searches[0].target.find("&type=1&offset=0&total=true&limit=100"), std::string::npos);
  EXPECT_EQ(searches[0].header("Referer"), server.base_url() + "/");
  EXPECT_EQ(searches[0].header("Accept"), "application/json");
  // Count requests carry the mobile song page of the same id as their Referer; this loop checks it
  // for 1001.
  bool saw_count = false;
  for (const auto& req : server.requests_for("/api/song/red/count")) {
    if (req.query.at("songId") == "1001") {
      saw_count = true;
      EXPECT_EQ(req.header("Referer"), "http://127.0.0.1:9/m/song?id=1001");
    }
  }
  EXPECT_TRUE(saw_count);
  // No lyric requests without lyrics.
  EXPECT_TRUE(server.requests_for("/api/song/lyric").empty());
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), (std::pair<std::string, std::string>{"搜索官方曲库", "正在请求网易云官方搜索"}));
  // The last report counts all five discovered candidates, including the one whose count failed.
  EXPECT_EQ(progress.back(), (std::pair<std::string, std::string>{"校验官方详情", "已校验 5/5 个官方曲目"}));
}

TEST_F(NeteaseTest, ReferenceLyricsKeepTitleMismatchAndDropOtherArtist) {
  FakeNetease fake(server, FakeNetease::load_catalogue(FakeNetease::fixtures_dir() / "catalogue.json"));
  auto t = task("远方的灯塔", "林小雨");
  t.reference_lyrics = "海风吹过旧码头\n灯塔照亮回家的路\n我在远方等你归来\n潮水带走昨天的梦";
  auto r = run(t);
  // Song 1007 has a different title but shares at least two consecutive lines with the reference
  // lyrics, so it is kept as strong evidence. It is marked as a lyric search candidate and has a
  // coverage object.
  const Evidence* mismatch = find(r, "1007");
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->evidence_level, "强证据");
  EXPECT_EQ(mismatch->match_basis.rfind("官方详情：平台曲名与目标歌名不同，连续至少两句歌词相同；歌词连续雷同度", 0), 0u)
      << mismatch->match_basis;
  EXPECT_EQ(mismatch->raw_payload["lyric_title_mismatch"], true);
  EXPECT_EQ(mismatch->raw_payload["search_result"]["_lyric_search_candidate"], true);
  EXPECT_TRUE(mismatch->raw_payload["lyric_coverage"].is_object());
  // With reference lyrics given, the same-title match by another artist that was medium in the
  // plain run is dropped, because no lines are shared.
  EXPECT_EQ(find(r, "1003"), nullptr);  // same title, other artist, no shared lines
  const Evidence* strong = find(r, "1001");
  ASSERT_NE(strong, nullptr);
  EXPECT_EQ(strong->raw_payload["lyric_status"], "有歌词");
  EXPECT_EQ(strong->match_basis.rfind("官方详情：歌名、歌手与连续至少两句歌词相同；", 0), 0u) << strong->match_basis;
  EXPECT_NE(r.message.find("；已按官方歌词核验同名或异名曲"), std::string::npos) << r.message;
  EXPECT_FALSE(server.requests_for("/api/song/lyric").empty());
}

TEST_F(NeteaseTest, InstrumentalAndShortSameTitleRows) {
  // Song 1 has the one-character target title, another artist and a large count. Song 2 has the
  // target artist, a DJ album and an empty lyric.
  Json catalogue{{"songs",
                  Json::array({{{"id", 1}, {"name", "海"}, {"ar", Json::array({{{"name", "别人"}}})}, {"al", {{"name", "x"}}},
                                {"red_count", 50000}},
                               {{"id", 2}, {"name", "海"}, {"ar", Json::array({{{"name", "小林"}}})},
                                {"al", {{"name", "DJ 合集"}}}, {"lyric", ""}, {"red_count", 5}}})}};
  FakeNetease fake(server, catalogue);
  auto r = run(task("海", "小林"));
  const Evidence* same = find(r, "1");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->evidence_level, "同名待复核");
  EXPECT_EQ(same->raw_payload["same_title_artist_ambiguity"], true);
  // A same-title item under review never counts as qualified, so the run ends filtered even though
  // its count is 50000.
  EXPECT_EQ(r.qualified_count, 0);  // never qualified, whatever its count
  EXPECT_EQ(r.status, "filtered");

  auto t = task("海", "小林");
  // With a lyric query set, song 2's empty lyric gives a 无歌词 status and an instrumental review
  // flag.
  t.lyric_query = "一句不存在的歌词";
  auto r2 = run(t);
  const Evidence* dj = find(r2, "2");
  ASSERT_NE(dj, nullptr);
  EXPECT_EQ(dj->evidence_level, "强证据");  // artist is target comes first
  EXPECT_EQ(dj->raw_payload["instrumental_review_candidate"], true);
  EXPECT_EQ(dj->raw_payload["lyric_status"], "无歌词");
}

TEST_F(NeteaseTest, PagingStopsOnTotalAndOnShortPages) {
  std::atomic<int> with_total{1};
  server.on("GET", "/api/cloudsearch/pc", [&](const FakeRequest& req) {
    // Each page holds 100 songs starting at the requested offset, so pages are always full.
    long long offset = std::stoll(req.query.at("offset"));
    Json songs = Json::array();
    for (int i = 0; i < 100; ++i) songs.push_back(Json{{"id", offset + i}, {"name", "x"}});
    Json result{{"songs", songs}};
    if (with_total) result["songCount"] = 100;
    return FakeResponse::json(Json{{"result", result}}.dump());
  });
  auto t = task("x", "y");
  collectors::NeteaseCollector c(context(t));
  // With songCount 100 the total is reached after one page, so only one request is made.
  EXPECT_EQ(c.search_pages("x", 1, 10).size(), 100u);
  EXPECT_EQ(server.request_count(), 1u);
  with_total = 0;
  server.clear_requests();
  // Without a total, full pages keep the paging going until the cap of 10 pages: ten requests and
  // 1000 songs.
  EXPECT_EQ(c.search_pages("x", 1, 10).size(), 1000u);
  EXPECT_EQ(server.request_count(), 10u);
  auto reqs = server.requests();
  // Only the first page asks for the total, and offsets step by 100, so the tenth page starts at
  // 900.
  EXPECT_EQ(reqs[1].query.at("total"), "false");
  EXPECT_EQ(reqs[9].query.at("offset"), "900");
}

TEST_F(NeteaseTest, FailuresDecideTheRunStatus) {
  FakeNetease fake(server, FakeNetease::load_catalogue(FakeNetease::fixtures_dir() / "catalogue.json"));
  // Every request fails with HTTP 503, so the search itself fails and the run is reported as a
  // network error.
  fake.set_fail_all(true);
  auto r = run(task("远方的灯塔", "林小雨"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.message, "网易官方搜索不可用");
  EXPECT_EQ(r.error_code, "network_error");
  EXPECT_NE(r.error_message.find("官方接口返回 HTTP 503"), std::string::npos) << r.error_message;

  fake.set_fail_all(false);
  // A search that matches no title ends empty, not failed.
  auto empty = run(task("不存在的歌名", "没人"));
  EXPECT_EQ(empty.status, "empty");
  EXPECT_EQ(empty.message, "官方搜索未找到歌名匹配的曲目");
}

TEST_F(NeteaseTest, AllCountsFailingIsDetailUnavailable) {
  // A null count makes the single candidate's count request fail. Since every candidate failed,
  // the run is failed with detail_unavailable, and the candidate still counts as discovered.
  Json catalogue{{"songs", Json::array({{{"id", 7}, {"name", "孤岛"}, {"ar", Json::array({{{"name", "某"}}})},
                                         {"red_count", nullptr}}})}};
  FakeNetease fake(server, catalogue);
  auto r = run(task("孤岛", "某"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error_code, "detail_unavailable");
  EXPECT_EQ(r.message, "网易详情接口未返回可用数据");
  EXPECT_EQ(r.error_message, "所有候选的官方详情或收藏量请求失败");
  EXPECT_EQ(r.discovered_count, 1);
  EXPECT_TRUE(r.evidence.empty());
}

TEST_F(NeteaseTest, StopDuringVerificationRaisesTheCancellation) {
  FakeNetease fake(server, FakeNetease::load_catalogue(FakeNetease::fixtures_dir() / "catalogue.json"));
  // Shared: detail workers still running after the stop may read it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  CollectorContext ctx = context(task("远方的灯塔", "林小雨"));
  ctx.progress = [stop](const std::string& stage, const std::string&) {
    // The stop is raised on the first verification progress report.
    if (stage == "校验官方详情") *stop = true;
  };
  ctx.cancel_requested = [stop] { return stop->load(); };
  collectors::NeteaseCollector collector(ctx);
  EXPECT_THROW(collector.collect(), CollectionCancelled);
  // After the stop, no comment request is sent for 1001.
  EXPECT_TRUE(server.requests_for("/api/v1/resource/comments/R_SO_4_1001").empty());
}

}  // namespace
