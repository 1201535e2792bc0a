/*
 * Stores findings, derives their piracy verdicts, records reviews and re-runs classification over
 * all records. upsert_evidence reads the raw answer and picks the qualification rule. It then
 * calls classify_evidence_piracy and lyric_columns_from_raw, and writes every column in one
 * insert-or-update keyed by platform and platform_id. The conflict branch keeps a review of '已确认'
 * or '已忽略' and resets any other review to '待复核'. classify_evidence_piracy is also called row by
 * row by repair_piracy_statuses, so a change to it takes effect on old records once
 * reclassify_all_evidence or the record repairs run.
 */
#include "store/evidence_store.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "store/db.hpp"
#include "store/evidence_rows.hpp"
#include "store/repair_steps.hpp"

namespace quorvane::store {

namespace {

// Truthiness of a raw-answer flag: null is false, and so are 0, 0.0, an empty string, an empty
// list and an empty object. A non-empty string such as "0" or "false" counts as true.
bool json_truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Exact, case-sensitive match against MUSIC_PLATFORMS; "抖音" is not in the list, so the
// title-mismatch branch of classify_evidence_piracy never applies to it.
bool is_music_platform(const std::string& platform) {
  return std::find(MUSIC_PLATFORMS.begin(), MUSIC_PLATFORMS.end(), platform) != MUSIC_PLATFORMS.end();
}

// Rounds to one decimal for the basis text, for example 65.43 gives "65.4" and 72.0 gives "72.0";
// the buffer is far larger than any value a percentage can print.
std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// Every column that a new finding writes, in table order (id excluded).
const char* const UPSERT_SQL = R"(INSERT INTO evidence_records (
  song_id, source_task_id, platform, platform_id, title, artist, album, url, qishui_url, video_type,
  anchor_title, anchor_artist, anchor_version, anchor_collects, anchor_comments, anchor_shares,
  anchor_matches_sound, anchor_piracy_status, anchor_piracy_basis, original_qishui_url, recommended_qishui_url,
  recommended_qishui_likes, recommended_qishui_comments, recommended_qishui_shares, qishui_lookup_note,
  likes, comments, collects, shares, uses, published_at, qualified, rule, evidence_level, match_basis,
  piracy_status, piracy_basis, lyric_status, lyric_similarity_percent, lyric_longest_chars, lyric_reference_chars,
  lyric_line_similarity_percent, lyric_longest_lines, lyric_reference_lines, review_status, raw_payload_path,
  created_at, updated_at, douyin_blogger_name, douyin_description
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,
          ?, ?, ?, ?, ?, ?, ?, ?, ?, '待复核', ?, ?, ?, ?, ?)
ON CONFLICT(platform, platform_id) DO UPDATE SET
  song_id = excluded.song_id, source_task_id = excluded.source_task_id, title = excluded.title,
  artist = excluded.artist, album = excluded.album, url = excluded.url, qishui_url = excluded.qishui_url,
  video_type = excluded.video_type, anchor_title = excluded.anchor_title, anchor_artist = excluded.anchor_artist,
  anchor_version = excluded.anchor_version, anchor_collects = excluded.anchor_collects,
  anchor_comments = excluded.anchor_comments, anchor_shares = excluded.anchor_shares,
  anchor_matches_sound = excluded.anchor_matches_sound, anchor_piracy_status = excluded.anchor_piracy_status,
  anchor_piracy_basis = excluded.anchor_piracy_basis, original_qishui_url = excluded.original_qishui_url,
  recommended_qishui_url = excluded.recommended_qishui_url,
  recommended_qishui_likes = excluded.recommended_qishui_likes,
  recommended_qishui_comments = excluded.recommended_qishui_comments,
  recommended_qishui_shares = excluded.recommended_qishui_shares, qishui_lookup_note = excluded.qishui_lookup_note,
  likes = excluded.likes, comments = excluded.comments, collects = excluded.collects, shares = excluded.shares,
  uses = excluded.uses, published_at = excluded.published_at, qualified = excluded.qualified, rule = excluded.rule,
  evidence_level = excluded.evidence_level, match_basis = excluded.match_basis,
  piracy_status = excluded.piracy_status, piracy_basis = excluded.piracy_basis, lyric_status = excluded.lyric_status,
  lyric_similarity_percent = excluded.lyric_similarity_percent, lyric_longest_chars = excluded.lyric_longest_chars,
  lyric_reference_chars = excluded.lyric_reference_chars,
  lyric_line_similarity_percent = excluded.lyric_line_similarity_percent,
  lyric_longest_lines = excluded.lyric_longest_lines, lyric_reference_lines = excluded.lyric_reference_lines,
  review_status = CASE WHEN evidence_records.review_status IN ('已确认', '已忽略')
                       THEN evidence_records.review_status ELSE '待复核' END,
  raw_payload_path = excluded.raw_payload_path, updated_at = excluded.updated_at,
  douyin_blogger_name = excluded.douyin_blogger_name, douyin_description = excluded.douyin_description)";

}  // namespace

// Both titles lose their trailing version labels and are compared by name key. A song whose key
// comes out empty never matches, so an empty or blank target title cannot make two titles equal.
bool same_song_title(const std::string& song, const std::string& platform_title) {
  std::string song_key = bridge::title_base_key(song);
  if (song_key.empty()) return false;
  return song_key == bridge::title_base_key(platform_title);
}

// Checks run in a fixed order and the first that decides wins. The three evidence levels that need
// review come first, then the Douyin proof, then a title mismatch on a music platform, and the
// authorized catalog is asked only after all of these.
bridge::Verdict classify_evidence_piracy(const std::string& song, const std::string& platform,
                                         const std::string& platform_artist, const std::string& platform_title,
                                         const std::string& evidence_level, const Json& raw) {
  if (evidence_level == "待核验") return {"待复核", "手机豆包导入：官方详情尚待人工核验"};
  if (evidence_level == "同名待复核")
    return {"待复核", "官方详情仅确认同名，平台歌手与目标歌手不符，需用版本、歌词或音频复核"};
  if (evidence_level == "纯音乐待复核")
    return {"待复核", "平台官方详情无歌词，歌名命中且标注纯音乐/DJ/Remix/伴奏，需人工核验音频"};
  // A Douyin hit counts as proven only at level "强证据" or when match_signals is an object whose
  // target_artist or reliable_music_title is truthy; otherwise it stops here with a review
  // verdict.
  if (platform == "抖音") {
    const Json& signals = member(raw, "match_signals");
    bool proven = evidence_level == "强证据" ||
                  (signals.is_object() && (json_truthy(member(signals, "target_artist")) ||
                                           json_truthy(member(signals, "reliable_music_title"))));
    if (!proven) return {"待复核", "抖音官方文案或标签命中，但原声账号不等于歌曲歌手，待核验音频或版本"};
  }
  // A music-platform title that is not blank and names a different song than the target is judged
  // on lyric coverage. A char_percent below 80 sends it to review whatever the catalog says, for
  // example 65.43 gives the basis "…歌词覆盖率 65.4%…". A missing or non-numeric percent leaves
  // coverage empty and falls through to the catalog.
  if (is_music_platform(platform) && !core::strip(platform_title).empty() && !same_song_title(song, platform_title)) {
    const Json& percent = member(object_member(raw, "lyric_coverage"), "char_percent");
    std::optional<double> coverage;
    if (percent.is_number()) coverage = percent.get<double>();
    if (coverage && *coverage < 80.0)
      return {"待复核", "官方详情：曲名与目标歌名不同，歌词覆盖率 " + one_decimal(*coverage) + "%，需人工核验"};
    // The platform title is passed as "" here because it is already known to differ, so the
    // catalog judges by artist alone.
    auto verdict = bridge::classify_piracy(song, platform_artist, "", platform);
    if (verdict.status == "是") {
      if (coverage) return {"是", "官方详情：曲名不同，歌词覆盖率 " + one_decimal(*coverage) + "%，平台歌手未授权"};
      return {"是", "官方详情：" + verdict.basis};
    }
    if (verdict.status == "否") return {"否", "官方详情：曲名不同，但平台歌手在授权名单"};
    // Any catalog status other than "是" or "否" becomes a review verdict with the title-mismatch
    // basis.
    return {"待复核", "官方详情曲名与目标歌名不同，歌词/音频证据不足"};
  }
  // Douyin titles are note captions rather than song titles, so they are withheld from the catalog
  // check; other platforms pass their title.
  return bridge::classify_piracy(song, platform_artist, platform == "抖音" ? "" : platform_title, platform);
}

// Writes one finding; a second call with the same platform and platform_id updates the existing
// row in place rather than adding one.
void upsert_evidence(const execution::MonitorInput& task, const execution::Evidence& e,
                     const std::string& raw_payload_path) {
  // A non-empty object on the evidence is used as the raw answer; otherwise the file is read, and
  // a missing or bad file gives {}, which makes every flag below false.
  Json raw = e.raw_payload.is_object() && !e.raw_payload.empty() ? e.raw_payload : read_raw_payload(raw_payload_path);

  std::optional<long long> collects = e.collects;
  // A "汽水" finding without a collect count is stored and qualified with 0, the same value
  // repair_qishui_collects writes into old rows.
  if (e.platform == "汽水" && !collects) collects = 0;

  bool qualified = false;
  std::string rule;
  // An unverified mobile import or a same-title artist ambiguity skips the thresholds: qualified
  // stays false and the rule is the same label as the matching evidence level.
  if (json_truthy(member(raw, "mobile_import_pending"))) {
    rule = "待核验";
  } else if (json_truthy(member(raw, "same_title_artist_ambiguity"))) {
    rule = "同名待复核";
  } else {
    auto q = bridge::qualify(e.platform, e.likes, collects, e.published_at);
    qualified = q.passed;
    rule = q.rule;
  }

  auto verdict = classify_evidence_piracy(task.song, e.platform, e.artist, e.title, e.evidence_level, raw);
  auto lyric = lyric_columns_from_raw(raw);
  std::string now = core::now_local_iso();

  // A fresh connection per call, because worker threads call this concurrently and share no
  // connection.
  auto conn = connect();
  auto stmt = conn.prepare(UPSERT_SQL);
  // Arguments bind positionally, so their order must follow the column list of UPSERT_SQL exactly;
  // review_status is a literal there and takes no argument.
  stmt.bind_all(task.song_id, task.task_id, e.platform, e.platform_id, e.title, e.artist, e.album, e.url, e.qishui_url,
                e.video_type, e.anchor_title, e.anchor_artist, e.anchor_version, e.anchor_collects,
                e.anchor_comments, e.anchor_shares, e.anchor_matches_sound, e.anchor_piracy_status,
                e.anchor_piracy_basis, e.original_qishui_url, e.recommended_qishui_url, e.recommended_qishui_likes,
                e.recommended_qishui_comments, e.recommended_qishui_shares, e.qishui_lookup_note, e.likes,
                e.comments, collects, e.shares, e.uses, e.published_at, qualified ? 1 : 0, rule, e.evidence_level,
                e.match_basis, verdict.status, verdict.basis, lyric.lyric_status, lyric.similarity_percent,
                lyric.longest_chars, lyric.reference_chars, lyric.line_similarity_percent, lyric.longest_lines,
                lyric.reference_lines, raw_payload_path, now, now, e.douyin_blogger_name, e.douyin_description);
  stmt.run();
}

// Returns how many rows changed. An unknown status returns 0 without touching the database. Ids of
// zero or less and repeats are dropped with first order kept, so {5, 5, -1, 7} updates 5 and then
// 7. An id with no row adds 0 to the count.
int review_evidence_many(const std::vector<long long>& record_ids, const std::string& review_status) {
  if (std::find(REVIEW_STATUSES.begin(), REVIEW_STATUSES.end(), review_status) == REVIEW_STATUSES.end()) return 0;
  std::vector<long long> ids;
  std::set<long long> seen;
  for (long long id : record_ids)
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return 0;
  auto conn = connect();
  // All updates commit together, and every changed row gets the same updated_at.
  Transaction tx(conn);
  auto stmt = conn.prepare("UPDATE evidence_records SET review_status = ?, updated_at = ? WHERE id = ?");
  std::string now = core::now_local_iso();
  int changed = 0;
  for (long long id : ids) {
    // Reset before rebinding so that the one prepared statement can run once per id.
    stmt.reset();
    stmt.bind_all(review_status, now, id);
    stmt.run();
    changed += conn.changes();
  }
  tx.commit();
  return changed;
}

// True only when the row exists and the status is one of REVIEW_STATUSES.
bool review_evidence(long long record_id, const std::string& review_status) {
  return review_evidence_many({record_id}, review_status) > 0;
}

// The count is taken before the transaction and covers every record, whether or not its verdict
// changed.
long long reclassify_all_evidence() {
  auto conn = connect();
  long long count = 0;
  {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM evidence_records");
    stmt.step();
    count = stmt.int64(0);
  }
  Transaction tx(conn);
  // Record verdicts are re-derived before the Douyin anchor verdicts; both use the catalog as it
  // stands now.
  repair_piracy_statuses(conn);
  repair_qishui_anchors(conn);
  tx.commit();
  return count;
}

}  // namespace quorvane::store
