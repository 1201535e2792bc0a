/*
 * Tests the QQ Music lyrics matching code, first as pure functions and then through
 * QQMusicLyricsClient and resolve_qq_reference_lyrics against a loopback FakeHttpServer. The pure
 * functions cover title cleanup, lyric cleanup and candidate ranking. The fixture points the
 * configured hosts at the fake server, which answers searches by the query inside the POST body
 * and lyric requests by the songmid query parameter. Both tables and the handlers share one mutex,
 * because handlers run on the server's threads while the test body fills the tables. Tests that
 * install their own handlers replace the fixture's for that route.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "execution/transport.hpp"
#include "matching/lyrics.hpp"
#include "matching/qqmusic.hpp"
#include "support/fake_http_server.hpp"

using namespace quorvane;
using namespace quorvane::matching;
using quorvane::testing::FakeHttpServer;
using quorvane::testing::FakeRequest;
using quorvane::testing::FakeResponse;

namespace {

// Routes the fake server serves; requests_for uses them to check what the client actually sent.
const char* kSearchPath = "/cgi-bin/musicu.fcg";
const char* kLyricPath = "/lyric/fcgi-bin/fcg_query_lyric_new.fcg";

// Builds one search result in the songmid/songname/singer shape; an empty subtitle or album is
// still written as a key.
Json song_entry(const std::string& mid, const std::string& name, const std::vector<std::string>& singers,
                const std::string& subtitle = "", const std::string& album = "") {
  Json e = Json::object();
  e["songmid"] = mid;
  e["songname"] = name;
  e["singer"] = Json::array();
  for (const auto& s : singers) e["singer"].push_back({{"name", s}});
  e["subtitle"] = subtitle;
  e["albumname"] = album;
  return e;
}

// A search answer in the unified service's shape: req_0.data.body.song.list.
Json search_answer(const Json& list) {
  Json a = Json::object();
  // Both the top-level and the req_0 code are zero, so the answer counts as a successful search.
  a["code"] = 0;
  a["req_0"]["code"] = 0;
  a["req_0"]["data"]["body"]["song"]["list"] = list;
  return a;
}

// Three timed lines, each starting with the seed, long enough to survive cleaning; after the
// timestamps go, seed 乙 yields lines such as "乙第一句歌词在这里唱".
std::string long_lyrics(const std::string& seed) {
  return "[00:01.00]" + seed + "第一句歌词在这里唱\n[00:02.00]" + seed + "第二句歌词在这里唱\n[00:03.00]" + seed +
         "第三句歌词在这里唱";
}

// Songmids in result order, so ranking tests can compare whole sequences.
std::vector<std::string> mids(const std::vector<QQSongEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.songmid);
  return out;
}

// Reads req_0.param.query from the JSON body, the key the search handler uses to pick its answer.
std::string search_query_of(const FakeRequest& r) {
  Json body = core::parse_json(r.body);
  return body["req_0"]["param"]["query"].get<std::string>();
}

// The fake QQ Music: search answers by query, lyric answers by songmid.
class QQMusicTest : public ::testing::Test {
 protected:
  // The lyric host carries a trailing slash, yet requests still arrive at kLyricPath; the web host
  // appears in Referer headers and song detail URLs.
  void SetUp() override {
    Config cfg;
    cfg.hosts["QQMUSIC_API"] = server.base_url();
    cfg.hosts["QQMUSIC_LYRIC"] = server.base_url() + "/";
    cfg.hosts["QQMUSIC_WEB"] = "https://web.example";
    set_config(cfg);
    server.on("POST", kSearchPath, [this](const FakeRequest& r) {
      std::lock_guard lock(mutex);
      std::string q = search_query_of(r);
      auto it = searches.find(q);
      // A query with no prepared answer gets an empty list rather than an error.
      return FakeResponse::json(core::dump_json(it == searches.end() ? search_answer(Json::array()) : it->second));
    });
    server.on("GET", kLyricPath, [this](const FakeRequest& r) {
      FakeResponse resp;
      {
        std::lock_guard lock(mutex);
        // A request without songmid looks up the empty key; any unknown songmid gets retcode -1901
        // with empty lyrics, the same answer add_lyrics gives for a refusal.
        auto it = lyric_answers.find(r.query.count("songmid") ? r.query.at("songmid") : "");
        // The response is copied while the lock is held and returned after it is released.
        resp = it == lyric_answers.end() ? FakeResponse::json(R"({"retcode":-1901,"lyric":""})") : it->second;
      }
      return resp;
    });
  }

  // A nonzero retcode makes the lyric answer a refusal even when the lyric text is long enough.
  void add_lyrics(const std::string& mid, const std::string& lyric, int retcode = 0) {
    std::lock_guard lock(mutex);
    Json a = {{"retcode", retcode}, {"code", 0}, {"lyric", lyric}};
    lyric_answers[mid] = FakeResponse::json(core::dump_json(a));
  }

  FakeHttpServer server;
  std::mutex mutex;
  std::map<std::string, Json> searches;
  std::map<std::string, FakeResponse> lyric_answers;
};

// Returns the QQMusicLyricsError message; if fetch succeeds, ADD_FAILURE records a non-fatal
// failure and the empty result makes the caller's comparison fail as well.
std::string error_of(QQMusicLyricsClient& client, const std::string& song, const std::string& artist) {
  try {
    client.fetch(song, artist);
  } catch (const QQMusicLyricsError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected QQMusicLyricsError";
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure functions

TEST(BaseSongTitle, RemovesTrailingPairedBrackets) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"告白气球 (Live)", "告白气球"},
      {"  歌名（DJ版） [伴奏] ", "歌名"},
      {"歌名【纯享】", "歌名"},
      {"歌名(Live）", "歌名(Live）"},  // brackets of different pairs
      {"a (b (c))", "a (b (c))"},      // content holds a bracket of the pair
      {"歌名((x)", "歌名("},
      {"(Live)", ""},
      {"歌名 (feat. 某人) 2020", "歌名 (feat. 某人) 2020"},
      {"歌名 [Remix] (一个很长很长很长很长很长很长很长很长很长的版本说明)", "歌名"},
      {"", ""},
  };
  // Trailing bracket groups are removed one after another, so "（DJ版） [伴奏]" goes in two steps. From
  // "歌名((x)" only the last matching group is removed, and trailing text such as " 2020" keeps the
  // brackets.
  for (const auto& c : cases) EXPECT_EQ(base_song_title(c.in), c.out) << c.in;
}

TEST(CleanQQLyrics, DropsTheHeaderLineNamingTitleAndSinger) {
  std::string lyrics = "[ti:告白气球]\n[00:00.00]告白气球 - 周杰伦 (Jay Chou)\n[00:01.00]词：方文山\n[00:20.00]塞纳河畔 左岸的咖啡";
  // Timestamps, the [ti:] tag and the credit line are all dropped, and the header line goes
  // because it names both the title and the singer.
  EXPECT_EQ(clean_qq_lyrics(lyrics, "告白气球", "周杰伦"), "塞纳河畔 左岸的咖啡");
  // Another singer or another title: the first line is a lyric line.
  EXPECT_EQ(clean_qq_lyrics(lyrics, "告白气球", "林俊杰"), "告白气球 - 周杰伦 (Jay Chou)\n塞纳河畔 左岸的咖啡");
  EXPECT_EQ(clean_qq_lyrics(lyrics, "晴天", "周杰伦"), "告白气球 - 周杰伦 (Jay Chou)\n塞纳河畔 左岸的咖啡");
  // A line without a timestamp that names both is dropped too, leaving nothing.
  EXPECT_EQ(clean_qq_lyrics("告白气球 周杰伦", "告白气球", "周杰伦"), "");
  EXPECT_EQ(clean_qq_lyrics("", "告白气球", "周杰伦"), "");
}

TEST(SelectOfficialSongs, PlainTitleFirstThenRequestedThenVersions) {
  // The entries without a songmid, with an unrelated title, or with another singer are expected to
  // be left out for 周杰伦.
  Json first = search_answer(Json::array({
      song_entry("live", "告白气球", {"周杰伦"}, "Live"),
      song_entry("other-artist", "告白气球", {"别人"}),
      song_entry("bracket", "告白气球 (DJ版)", {"周杰伦"}),
      song_entry("", "告白气球", {"周杰伦"}),            // no songmid
      song_entry("unrelated", "晴天", {"周杰伦"}),
      song_entry("plain", "告白气球", {"周杰伦", "某人"}),
      song_entry("accomp", "告白气球", {"周杰伦"}, "", "告白气球 伴奏"),
  }));
  // A second answer in another shape, repeating one songmid.
  Json second = Json::object();
  // The same list under music.search.SearchCgiService.data.song is also read; its repeated "plain"
  // is dropped and the first occurrence is kept.
  second["music.search.SearchCgiService"]["data"]["song"]["list"] = Json::array({
      song_entry("plain", "告白气球", {"周杰伦"}),
      song_entry("requested", "告白气球 (Live)", {"周杰伦"}),
      song_entry("bracket2", "告白气球【纯享】", {"周杰伦"}),
  });
  auto picked = select_official_songs({first, second}, "告白气球 (Live)", "周杰伦");
  // Title "告白气球" ranks 0 (plain before live/accompaniment), the requested
  // title 1, bracketed versions 2 (the DJ one after the plain one); within a
  // rank the earlier entry first.
  EXPECT_EQ(mids(picked), (std::vector<std::string>{"plain", "live", "accomp", "requested", "bracket2", "bracket"}));
  // The kept "plain" comes from the first answer, and its singers are joined with " / ".
  EXPECT_EQ(picked[0].artist, "周杰伦 / 某人");

  // Collaborations: one member of the target artists is enough.
  auto collab = select_official_songs({first}, "告白气球", "别人、路人");
  EXPECT_EQ(mids(collab), (std::vector<std::string>{"other-artist"}));
}

TEST(SelectOfficialSongs, ReadsEveryAnswerShapeAndIgnoresBadOnes) {
  Json top = Json::object();
  // Top-level data.song.list with mid, name and a plain artist string is one accepted shape; the
  // req_0 entry below uses title instead of songname.
  top["data"]["song"]["list"] = Json::array({Json{{"mid", "m1"}, {"name", "歌"}, {"artist", "歌手甲"}}});
  Json req = Json::object();
  req["req_0"]["data"]["body"]["song"]["list"] =
      Json::array({Json{{"songmid", "m2"}, {"title", "歌"}, {"singer", Json::array({{{"name", "歌手甲"}}})}}});
  // Bad shapes are a root array, data as text, req_0 as an array, list as text, and list items
  // that are not objects; none may throw or yield entries.
  std::vector<Json> bad = {Json::array({1, 2}), Json{{"data", "text"}}, Json{{"req_0", Json::array()}},
                           Json{{"data", {{"body", {{"song", {{"list", "x"}}}}}}}},
                           Json{{"data", {{"song", {{"list", Json::array({1, "a", nullptr})}}}}}}};
  std::vector<Json> all = bad;
  all.push_back(top);
  all.push_back(req);
  auto picked = select_official_songs(all, "歌", "歌手甲");
  EXPECT_EQ(mids(picked), (std::vector<std::string>{"m1", "m2"}));
  for (const auto& b : bad) EXPECT_TRUE(qq_search_song_list(b).empty()) << core::dump_json(b);
}

// ---------------------------------------------------------------------------
// Client against the loopback fake service

TEST_F(QQMusicTest, FetchSearchesBaseTitleThenSongAndSkipsUnusableCandidates) {
  // The base-title search prepares three rank-0 candidates in list order plain, short, live.
  searches["告白气球 周杰伦"] = search_answer(Json::array({
      song_entry("live", "告白气球", {"周杰伦"}, "Live版"),
      song_entry("plain", "告白气球", {"周杰伦"}),
      song_entry("short", "告白气球", {"周杰伦"}, "", "某专辑"),
  }));
  searches["告白气球 (Live) 周杰伦"] = search_answer(Json::array({song_entry("requested", "告白气球 (Live)", {"周杰伦"})}));
  add_lyrics("plain", long_lyrics("甲"), -1901);  // refused by the service
  add_lyrics("short", "告白气球 - 周杰伦\n太短了");  // too short after cleaning
  add_lyrics("live", "告白气球 - 周杰伦\n" + long_lyrics("乙"));

  QQMusicLyricsClient client;
  // Blanks around the title and artist are trimmed before searching.
  QQMusicLyrics got = client.fetch(" 告白气球 (Live) ", " 周杰伦 ");
  EXPECT_EQ(got.songmid, "live");
  // The title reported is the base title of the chosen entry, not the requested "(Live)" title.
  EXPECT_EQ(got.title, "告白气球");
  EXPECT_EQ(got.artist, "周杰伦");
  EXPECT_EQ(got.lyrics, "乙第一句歌词在这里唱\n乙第二句歌词在这里唱\n乙第三句歌词在这里唱");
  EXPECT_EQ(got.url(), "https://web.example/n/ryqq/songDetail/live");

  auto search_requests = server.requests_for(kSearchPath);
  ASSERT_EQ(search_requests.size(), 2u);
  EXPECT_EQ(search_query_of(search_requests[0]), "告白气球 周杰伦");
  EXPECT_EQ(search_query_of(search_requests[1]), "告白气球 (Live) 周杰伦");
  Json body = core::parse_json(search_requests[0].body);
  // The whole body is compared, fixing the module, method, 20 results per page and page 1.
  EXPECT_EQ(core::dump_json(body),
            R"({"req_0":{"method":"DoSearchForQQMusicDesktop","module":"music.search.SearchCgiService","param":{"num_per_page":20,"page_num":1,"query":"告白气球 周杰伦","search_type":0}}})");
  EXPECT_EQ(search_requests[0].header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(search_requests[0].header("Referer"), "https://web.example/");
  EXPECT_EQ(search_requests[0].header("Content-Type"), "application/json");

  // Candidates in order: plain (refused), short (too short), live (taken);
  // the requested title ranks after them and is never asked.
  auto lyric_requests = server.requests_for(kLyricPath);
  ASSERT_EQ(lyric_requests.size(), 3u);
  EXPECT_EQ(lyric_requests[0].query.at("songmid"), "plain");
  EXPECT_EQ(lyric_requests[0].query.at("format"), "json");
  EXPECT_EQ(lyric_requests[0].query.at("nobase64"), "1");
  EXPECT_EQ(lyric_requests[0].header("Referer"), "https://web.example/");
  EXPECT_EQ(lyric_requests[1].query.at("songmid"), "short");
  EXPECT_EQ(lyric_requests[2].query.at("songmid"), "live");
}

TEST_F(QQMusicTest, SongmidIsEncodedInTheLyricRequest) {
  // The songmid holds "&", "=" and a space; it must be percent-encoded so the server reads one
  // songmid and no parameter "b".
  searches["歌 歌手"] = search_answer(Json::array({song_entry("a&b=c d", "歌", {"歌手"})}));
  add_lyrics("a&b=c d", long_lyrics("丙"));
  QQMusicLyricsClient client;
  EXPECT_EQ(client.fetch("歌", "歌手").songmid, "a&b=c d");
  auto lyric_requests = server.requests_for(kLyricPath);
  ASSERT_EQ(lyric_requests.size(), 1u);
  EXPECT_EQ(lyric_requests[0].query.at("songmid"), "a&b=c d");
  EXPECT_EQ(lyric_requests[0].query.count("b"), 0u);
}

TEST_F(QQMusicTest, FailureMessages) {
  QQMusicLyricsClient client;
  // Nothing matches title and artist.
  searches["告白气球 周杰伦"] = search_answer(Json::array({song_entry("x", "告白气球", {"别人"})}));
  EXPECT_EQ(error_of(client, "告白气球", "周杰伦"), "QQ 音乐未找到歌名和公司歌手均匹配的歌曲");

  // Every search fails.
  server.set_forced_status(500, 1);
  std::string search_failed = error_of(client, "告白气球", "周杰伦");
  EXPECT_EQ(search_failed, "QQ 音乐搜索失败：官方接口返回 HTTP 500：" + server.url(kSearchPath));

  // Lyrics exist but are too short, or the service refuses them.
  searches["晴天 周杰伦"] = search_answer(Json::array({song_entry("s1", "晴天", {"周杰伦"}), song_entry("s2", "晴天", {"周杰伦"})}));
  add_lyrics("s1", "晴天 - 周杰伦\n故事的小黄花");
  add_lyrics("s2", long_lyrics("丁"), 1);
  // s1 is too short after its header line is dropped, and s2 is refused with retcode 1; both end
  // in the same generic message.
  EXPECT_EQ(error_of(client, "晴天", "周杰伦"), "QQ 音乐官方歌词为空或内容过短");

  // A lyric request fails: its error is reported.
  server.on("GET", kLyricPath, [](const FakeRequest&) { return FakeResponse::text("<html>busy</html>", 503); });
  std::string lyric_failed = error_of(client, "晴天", "周杰伦");
  // The message carries the full lyric URL with the parameters in the order songmid, format,
  // nobase64, and names s2.
  EXPECT_EQ(lyric_failed, "QQ 音乐歌词获取失败：官方接口返回 HTTP 503：" + server.url(kLyricPath) + "?songmid=s2&format=json&nobase64=1");

  // A lyric answer that is not JSON counts as a failed request.
  server.on("GET", kLyricPath, [](const FakeRequest&) { return FakeResponse::text("not json"); });
  // Only the prefix is checked, since the rest holds the parse error text.
  EXPECT_EQ(error_of(client, "晴天", "周杰伦").rfind("QQ 音乐歌词获取失败：官方接口未返回 JSON：", 0), 0u);
}

TEST_F(QQMusicTest, OddAnswersDoNotBreakTheClient) {
  // data holding a number instead of an object reads as no results.
  server.on("POST", kSearchPath, [](const FakeRequest&) { return FakeResponse::json(R"({"req_0": {"data": 7}})"); });
  QQMusicLyricsClient client;
  EXPECT_EQ(error_of(client, "歌", "歌手"), "QQ 音乐未找到歌名和公司歌手均匹配的歌曲");
  server.on("POST", kSearchPath, [](const FakeRequest&) {
    return FakeResponse::json(core::dump_json(search_answer(Json::array({song_entry("m", "歌", {"歌手"})}))));
  });
  // A text retcode "zero" and an object lyric give no usable lyrics rather than an error.
  server.on("GET", kLyricPath, [](const FakeRequest&) { return FakeResponse::json(R"({"retcode":"zero","lyric":{"a":1}})"); });
  EXPECT_EQ(error_of(client, "歌", "歌手"), "QQ 音乐官方歌词为空或内容过短");
  server.on("GET", kLyricPath, [](const FakeRequest&) {
    return FakeResponse::json(core::dump_json(Json{{"retcode", "0"}, {"lyric", long_lyrics("戊")}}));
  });
  // The retcode "0" given as text is accepted; substr(0, 3) is the three UTF-8 bytes of the single
  // character 戊.
  EXPECT_EQ(client.fetch("歌", "歌手").lyrics.substr(0, 3), "戊");
}

TEST_F(QQMusicTest, UsesAGivenTransport) {
  searches["歌 歌手"] = search_answer(Json::array({song_entry("m", "歌", {"歌手"})}));
  add_lyrics("m", long_lyrics("己"));
  execution::PlatformTransport transport(5, 1, 0.0);
  QQMusicLyricsClient client(&transport);
  EXPECT_EQ(client.fetch("歌", "歌手").songmid, "m");
  // The base title equals the requested title, so one search and one lyric request make the two
  // requests.
  EXPECT_EQ(server.request_count(), 2u);
}

// ---------------------------------------------------------------------------
// Task-creation step

TEST_F(QQMusicTest, ResolveFetchesMissingLyricsOnAtMostThreeThreads) {
  std::vector<ReferenceLyricsSong> songs;
  auto add_song = [&](const std::string& song, const std::string& artist, const std::string& query = "",
                      const std::string& reference = "") {
    ReferenceLyricsSong s;
    s.song = song;
    s.artist = artist;
    s.version = "完整版";
    s.lyric_query = query;
    s.reference_lyrics = reference;
    songs.push_back(s);
  };
  // A song with reference lyrics already given is not fetched and is marked manual.
  add_song("手工歌", "甲", "", "这是用户自己输入的完整参考歌词一共有二十多个字呢");
  for (int i = 1; i <= 5; ++i) {
    std::string name = "歌" + std::to_string(i);
    searches[name + " 歌手"] = search_answer(Json::array({song_entry("mid" + std::to_string(i), name, {"歌手"})}));
    // mid3 gets no lyric answer, so the fixture's default refusal makes 歌3 the one failure.
    if (i != 3) add_lyrics("mid" + std::to_string(i), name + " - 歌手\n" + long_lyrics("庚"));
    // Song 2 carries a user query, which must survive the fetch.
    add_song(name, "歌手", i == 2 ? "用户片段" : "");
  }
  // Searches wait until three are in flight at once (or a generous safety
  // limit passes) and then a moment longer, so the largest number seen shows
  // both that the fetches run in parallel and that no more than three do.
  std::condition_variable cv;
  // Both counters are guarded by the fixture mutex that the handler locks.
  int searching = 0;
  int most_searching = 0;
  server.on("POST", kSearchPath, [&](const FakeRequest& r) {
    std::unique_lock lock(mutex);
    ++searching;
    most_searching = std::max(most_searching, searching);
    cv.notify_all();
    // The 20-second limit only keeps the test from hanging if fewer than three searches ever
    // overlap.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most_searching >= 3; });
    // Leave room for a fourth concurrent search to show up if one could.
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return most_searching >= 4; });
    --searching;
    auto it = searches.find(search_query_of(r));
    return FakeResponse::json(core::dump_json(it == searches.end() ? search_answer(Json::array()) : it->second));
  });

  // With this platform list, fetching happens; the next test shows that {"抖音"} alone fetches
  // nothing.
  auto [out, summary] = resolve_qq_reference_lyrics(songs, true, {"抖音", "酷狗"});
  ASSERT_EQ(out.size(), 6u);
  {
    std::lock_guard lock(mutex);
    // Exactly three overlapping searches shows the work ran in parallel and was capped at three.
    EXPECT_EQ(most_searching, 3);
  }

  EXPECT_EQ(out[0].reference_lyrics_source, "手工输入");
  EXPECT_EQ(out[0].reference_lyrics_status, "manual");
  EXPECT_EQ(out[0].reference_lyrics, songs[0].reference_lyrics);

  const ReferenceLyricsSong& fetched = out[1];
  EXPECT_EQ(fetched.reference_lyrics, "庚第一句歌词在这里唱\n庚第二句歌词在这里唱\n庚第三句歌词在这里唱");
  EXPECT_EQ(fetched.reference_lyrics_source, "QQ音乐");
  EXPECT_EQ(fetched.reference_lyrics_url, "https://web.example/n/ryqq/songDetail/mid1");
  EXPECT_EQ(fetched.reference_lyrics_platform_id, "mid1");
  EXPECT_EQ(fetched.reference_lyrics_status, "fetched");
  // Without a user query, the lyric query is derived from the fetched lyrics.
  EXPECT_EQ(fetched.lyric_query, lyric_search_query(fetched.reference_lyrics));
  EXPECT_EQ(fetched.version, "完整版");
  EXPECT_EQ(out[2].lyric_query, "用户片段");  // the user's fragment stays

  const ReferenceLyricsSong& failed = out[3];
  EXPECT_EQ(failed.reference_lyrics, "");
  EXPECT_EQ(failed.reference_lyrics_source, "QQ音乐");
  EXPECT_EQ(failed.reference_lyrics_url, "");
  EXPECT_EQ(failed.reference_lyrics_platform_id, "");
  EXPECT_EQ(failed.reference_lyrics_status, "failed: QQ 音乐官方歌词为空或内容过短");
  EXPECT_EQ(failed.lyric_query, "");

  EXPECT_EQ(summary["enabled"], true);
  // requested counts the five songs without manual lyrics; the manual one is counted under
  // skipped_manual instead.
  EXPECT_EQ(summary["requested"], 5);
  EXPECT_EQ(summary["fetched"], 4);
  EXPECT_EQ(summary["skipped_manual"], 1);
  EXPECT_EQ(summary["failed"], 1);
  ASSERT_EQ(summary["items"].size(), 6u);
  std::vector<std::string> order;
  for (const auto& item : summary["items"]) order.push_back(item["song"].get<std::string>());
  // Items follow the input order even though the fetches ran concurrently.
  EXPECT_EQ(order, (std::vector<std::string>{"手工歌", "歌1", "歌2", "歌3", "歌4", "歌5"}));
  EXPECT_EQ(core::dump_json(summary["items"][0]), R"({"song":"手工歌","artist":"甲","status":"manual"})");
  EXPECT_EQ(core::dump_json(summary["items"][1]),
            R"({"song":"歌1","artist":"歌手","status":"fetched","source_title":"歌1","source_artist":"歌手","url":"https://web.example/n/ryqq/songDetail/mid1"})");
  EXPECT_EQ(core::dump_json(summary["items"][3]),
            R"({"song":"歌3","artist":"歌手","status":"failed","message":"QQ 音乐官方歌词为空或内容过短"})");
  // Summary keys in their fixed order.
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "requested", "fetched", "skipped_manual", "failed", "items"}));
}

TEST_F(QQMusicTest, ResolveWithoutMusicPlatformsOrWhenDisabledFetchesNothing) {
  std::vector<ReferenceLyricsSong> songs(2);
  songs[0].song = "手工歌";
  songs[0].artist = "甲";
  songs[0].reference_lyrics = "用户输入的参考歌词";
  songs[1].song = "别的歌";
  songs[1].artist = "乙";

  // With only 抖音, no song is fetched, yet the manual song is still marked and counted.
  auto [douyin_only, s1] = resolve_qq_reference_lyrics(songs, true, {"抖音"});
  EXPECT_EQ(douyin_only[0].reference_lyrics_status, "manual");
  EXPECT_EQ(douyin_only[0].reference_lyrics_source, "手工输入");
  EXPECT_EQ(douyin_only[1].reference_lyrics_status, "");
  EXPECT_EQ(douyin_only[1].reference_lyrics_source, "");
  EXPECT_EQ(core::dump_json(s1),
            R"({"enabled":true,"requested":0,"fetched":0,"skipped_manual":1,"failed":0,"items":[{"song":"手工歌","artist":"甲","status":"manual"}]})");

  // With fetching disabled, the manual status is still written to the output, but the summary
  // counts nothing and lists no items.
  auto [disabled, s2] = resolve_qq_reference_lyrics(songs, false, {"网易", "QQ音乐"});
  EXPECT_EQ(disabled[0].reference_lyrics_status, "manual");
  EXPECT_EQ(disabled[1].reference_lyrics_status, "");
  EXPECT_EQ(core::dump_json(s2),
            R"({"enabled":false,"requested":0,"fetched":0,"skipped_manual":0,"failed":0,"items":[]})");
  // Neither call sent any request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(QQMusicTest, ResolveReportsFailuresPerSongAndCutsTheStatus) {
  // One song's search fails; the other's lyric request fails with a URL that
  // makes the message longer than a status may be.
  std::string long_mid(700, 'm');
  searches["长歌 歌手"] = search_answer(Json::array({song_entry(long_mid, "长歌", {"歌手"})}));
  server.on("GET", kLyricPath, [](const FakeRequest&) { return FakeResponse::text("busy", 503); });
  // This handler fails only the "歌 歌手" search with 502 and serves the prepared answer for the
  // other query.
  server.on("POST", kSearchPath, [this](const FakeRequest& r) {
    std::string q = search_query_of(r);
    if (q == "歌 歌手") return FakeResponse::text("down", 502);
    std::lock_guard lock(mutex);
    return FakeResponse::json(core::dump_json(searches[q]));
  });
  std::vector<ReferenceLyricsSong> songs(2);
  songs[0].song = "歌";
  songs[0].artist = "歌手";
  songs[1].song = "长歌";
  songs[1].artist = "歌手";
  auto [out, summary] = resolve_qq_reference_lyrics(songs, true, {"QQ音乐"});
  EXPECT_EQ(summary["requested"], 2);
  EXPECT_EQ(summary["failed"], 2);
  EXPECT_EQ(summary["fetched"], 0);
  std::string search_message = "QQ 音乐搜索失败：官方接口返回 HTTP 502：" + server.url(kSearchPath);
  EXPECT_EQ(out[0].reference_lyrics_status, "failed: " + search_message);
  EXPECT_EQ(summary["items"][0]["message"], search_message);

  std::string lyric_message = "QQ 音乐歌词获取失败：官方接口返回 HTTP 503：" + server.url(kLyricPath) + "?songmid=" + long_mid +
                              "&format=json&nobase64=1";
  EXPECT_EQ(summary["items"][1]["message"], lyric_message);  // the summary keeps the whole message
  std::string status = out[1].reference_lyrics_status;
  EXPECT_EQ(status.rfind("failed: QQ 音乐歌词获取失败：", 0), 0u);
  // The status, "failed: " prefix included, is cut to 500 UTF-8 characters, while the summary item
  // keeps the whole message.
  EXPECT_EQ(core::utf8_length(status), 500u);
  EXPECT_EQ(status, core::utf8_prefix("failed: " + lyric_message, 500));
}
