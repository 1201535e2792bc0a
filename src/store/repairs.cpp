/*
 * Repairs to the evidence store, run on the caller's connection. Most steps first read the rows
 * they need into a vector and close that statement before writing. Each then re-derives fields
 * from the raw answer file named by raw_payload_path, from the authorized catalog through the
 * bridge or from the configured host URLs. Most update only rows whose values come out different
 * and stamp updated_at with a time taken once per step. run_record_repairs orders the record steps
 * so later steps see earlier results, and run_lyric_repairs cleans reference lyrics before the
 * lyric columns are rebuilt from the raw answers.
 */
#include "store/repairs.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "store/db.hpp"
#include "store/evidence_rows.hpp"
#include "store/evidence_store.hpp"
#include "store/matching_bridge.hpp"
#include "store/repair_steps.hpp"

namespace quorvane::store {

namespace {

// Same truthiness as the store's flags: null, zero, empty text, empty list and empty object are
// false.
bool json_true(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A value counts as present when it is a non-blank text, a number or a
// non-empty object or list.
bool present(const Json& v) {
  // Unlike json_true, whitespace-only text is absent while the number 0 is present; false is
  // absent.
  if (v.is_null()) return false;
  if (v.is_string()) return !core::strip(v.get_ref<const std::string&>()).empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_object() || v.is_array()) return !v.empty();
  return true;
}

// Returns the first present value in argument order, else a static null, so the reference stays
// valid after return.
const Json& first_present(std::initializer_list<const Json*> values) {
  static const Json none = nullptr;
  for (const Json* v : values)
    if (present(*v)) return *v;
  return none;
}

std::string stripped_text(const Json& v) { return core::strip(json_as_text(v)); }

// The text of an album value: an object gives the first present of `keys`.
std::string album_text(const Json& value, std::initializer_list<const char*> keys) {
  if (value.is_object()) {
    for (const char* key : keys) {
      const Json& v = member(value, key);
      if (present(v)) return stripped_text(v);
    }
    return "";
  }
  return stripped_text(value);
}

// Form-style percent encoding: unreserved ASCII passes, a space becomes '+', and every other byte
// becomes %XX with uppercase hex. For example "a b/c" gives "a+b%2Fc". Multi-byte UTF-8 is encoded
// byte by byte.
std::string form_encode(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Trailing slashes are removed so that appending "/song/" and similar never doubles the slash.
std::string base_url(const char* name) { return core::strip_trailing_slashes(config().host_url(name)); }

// The platform's lyrics inside a raw answer.
std::string platform_lyrics(const std::string& platform, const Json& raw) {
  // Each platform keeps its lyrics at its own path in the raw answer; any missing level gives an
  // empty object or null, so the result is "" rather than an error.
  if (platform == "网易") return json_as_text(member(object_member(object_member(raw, "lyric_detail"), "lrc"), "lyric"));
  if (platform == "汽水") return json_as_text(member(object_member(object_member(raw, "detail"), "lyric"), "content"));
  return json_as_text(member(raw, "lyrics"));
}

// Same labels as MUSIC_PLATFORMS, written as an SQL list for IN clauses.
const char* const MUSIC_PLATFORM_SQL_LIST = "('网易', '汽水', '酷狗', '酷我', 'QQ音乐')";

}  // namespace

// ---- step 4 ----
void repair_legacy_candidates(Connection& conn) {
  // The JOIN skips candidates whose song no longer exists; rows are read in id order.
  auto select = conn.prepare(
      "SELECT c.song_id, c.platform, c.platform_id, c.title, c.artist, c.url, c.likes, c.comments, c.collects, "
      "c.shares, c.uses, c.published_at, c.evidence, c.basis, c.source_file, c.created_at "
      "FROM candidates c JOIN songs s ON s.id = c.song_id ORDER BY c.id");
  // DO NOTHING keeps an existing record for the same platform and platform_id untouched, so
  // rerunning this step never duplicates or overwrites records.
  auto insert = conn.prepare(
      "INSERT INTO evidence_records (song_id, source_task_id, platform, platform_id, title, artist, url, likes, "
      "comments, collects, shares, uses, published_at, qualified, rule, evidence_level, match_basis, review_status, "
      "raw_payload_path, created_at, updated_at) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '中证据', ?, "
      "?, ?, ?, ?) ON CONFLICT(platform, platform_id) DO NOTHING");
  while (select.step()) {
    std::string platform = select.text(1);
    std::string published = select.is_null(11) ? "" : select.text(11);
    auto q = bridge::qualify(platform, select.opt_int(6), select.opt_int(8), published);
    // The candidate's evidence column is reused as the review status; any value outside the three
    // known statuses becomes "待复核".
    std::string review = select.text(12);
    if (review != "待复核" && review != "已确认" && review != "已忽略") review = "待复核";
    std::string created = select.text(15);
    insert.reset();
    // The candidate's basis becomes match_basis, its source file becomes raw_payload_path, and
    // created_at fills both timestamps.
    insert.bind_all(select.int64(0), platform, select.text(2), select.text(3), select.text(4), select.text(5),
                    select.opt_int(6), select.opt_int(7), select.opt_int(8), select.opt_int(9), select.opt_int(10),
                    published, q.passed ? 1 : 0, q.rule, select.text(13), review, select.text(14), created, created);
    insert.run();
  }
}

// ---- step 5 ----
void repair_misaligned_task_inputs(Connection& conn) {
  struct TaskRow {
    long long id;
    std::string song, artist, version;
  };
  std::vector<TaskRow> tasks;
  {
    // All tasks are loaded first and this statement closed, so the updates below do not run while
    // a select on the same table is open.
    auto stmt = conn.prepare("SELECT id, song, artist, version FROM monitor_tasks ORDER BY id");
    while (stmt.step()) tasks.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3)});
  }
  std::string now = core::now_local_iso();
  for (const auto& task : tasks) {
    auto [song, artist] = bridge::repair_misaligned_catalog_input(task.song, task.artist);
    // Tasks the catalog leaves unchanged are skipped, which makes this step idempotent.
    if (song == task.song && artist == task.artist) continue;
    long long song_id = 0;
    // Reuses the newest song with the same title, artist and version, else inserts a new active
    // one.
    auto find = conn.prepare(
        "SELECT id FROM songs WHERE title = ? AND artist = ? AND version = ? ORDER BY id DESC LIMIT 1");
    find.bind_all(song, artist, task.version);
    if (find.step()) {
      song_id = find.int64(0);
    } else {
      auto insert = conn.prepare("INSERT INTO songs (title, artist, version, active, created_at) VALUES (?, ?, ?, 1, ?)");
      insert.bind_all(song, artist, task.version, now);
      insert.run();
      song_id = conn.last_insert_rowid();
    }
    auto update = conn.prepare("UPDATE monitor_tasks SET song_id = ?, song = ?, artist = ? WHERE id = ?");
    update.bind_all(song_id, song, artist, task.id);
    update.run();
    // Only records of this task that point to another song are moved, so records already on the
    // right song keep their updated_at.
    auto records = conn.prepare(
        "UPDATE evidence_records SET song_id = ?, updated_at = ? WHERE source_task_id = ? AND song_id <> ?");
    records.bind_all(song_id, now, task.id, song_id);
    records.run();
    core::log_info("task input repaired task_id=" + std::to_string(task.id));
  }
}

// ---- step 6 ----
void repair_old_qishui_links(Connection& conn) {
  std::string old_prefix = base_url("QISHUI_WEB") + "/song/";
  std::string new_prefix = base_url("DOUYIN_WEB") + "/qishui/song/";
  std::string now = core::now_local_iso();
  auto move = [&](const std::string& column, bool qishui_only) {
    // ?1 is the new prefix, ?2 the old and ?3 the time; only values that start with the old prefix
    // change. For example old_prefix + "123" becomes new_prefix + "123". The url column is moved
    // only on "汽水" rows, since other platforms' page links never carry a "汽水" address.
    std::string sql = "UPDATE evidence_records SET " + column + " = ?1 || substr(" + column + ", length(?2) + 1), " +
                      "updated_at = ?3 WHERE substr(" + column + ", 1, length(?2)) = ?2";
    if (qishui_only) sql += " AND platform = '汽水'";
    auto stmt = conn.prepare(sql);
    stmt.bind_all(new_prefix, old_prefix, now);
    stmt.run();
  };
  move("url", true);
  move("original_qishui_url", false);
  move("recommended_qishui_url", false);
  move("qishui_url", false);
}

// ---- step 7 ----
void repair_qishui_collects(Connection& conn) {
  auto stmt = conn.prepare(
      "UPDATE evidence_records SET collects = 0, updated_at = ? WHERE platform = '汽水' AND collects IS NULL");
  stmt.bind(1, core::now_local_iso());
  stmt.run();
}

// ---- step 8 ----
void repair_music_links_and_albums(Connection& conn) {
  struct Row {
    long long id;
    std::string platform, platform_id, url, album, raw_path;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn.prepare(
        "SELECT id, platform, platform_id, url, album, raw_payload_path FROM evidence_records "
        "WHERE platform IN ('酷狗', '酷我', '网易', '汽水') ORDER BY id");
    while (stmt.step()) {
      Row r{stmt.int64(0), stmt.text(1), core::strip(stmt.text(2)), stmt.text(3), stmt.text(4), stmt.text(5)};
      // Rows with a blank platform_id are skipped, because the rebuilt links are made from it.
      if (!r.platform_id.empty()) rows.push_back(std::move(r));
    }
  }
  auto update = conn.prepare("UPDATE evidence_records SET url = ?, album = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  for (const auto& r : rows) {
    Json raw = read_raw_payload(r.raw_path);
    const Json& search = object_member(raw, "search_result");
    const Json& detail = object_member(raw, "detail");
    const Json& data = object_member(detail, "data");
    std::string url = r.url;
    std::string album = core::strip(r.album);
    if (r.platform == "酷狗") {
      std::string album_id = stripped_text(
          first_present({&member(search, "album_id"), &member(search, "AlbumID"), &member(data, "album_id")}));
      // A "酷狗" link is always rebuilt from the hash, with album_id appended only when the search
      // result or detail carries one; the album is filled only when empty.
      url = base_url("KUGOU_WEB") + "/song/#hash=" + form_encode(r.platform_id);
      if (!album_id.empty()) url += "&album_id=" + form_encode(album_id);
      if (album.empty())
        album = stripped_text(first_present(
            {&member(data, "album_name"), &member(search, "albumname"), &member(search, "AlbumName")}));
    } else if (r.platform == "酷我") {
      // "酷我" links are rebuilt from the platform id; "网易" and "汽水" keep their stored url and only
      // gain a missing album.
      url = base_url("KUWO_MOBILE") + "/newh5app/play_detail/" + r.platform_id;
      if (album.empty())
        album = album_text(first_present({&member(data, "album"), &member(data, "albumName"), &member(search, "album"),
                                          &member(search, "ALBUM")}),
                           {"name", "albumName"});
    } else if (r.platform == "网易") {
      if (album.empty()) album = album_text(first_present({&member(search, "al"), &member(search, "album")}), {"name", "title"});
    } else if (r.platform == "汽水") {
      const Json& track = object_member(object_member(detail, "seo_track"), "track");
      if (album.empty())
        album = album_text(first_present({&member(track, "album"), &member(track, "album_name"), &member(track, "albumName")}),
                           {"name", "title", "album_name"});
    }
    url = core::strip(url);
    album = core::strip(album);
    // Compared with the stored values so that unchanged rows keep their updated_at.
    if (url == r.url && album == r.album) continue;
    update.reset();
    update.bind_all(url, album, now, r.id);
    update.run();
  }
}

// ---- step 9 ----
void repair_douyin_note_fields(Connection& conn) {
  struct Row {
    long long id;
    std::string blogger, description, raw_path;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn.prepare(
        "SELECT id, douyin_blogger_name, douyin_description, raw_payload_path FROM evidence_records "
        "WHERE platform = '抖音' AND (douyin_blogger_name = '' OR douyin_description = '') AND raw_payload_path <> '' "
        "ORDER BY id");
    while (stmt.step()) rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3)});
  }
  auto update = conn.prepare(
      "UPDATE evidence_records SET douyin_blogger_name = ?, douyin_description = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  for (const auto& r : rows) {
    Json raw = read_raw_payload(r.raw_path);
    const Json& item = member(raw, "item");
    if (!item.is_object()) continue;
    const Json& author = member(item, "author");
    // author may be an object carrying nickname or a plain value.
    std::string blogger = core::strip(author.is_object() ? json_as_text(member(author, "nickname")) : json_as_text(author));
    std::string description = core::strip(json_as_text(member(item, "desc")));
    // A raw answer that yields neither field leaves the row as it is.
    if (blogger.empty() && description.empty()) continue;
    if (blogger == r.blogger && description == r.description) continue;
    update.reset();
    update.bind_all(blogger, description, now, r.id);
    update.run();
  }
}

// ---- step 10 ----
void repair_piracy_statuses(Connection& conn) {
  struct Row {
    long long id;
    std::string song, platform, artist, title, level, raw_path, status, basis;
  };
  std::vector<Row> rows;
  {
    // The inner JOIN skips records whose song is gone; the song title read here is the target
    // title, after step 5 has re-pointed song ids.
    auto stmt = conn.prepare(
        "SELECT e.id, s.title, e.platform, e.artist, e.title, e.evidence_level, e.raw_payload_path, e.piracy_status, "
        "e.piracy_basis FROM evidence_records e JOIN songs s ON s.id = e.song_id ORDER BY e.id");
    while (stmt.step())
      rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.text(5),
                      stmt.text(6), stmt.text(7), stmt.text(8)});
  }
  auto update =
      conn.prepare("UPDATE evidence_records SET piracy_status = ?, piracy_basis = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  for (const auto& r : rows) {
    Json raw = read_raw_payload(r.raw_path);
    // Re-derives the verdict with the stored evidence level and the current raw answer file, so
    // catalog changes and raw-file changes both show up here.
    auto verdict = classify_evidence_piracy(r.song, r.platform, r.artist, r.title, r.level, raw);
    if (verdict.status == r.status && verdict.basis == r.basis) continue;
    update.reset();
    update.bind_all(verdict.status, verdict.basis, now, r.id);
    update.run();
  }
}

// ---- step 11 ----
void repair_qishui_anchors(Connection& conn) {
  struct Row {
    long long id;
    std::string title, artist, status, basis;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn.prepare(
        "SELECT id, anchor_title, anchor_artist, anchor_piracy_status, anchor_piracy_basis FROM evidence_records "
        "WHERE platform = '抖音' AND qishui_url <> '' ORDER BY id");
    while (stmt.step()) rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
  }
  auto update = conn.prepare(
      "UPDATE evidence_records SET anchor_piracy_status = ?, anchor_piracy_basis = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  for (const auto& r : rows) {
    bridge::Verdict verdict;
    std::string title = core::strip(r.title);
    if (!title.empty()) {
      // The anchor is judged as a "汽水" track by its title and artist, with no platform title.
      verdict = bridge::classify_piracy(title, core::strip(r.artist), "", "汽水");
    } else {
      verdict = {"待复核", "汽水官方详情缺少歌名，无法匹配全版本歌单"};
    }
    if (verdict.status == r.status && verdict.basis == r.basis) continue;
    update.reset();
    update.bind_all(verdict.status, verdict.basis, now, r.id);
    update.run();
  }
}

// ---- step 14 ----
void repair_qq_reference_lyrics(Connection& conn) {
  struct TaskRow {
    long long id;
    std::string song, artist, lyrics, query;
  };
  std::vector<TaskRow> tasks;
  {
    // Only tasks whose reference lyrics came from "QQ音乐" and were fetched and are not empty.
    auto stmt = conn.prepare(
        "SELECT id, song, artist, reference_lyrics, lyric_query FROM monitor_tasks WHERE reference_lyrics_source = "
        "'QQ音乐' AND reference_lyrics_status = 'fetched' AND reference_lyrics <> '' ORDER BY id");
    while (stmt.step()) tasks.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
  }
  // Pairs of task and platform whose records were deleted; the set keeps each pair once, so each
  // run is recounted once after all deletions.
  std::set<std::pair<long long, std::string>> removed;
  std::string now = core::now_local_iso();
  static const char* const MARKERS[] = {"；歌词覆盖 ", "；歌词雷同度 ", "；歌词连续雷同度 "};
  for (const auto& task : tasks) {
    std::string cleaned = bridge::clean_qq_lyrics(task.lyrics, task.song, task.artist);
    // If cleaning leaves nothing, the task and its records are left untouched.
    if (core::strip(cleaned).empty()) continue;
    std::string query = bridge::lyric_search_query(cleaned);
    // The task row is updated only when the cleaned lyrics or the derived query differ.
    if (cleaned != task.lyrics || query != task.query) {
      auto update = conn.prepare("UPDATE monitor_tasks SET reference_lyrics = ?, lyric_query = ? WHERE id = ?");
      update.bind_all(cleaned, query, task.id);
      update.run();
    }
    struct Record {
      long long id;
      std::string platform, artist, basis, raw_path;
    };
    std::vector<Record> records;
    {
      auto stmt = conn.prepare(std::string("SELECT id, platform, artist, match_basis, raw_payload_path FROM "
                                           "evidence_records WHERE source_task_id = ? AND platform IN ") +
                               MUSIC_PLATFORM_SQL_LIST + " ORDER BY id");
      stmt.bind(1, task.id);
      while (stmt.step()) records.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4)});
    }
    for (const auto& record : records) {
      Json raw = read_raw_payload(record.raw_path);
      std::string lyrics = platform_lyrics(record.platform, raw);
      if (core::strip(lyrics).empty()) continue;
      Json coverage = bridge::lyric_coverage(cleaned, lyrics);
      bool substantial = bridge::lyric_coverage_is_substantial(coverage);
      // A record without substantial coverage is deleted when the raw answer flagged a title
      // mismatch or its artist does not match the task's artist. A weak match of the right artist
      // and title is kept with its basis refreshed.
      if (!substantial &&
          (json_true(member(raw, "lyric_title_mismatch")) || !bridge::artist_matches(record.artist, task.artist))) {
        auto del = conn.prepare("DELETE FROM evidence_records WHERE id = ?");
        del.bind(1, record.id);
        del.run();
        removed.emplace(task.id, record.platform);
        continue;
      }
      std::string basis = record.basis;
      // The old coverage text is cut at the first marker found, taken in MARKERS order, before the
      // new label is appended. For example "X；歌词覆盖 50%" becomes "X；" plus the new label.
      for (const char* marker : MARKERS) {
        auto pos = basis.find(marker);
        if (pos != std::string::npos) {
          basis = basis.substr(0, pos);
          break;
        }
      }
      basis += "；" + bridge::lyric_coverage_label(coverage);
      if (basis != record.basis) {
        auto update = conn.prepare("UPDATE evidence_records SET match_basis = ?, updated_at = ? WHERE id = ?");
        update.bind_all(basis, now, record.id);
        update.run();
      }
      // The raw answer is rewritten only when its stored coverage differs. A write failure is
      // logged and the loop goes on, leaving the database updates in place.
      if (member(raw, "lyric_coverage") != coverage && !record.raw_path.empty()) {
        raw["lyric_coverage"] = coverage;
        try {
          core::atomic_write_file(record.raw_path, core::dump_json_pretty(raw, 2));
        } catch (const std::exception& error) {
          core::log_warning("raw answer not rewritten path=" + record.raw_path + " error=" + error.what());
        }
      }
    }
  }
  // After all deletions, each affected run's verified and qualified counts are recounted from the
  // records that remain.
  for (const auto& [task_id, platform] : removed) {
    auto stmt = conn.prepare(
        "UPDATE platform_runs SET verified_count = (SELECT COUNT(*) FROM evidence_records WHERE source_task_id = ?1 "
        "AND platform = ?2), qualified_count = (SELECT COALESCE(SUM(qualified), 0) FROM evidence_records WHERE "
        "source_task_id = ?1 AND platform = ?2) WHERE task_id = ?1 AND platform = ?2");
    stmt.bind_all(task_id, platform);
    stmt.run();
  }
}

// ---- step 15 ----
void repair_lyric_columns(Connection& conn) {
  struct Row {
    long long id;
    std::string platform, raw_path;
    LyricColumns stored;
  };
  std::vector<Row> rows;
  {
    auto stmt = conn.prepare(
        std::string("SELECT id, platform, raw_payload_path, lyric_status, lyric_similarity_percent, "
                    "lyric_longest_chars, lyric_reference_chars, lyric_line_similarity_percent, lyric_longest_lines, "
                    "lyric_reference_lines FROM evidence_records WHERE platform IN ") +
        MUSIC_PLATFORM_SQL_LIST + " AND raw_payload_path <> '' ORDER BY id");
    while (stmt.step()) {
      LyricColumns c;
      // Stored values are read as they are, with NULL columns giving empty optionals, so they
      // compare directly with the values derived below.
      c.lyric_status = stmt.text(3);
      c.similarity_percent = stmt.opt_real(4);
      c.longest_chars = stmt.opt_int(5);
      c.reference_chars = stmt.opt_int(6);
      c.line_similarity_percent = stmt.opt_real(7);
      c.longest_lines = stmt.opt_int(8);
      c.reference_lines = stmt.opt_int(9);
      rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), c});
    }
  }
  auto update = conn.prepare(
      "UPDATE evidence_records SET lyric_status = ?, lyric_similarity_percent = ?, lyric_longest_chars = ?, "
      "lyric_reference_chars = ?, lyric_line_similarity_percent = ?, lyric_longest_lines = ?, "
      "lyric_reference_lines = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  for (const auto& r : rows) {
    Json raw = read_raw_payload(r.raw_path);
    // A missing, unreadable or empty raw answer leaves the row as it is.
    if (raw.empty()) continue;
    // Old raw answers carry no lyric_status, so one is derived in memory. Platform lyrics give
    // "有歌词", a lyric error gives "歌词获取失败", and a lyric section with no lyrics gives "无歌词";
    // anything else gives "未核验". The file itself is not rewritten.
    if (!raw.contains("lyric_status")) {
      std::string derived;
      if (!core::strip(bridge::clean_lyrics(platform_lyrics(r.platform, raw))).empty()) {
        derived = "有歌词";
      } else if (json_true(member(raw, "lyric_error"))) {
        derived = "歌词获取失败";
      } else if (r.platform == "网易" && raw.contains("lyric_detail")) {
        derived = "无歌词";
      } else if (r.platform == "汽水" && member(object_member(raw, "detail"), "lyric").is_object()) {
        derived = "无歌词";
      } else {
        derived = "未核验";
      }
      raw["lyric_status"] = derived;
    }
    LyricColumns c = lyric_columns_from_raw(raw);
    const LyricColumns& s = r.stored;
    // Every column is compared, with the percentages compared exactly, so the row is updated only
    // when a stored value differs.
    if (c.lyric_status == s.lyric_status && c.similarity_percent == s.similarity_percent &&
        c.longest_chars == s.longest_chars && c.reference_chars == s.reference_chars &&
        c.line_similarity_percent == s.line_similarity_percent && c.longest_lines == s.longest_lines &&
        c.reference_lines == s.reference_lines)
      continue;
    update.reset();
    update.bind_all(c.lyric_status, c.similarity_percent, c.longest_chars, c.reference_chars,
                    c.line_similarity_percent, c.longest_lines, c.reference_lines, now, r.id);
    update.run();
  }
}

// Order matters. Legacy candidates are imported before any step reads records. Task inputs are
// re-pointed before piracy statuses read song titles, and links and note fields are repaired
// before the verdicts are derived.
void run_record_repairs(Connection& conn) {
  repair_legacy_candidates(conn);
  repair_misaligned_task_inputs(conn);
  repair_old_qishui_links(conn);
  repair_qishui_collects(conn);
  repair_music_links_and_albums(conn);
  repair_douyin_note_fields(conn);
  repair_piracy_statuses(conn);
  repair_qishui_anchors(conn);
}

// Reference lyrics are cleaned and raw answers rewritten with new coverage first, so the lyric
// columns are rebuilt from the updated lyric_coverage.
void run_lyric_repairs(Connection& conn) {
  repair_qq_reference_lyrics(conn);
  repair_lyric_columns(conn);
}

}  // namespace quorvane::store
