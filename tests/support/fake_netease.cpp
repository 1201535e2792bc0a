/*
 * Emulates a music platform's web interface on a FakeHttpServer, answering the search, lyric,
 * red/count and per-song comment paths from a JSON catalogue. The constructor registers the search
 * and detail handlers and one pair of comment handlers per song id, and add_generated adds songs
 * and their comment handlers later. Handlers read the catalogue under mutex_, either by copying it
 * or by scanning it. Every answer honours fail_all_, and the lyric, red/count and comment answers
 * first wait detail_delay_ms_.
 */
#include "fake_netease.hpp"

#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"


namespace quorvane::testing {

namespace {

// Returns "" for a non-object, a missing key or a non-string value, so callers never throw on odd
// catalogue entries.
std::string str(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// A song matches when any blank-separated word of the query appears anywhere in its name, aliases
// or artist names joined by spaces; e.g. query "x y" matches a song whose artist name contains
// "y".
bool word_hit(const std::string& query, const Json& song) {
  std::string hay = str(song, "name") + " ";
  if (song.contains("alia") && song["alia"].is_array())
    for (const auto& a : song["alia"]) hay += (a.is_string() ? a.get<std::string>() : "") + " ";
  if (song.contains("ar") && song["ar"].is_array())
    for (const auto& a : song["ar"]) hay += str(a, "name") + " ";
  for (const auto& word : core::split_blanks(query)) {
    if (hay.find(word) != std::string::npos) return true;
  }
  return false;
}

// Only these fields are exposed, so lyric, red_count and comment_total stay internal to the fake.
Json public_row(const Json& song) {
  Json row = Json::object();
  for (const char* k : {"id", "name", "alia", "ar", "al"})
    if (song.contains(k)) row[k] = song[k];
  return row;
}

}  // namespace

FakeNetease::FakeNetease(FakeHttpServer& server, Json catalogue) : server_(server), catalogue_(std::move(catalogue)) {
  if (!catalogue_.contains("songs") || !catalogue_["songs"].is_array()) catalogue_["songs"] = Json::array();
  // Ids are compared by their JSON dump, so a numeric id 42 matches the query string "42", while a
  // string id would need its quotes.
  auto find = [this](const std::string& id) -> Json {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : catalogue_["songs"])
      if (s.contains("id") && s["id"].dump() == id) return s;
    return nullptr;
  };
  auto detail_wait = [this] {
    int ms = detail_delay_ms_.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  server.on("GET", "/api/cloudsearch/pc", [this](const FakeRequest& req) {
    if (fail_all_) return FakeResponse::json(R"({"code":503})", 503);
    std::string q = req.query.count("s") ? req.query.at("s") : "";
    // Type 1006 selects the lyric search and any other type is a word search; a non-numeric type,
    // offset or limit throws, which the server turns into a 500.
    int type = req.query.count("type") ? std::stoi(req.query.at("type")) : 1;
    long long offset = req.query.count("offset") ? std::stoll(req.query.at("offset")) : 0;
    long long limit = req.query.count("limit") ? std::stoll(req.query.at("limit")) : 30;
    Json all = Json::array();
    const Json songs = catalogue_copy()["songs"];
    for (const auto& s : songs) {
      if (type == 1006) {
        std::string lyric = str(s, "lyric");
        if (!q.empty() && lyric.find(q) != std::string::npos) {
          Json row = public_row(s);
          // Each lyric hit reports the query itself as its matching lyric line.
          row["lyrics"] = Json::array({q});
          all.push_back(row);
        }
      } else if (word_hit(q, s)) {
        all.push_back(public_row(s));
      }
    }
    Json page = Json::array();
    // Pagination runs after every match is collected; e.g. 45 hits with offset 30 and limit 30
    // return items 30 to 44.
    for (long long i = offset; i < static_cast<long long>(all.size()) && i < offset + limit; ++i) page.push_back(all[i]);
    // The total counts all matches, not just the page, under "total" for lyric search and
    // "songCount" otherwise.
    Json body{{"result", {{"songs", page}, {type == 1006 ? "total" : "songCount", all.size()}}}, {"code", 200}};
    return FakeResponse::json(body.dump());
  });
  server.on("GET", "/api/song/lyric", [this, find, detail_wait](const FakeRequest& req) {
    detail_wait();
    if (fail_all_) return FakeResponse::json(R"({"code":503})", 503);
    Json s = find(req.query.count("id") ? req.query.at("id") : "");
    if (s.is_null()) return FakeResponse::json(R"({"code":404})", 404);
    return FakeResponse::json(Json{{"lrc", {{"lyric", str(s, "lyric")}}}, {"code", 200}}.dump());
  });
  server.on("GET", "/api/song/red/count", [this, find, detail_wait](const FakeRequest& req) {
    detail_wait();
    if (fail_all_) return FakeResponse::json(R"({"code":503})", 503);
    Json s = find(req.query.count("songId") ? req.query.at("songId") : "");
    // A song without red_count, or with a null one, answers 500 rather than 404.
    if (s.is_null() || !s.contains("red_count") || s["red_count"].is_null())
      return FakeResponse::json(R"({"code":500})", 500);
    return FakeResponse::json(Json{{"data", {{"count", s["red_count"]}}}, {"code", 200}}.dump());
  });
  // Every song present at construction gets its comment paths here; add_generated uses the same
  // call for songs added later.
  for (const auto& song : catalogue_["songs"]) register_comments(song["id"].dump());
}

Json FakeNetease::catalogue_copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return catalogue_;
}

void FakeNetease::register_comments(const std::string& id) {
  // The song is looked up afresh on each request, so a handler registered before its song exists
  // answers 404 until the song is added.
  auto handler = [this, id](const FakeRequest& req) {
    int ms = detail_delay_ms_.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (fail_all_) return FakeResponse::json(R"({"code":503})", 503);
    Json song = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& s : catalogue_["songs"])
        if (s["id"].dump() == id) song = s;
    }
    if (song.is_null()) return FakeResponse::json(R"({"code":404})", 404);
    // One handler serves both paths and tells them apart by the path text.
    if (req.path.find("/hotcomments/") != std::string::npos)
      return FakeResponse::json(Json{{"hotComments", song.value("hot_comments", Json::array())}, {"code", 200}}.dump());
    return FakeResponse::json(Json{{"total", song.value("comment_total", 0)}, {"code", 200}}.dump());
  };
  server_.on("GET", "/api/v1/resource/comments/R_SO_4_" + id, handler);
  server_.on("GET", "/api/v1/resource/hotcomments/R_SO_4_" + id, handler);
}

void FakeNetease::add_generated(const std::string& name, const std::string& artist, int count, long long red_count) {
  // Comment handlers are registered first, outside mutex_; ids run from 900000 to 900000 + count -
  // 1, and each song's comment_total equals its index.
  for (int i = 0; i < count; ++i) register_comments(std::to_string(900000 + i));
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i) {
    catalogue_["songs"].push_back(Json{{"id", 900000 + i},
                                       {"name", name},
                                       {"alia", Json::array()},
                                       {"ar", Json::array({{{"name", artist + " " + std::to_string(i)}}})},
                                       {"al", {{"name", "合辑"}}},
                                       {"lyric", ""},
                                       {"red_count", red_count},
                                       {"comment_total", i}});
  }
}

Json FakeNetease::load_catalogue(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  // Parse errors from Json::parse reach the caller.
  return Json::parse(*text);
}

std::filesystem::path FakeNetease::fixtures_dir() {
  // The base directory comes from the QUORVANE_FIXTURES_DIR macro.
  return std::filesystem::path(QUORVANE_FIXTURES_DIR) / "netease";
}

}  // namespace quorvane::testing
