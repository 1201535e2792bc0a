/*
 * Validates and answers the task-creation request, the stop, pause, resume and manual-discovery
 * actions, and history clearing. create_tasks_route checks the body in a fixed order inside one
 * try block. Each failed check throws the local Invalid message, which becomes a 400 answer before
 * create_tasks is ever called. Only when every check passes are the songs sent to QQ Music
 * reference-lyrics resolution, turned into SongTuples for create_tasks, and handed to the
 * TaskManager to start. The control and clear routes only translate a TaskManager or store result
 * into an HTTP status.
 */
#include "store/task_creation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "execution/task_manager.hpp"
#include "matching/lyrics.hpp"
#include "matching/piracy.hpp"
#include "matching/qqmusic.hpp"
#include "matching/titles.hpp"
#include "store/db.hpp"
#include "store/songs_tasks.hpp"

namespace quorvane::store {

namespace {

// Carries a user-facing validation message; it is thrown by parse_monitor_songs and the route's
// checks and caught in create_tasks_route.
struct Invalid {
  std::string message;
};

RouteAnswer bad(const std::string& message) { return {400, Json{{"error", message}}}; }

// Gives empty text when `obj` is not an object or lacks `key`; otherwise the member goes through
// matching::json_text, whatever its JSON type.
std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  return matching::json_text(obj[key]);
}

// Reads a loosely typed flag: booleans as they are, any nonzero number as true (0.5 counts), and
// strings through core::is_truthy after stripping; a missing key, null, array or object is false.
bool yes(const Json& body, const char* key) {
  if (!body.contains(key)) return false;
  const Json& v = body[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return core::is_truthy(core::strip(v.get<std::string>()));
  return false;
}

// Any non-blank text in a text-or-array member.
bool has_text(const Json& value) {
  if (value.is_string()) return !core::strip(value.get<std::string>()).empty();
  // Arrays are searched recursively, so [["", " x"]] counts as text; numbers, booleans and objects
  // never do.
  if (value.is_array()) {
    for (const auto& v : value) {
      if (has_text(v)) return true;
    }
  }
  return false;
}

// Replaces only the first "{index}" placeholder (7 characters) with the 1-based row number, so row
// 3 gives "第 3 行…"; a message without the placeholder comes back unchanged.
std::string replace_index(std::string message, size_t index) {
  auto pos = message.find("{index}");
  if (pos != std::string::npos) message.replace(pos, 7, std::to_string(index));
  return message;
}

std::vector<matching::ReferenceLyricsSong> parse_monitor_songs(const Json& body) {
  // Without a "songs" member the whole body is read as one song, so a single-song form can post
  // its fields at the top level.
  Json songs = body.contains("songs") ? body["songs"] : Json::array({body});
  // A present but non-array "songs" member, or an empty array, fails here; the count limit applies
  // before duplicates are removed.
  if (!songs.is_array() || songs.empty()) throw Invalid{"至少填写一首歌曲"};
  if (songs.size() > static_cast<size_t>(MAX_BATCH_SONGS)) throw Invalid{"一次最多提交 20 首歌曲"};
  std::vector<matching::ReferenceLyricsSong> out;
  size_t index = 0;
  for (const auto& entry : songs) {
    // The index counts every entry, including those later dropped as duplicates, so messages name
    // the row as submitted.
    ++index;
    if (!entry.is_object()) throw Invalid{replace_index("第 {index} 行歌曲格式无效", index)};
    // The repair receives stripped texts and its result is stripped once more, so the emptiness
    // check below applies to the repaired song and artist.
    auto [song, artist] = matching::repair_misaligned_catalog_input(core::strip(text_member(entry, "song")),
                                                                    core::strip(text_member(entry, "artist")));
    song = core::strip(song);
    artist = core::strip(artist);
    std::string version = core::strip(text_member(entry, "version"));
    std::string query = core::strip(text_member(entry, "lyric_query"));
    // "lyrics" is read only when "lyric_query" is missing or blank.
    if (query.empty()) query = core::strip(text_member(entry, "lyrics"));
    std::string reference = core::strip(text_member(entry, "reference_lyrics"));
    if (song.empty() || artist.empty()) throw Invalid{replace_index("第 {index} 行缺少歌名或歌手", index)};
    // Lengths are counted with core::utf8_length, not in bytes; the reference text is checked for
    // length before its content.
    if (core::utf8_length(query) > 300) throw Invalid{replace_index("第 {index} 行歌词片段不能超过 300 个字符", index)};
    if (core::utf8_length(reference) > 50000)
      throw Invalid{replace_index("第 {index} 行参考全曲歌词不能超过 50,000 个字符", index)};
    if (!reference.empty() && !matching::reference_lyrics_is_valid(reference))
      throw Invalid{replace_index("第 {index} 行参考全曲歌词至少需要 20 个有效字符", index)};
    // A missing query is derived from the reference lyrics, and that derived query must pass the
    // same validity check as a typed one.
    if (!reference.empty() && query.empty()) query = matching::lyric_search_query(reference);
    if (!query.empty() && !matching::lyric_query_is_valid(query))
      throw Invalid{replace_index("第 {index} 行歌词片段至少需要 4 个有效字符", index)};
    // The source, URL, platform id and status are left empty here; the route later reads them from
    // the resolution result.
    matching::ReferenceLyricsSong s{song, artist, version, query, reference, "", "", "", ""};
    // An entry equal to an earlier one in all five user fields is dropped, keeping the first; the
    // remaining songs keep their order.
    bool duplicate = std::any_of(out.begin(), out.end(), [&](const matching::ReferenceLyricsSong& o) {
      return o.song == s.song && o.artist == s.artist && o.version == s.version && o.lyric_query == s.lyric_query &&
             o.reference_lyrics == s.reference_lyrics;
    });
    if (!duplicate) out.push_back(std::move(s));
  }
  return out;
}

// Returns `def` when neither key is present, when the chosen member is null, or when its text is
// blank after stripping; `key` wins whenever present, even if null, so the fallback is then never
// consulted.
std::string choice(const Json& body, const char* key, const char* fallback_key, const char* def) {
  const Json* value = nullptr;
  if (body.contains(key)) {
    value = &body[key];
  } else if (fallback_key && body.contains(fallback_key)) {
    value = &body[fallback_key];
  }
  if (!value || value->is_null()) return def;
  std::string text = core::strip(matching::json_text(*value));
  return text.empty() ? def : text;
}

}  // namespace

RouteAnswer create_tasks_route(const Json& body_in, execution::TaskManager& manager) {
  // A non-object body becomes an empty object, which passes the platform step with all platforms
  // and then fails on row 1 of the songs.
  Json body = body_in.is_object() ? body_in : Json::object();
  std::vector<std::string> platforms;
  TaskOptions options;
  std::vector<matching::ReferenceLyricsSong> songs;
  try {
    // 1. platforms
    if (!body.contains("platforms") || body["platforms"].is_null()) {
      platforms = PLATFORMS;
    } else if (body["platforms"].is_array()) {
      for (const auto& p : body["platforms"]) {
        if (!p.is_string()) continue;
        std::string label = p.get<std::string>();
        if (std::find(PLATFORMS.begin(), PLATFORMS.end(), label) != PLATFORMS.end() &&
            std::find(platforms.begin(), platforms.end(), label) == platforms.end())
          platforms.push_back(label);
      }
    }
    if (platforms.empty()) throw Invalid{"至少选择一个平台"};
    // 2. songs
    songs = parse_monitor_songs(body);
    // 3. target count
    if (body.contains("douyin_target_count") && !body["douyin_target_count"].is_null()) {
      const Json& v = body["douyin_target_count"];
      std::optional<long long> n;
      // Floats are truncated toward zero and strings are parsed after stripping; booleans, arrays
      // and unparsable strings leave `n` empty. The range check sees the truncated value, so 49.9
      // becomes 49 and is refused.
      if (v.is_number_integer() || v.is_number_unsigned()) {
        n = v.get<long long>();
      } else if (v.is_number_float()) {
        n = static_cast<long long>(std::trunc(v.get<double>()));
      } else if (v.is_string()) {
        n = core::parse_integer(core::strip(v.get<std::string>()));
      }
      if (!n) throw Invalid{"抖音目标发现数必须是整数"};
      if (*n < 50 || *n > 500) throw Invalid{"抖音目标发现数需在 50-500 之间"};
      options.douyin_target_count = static_cast<int>(*n);
    }
    // 4. search mode
    options.douyin_search_mode = body.contains("search_mode") ? choice(body, "search_mode", nullptr, "auto")
                                                              : choice(body, "douyin_search_mode", nullptr, "auto");
    if (std::find(DOUYIN_SEARCH_MODES.begin(), DOUYIN_SEARCH_MODES.end(), options.douyin_search_mode) ==
        DOUYIN_SEARCH_MODES.end())
      throw Invalid{"搜索方式无效"};
    // 5. discovery source
    options.douyin_discovery_source = choice(body, "douyin_discovery_source", nullptr, "chrome");
    const auto& sources = DOUYIN_DISCOVERY_SOURCES;
    if (std::find(sources.begin(), sources.end(), options.douyin_discovery_source) == sources.end())
      throw Invalid{"抖音发现来源无效"};
    // 6. Douyin links: link extraction is not part of this build yet.
    Json douyin_links = body.contains("douyin_import_urls") ? body["douyin_import_urls"]
                                                            : body.value("mobile_doubao_links", Json());
    if (options.douyin_discovery_source == "mobile_doubao" || options.douyin_discovery_source == "browser_extension" ||
        has_text(douyin_links))
      throw Invalid{"当前版本暂不支持抖音链接导入（手机豆包或 Chrome 插件），请改用其他抖音发现方式"};
    // 7. Qishui links: same.
    if (body.contains("qishui_import_urls") && has_text(body["qishui_import_urls"]))
      throw Invalid{"当前版本暂不支持汽水官方链接导入，请去掉汽水链接后重新提交"};
    // 8. comment sources
    if (body.contains("comment_sources") && body["comment_sources"].is_array()) {
      for (const auto& v : body["comment_sources"]) {
        std::string s = core::strip(matching::json_text(v));
        if ((s == "抖音" || s == "网易云" || s == "汽水") &&
            std::find(options.comment_sources.begin(), options.comment_sources.end(), s) ==
                options.comment_sources.end())
          options.comment_sources.push_back(s);
      }
    }
    // 9. cross-checks
    bool douyin = std::find(platforms.begin(), platforms.end(), "抖音") != platforms.end();
    if (options.douyin_discovery_source == "manual_chrome" && !douyin) throw Invalid{"Chrome 手动滚动需要选择抖音平台"};
  } catch (const Invalid& e) {
    return bad(e.message);
  }
  // 10. reference lyrics
  auto [resolved, summary] = matching::resolve_qq_reference_lyrics(songs, yes(body, "auto_qq_lyrics"), platforms);
  // 11. the work
  try {
    std::vector<SongTuple> tuples;
    for (const auto& s : resolved) {
      tuples.push_back({s.song, s.artist, s.version, s.lyric_query, s.reference_lyrics, s.reference_lyrics_source,
                        s.reference_lyrics_url, s.reference_lyrics_platform_id, s.reference_lyrics_status});
    }
    auto tasks = create_tasks(tuples, platforms, options);
    // Manual Chrome discovery uses the manager's deferred start; every other source starts at
    // once.
    if (options.douyin_discovery_source == "manual_chrome") {
      manager.start_many_deferred(tasks, platforms);
    } else {
      manager.start_many(tasks, platforms);
    }
    Json ids = Json::array();
    for (const auto& t : tasks) ids.push_back(t.task_id);
    // task_id and run_id describe only the first created task and are null when create_tasks
    // returned none; task_ids lists every id.
    Json answer{{"ok", true},
                {"task_id", tasks.empty() ? Json(nullptr) : Json(tasks.front().task_id)},
                {"run_id", tasks.empty() ? Json(nullptr) : Json(tasks.front().run_id)},
                {"task_ids", ids},
                {"count", static_cast<long long>(tasks.size())},
                {"qq_lyrics", summary}};
    return {200, answer};
  } catch (const std::exception& e) {
    core::log_exception("task creation failed", e);
    return {500, Json{{"error", std::string("任务创建失败：") + e.what()}}};
  }
}

RouteAnswer task_control_route(const std::string& action, const std::string& path_id,
                               execution::TaskManager& manager) {
  // An unparsable id becomes 0 and goes to the manager like any other; each action answers 409
  // whenever the manager reports false, and the status in a success answer is the one the action
  // leads to, not one read back.
  long long task_id = core::parse_integer(path_id).value_or(0);
  if (action == "stop") {
    if (!manager.stop(task_id)) return {409, Json{{"error", "任务不存在或已经结束"}}};
    return {200, Json{{"ok", true}, {"task_id", task_id}, {"status", "cancelling"}}};
  }
  if (action == "pause") {
    if (!manager.pause(task_id)) return {409, Json{{"error", "任务不存在或当前状态无法暂停"}}};
    return {200, Json{{"ok", true}, {"task_id", task_id}, {"status", "paused"}}};
  }
  if (action == "resume") {
    if (!manager.resume(task_id)) return {409, Json{{"error", "任务不存在、未暂停或已经结束"}}};
    return {200, Json{{"ok", true}, {"task_id", task_id}, {"status", "running"}}};
  }
  if (action == "manual-discovery-complete") {
    if (!manager.complete_manual_discovery(task_id)) return {409, Json{{"error", "任务不存在或当前不在手动采集阶段"}}};
    return {200, Json{{"ok", true}, {"task_id", task_id}, {"status", "verifying"}}};
  }
  // Unknown actions get 404 without touching the manager.
  return {404, Json{{"error", "not_found"}}};
}

RouteAnswer clear_history_route() {
  // Every failure maps to 409: a busy database gets a fixed retry message, any other error its own
  // text.
  try {
    auto c = clear_history_and_cache();
    return {200, Json{{"ok", true},
                      {"cleared", Json{{"tasks", c.tasks},
                                       {"evidence", c.evidence},
                                       {"legacy_candidates", c.legacy_candidates},
                                       {"cached_files", c.cached_files}}}}};
  } catch (const SqliteError& e) {
    if (e.busy()) return {409, Json{{"error", "数据库正忙，请刷新状态后重试"}}};
    return {409, Json{{"error", e.what()}}};
  } catch (const std::exception& e) {
    return {409, Json{{"error", e.what()}}};
  }
}

}  // namespace quorvane::store
