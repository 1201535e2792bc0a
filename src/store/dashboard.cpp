/*
 * Builds JSON documents from the database: dashboard gathers active songs, evidence rows and
 * totals for the main view, and export_rows gathers evidence and placeholder rows for an export.
 * Both read rows through EVIDENCE_ROW_SELECT, then enrich them with add_display_fields and with
 * the history marks that load_history_marks and mark_rows supply. The dashboard's per-platform
 * history counts are taken from those marks. In export_rows, platform runs with no usable
 * evidence, or every run when task headers are requested, become placeholder rows built from the
 * run and its task, and the combined list is sorted by task before the history filter runs.
 */
#include "store/dashboard.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/config.hpp"
#include "store/db.hpp"
#include "store/evidence_rows.hpp"
#include "store/evidence_store.hpp"
#include "store/history_marks.hpp"
#include "store/matching_bridge.hpp"

namespace quorvane::store {

namespace {

// A platform not in PLATFORMS, including an empty one, means export_rows applies no platform
// filter.
bool is_platform_label(const std::string& platform) {
  return std::find(PLATFORMS.begin(), PLATFORMS.end(), platform) != PLATFORMS.end();
}

// A missing key or a value of another type gives an empty string, so callers need no checks.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Only integer values count; a missing key, null or any other type gives 0.
long long int_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return (it != row.end() && it->is_number_integer()) ? it->get<long long>() : 0;
}

bool history_filter_keeps(const std::string& filter, const Json& row) {
  // "" and "all" keep every row. "new_piracy" keeps new rows whose piracy_status is 是, the three
  // status names must match row_history_status exactly, and any other filter keeps nothing.
  if (filter.empty() || filter == "all") return true;
  std::string status = row_history_status(row);
  if (filter == "new_piracy") return status == "new" && text_of(row, "piracy_status") == "是";
  if (filter == "new" || filter == "historical" || filter == "unknown") return status == filter;
  return false;
}

// Holds one platform_runs row joined to its monitor task, with fields in the column order of the
// placeholder query.
struct RunRow {
  long long task_id;
  std::string platform;
  std::string status;
  std::string message;
  std::string error_code;
  std::string error_message;
  long long verified;
  long long qualified;
  std::string song;
  std::string artist;
  std::string version;
};

// The rule is chosen in order: a failed run first, then any other non-empty status besides
// completed, empty and partial, then a run with evidence, and finally no results. For example,
// status "running" with no message gives the unfinished rule, with a basis ending in "running".
Json placeholder_row(const RunRow& run, bool has_evidence, bool header) {
  std::string rule;
  std::string basis;
  if (run.status == "failed") {
    rule = "平台请求失败";
    basis = !run.error_message.empty() ? run.error_message : !run.message.empty() ? run.message : "平台请求失败";
  } else if (run.status != "completed" && run.status != "empty" && run.status != "partial" && !run.status.empty()) {
    rule = "平台任务未完成";
    basis = !run.message.empty() ? run.message : "平台任务状态：" + run.status;
  } else if (has_evidence) {
    rule = "任务基准";
    basis = "导出任务输入的歌名和歌手";
  } else {
    rule = "未发现官方结果";
    basis = "本轮校验和合格结果均为 0";
  }
  Json row = Json::object();
  // A null id reads as 0 in the export sort, so a placeholder that is not a header sorts after its
  // task's evidence rows, whose ids are positive.
  row["id"] = nullptr;
  row["source_task_id"] = run.task_id;
  row["platform"] = run.platform;
  row["platform_id"] = "";
  row["title"] = run.song;
  row["artist"] = run.artist;
  row["song_title"] = run.song;
  row["target_artist"] = run.artist;
  row["target_version"] = run.version;
  // True only when export_rows was asked for task headers; the sort puts these rows first within
  // their task.
  row["task_header"] = header;
  row["qualified"] = 0;
  row["rule"] = rule;
  row["evidence_level"] = "待复核";
  row["match_basis"] = basis;
  row["platform_status"] = run.status;
  row["platform_error_code"] = run.error_code;
  row["platform_error_message"] = run.error_message;
  row["piracy_status"] = "待复核";
  row["piracy_basis"] = "未发现可判定为盗版的官方证据";
  row["review_status"] = "待复核";
  row["lyric_status"] = "未核验";
  return row;
}

}  // namespace

Json dashboard(std::optional<long long> task_id) {
  // A missing, zero or negative id means all tasks.
  bool one_task = task_id && *task_id > 0;
  auto conn = connect();
  Json songs = Json::array();
  {
    auto stmt = conn.prepare("SELECT * FROM songs WHERE active = 1 ORDER BY id DESC");
    while (stmt.step()) songs.push_back(stmt.row_json());
  }
  Json evidence = Json::array();
  evidence.get_ref<Json::array_t&>().reserve(1024);
  long long qualified = 0, piracy = 0, pending = 0;
  {
    std::string sql = EVIDENCE_ROW_SELECT;
    if (one_task) sql += " WHERE e.source_task_id = ?";
    sql += " ORDER BY e.id DESC";
    auto stmt = conn.prepare(sql);
    if (one_task) stmt.bind(1, *task_id);
    auto columns = result_columns(stmt);
    while (stmt.step()) {
      Json row = read_row(stmt, columns);
      // Totals come from the rows as read, before history marks and display fields are added.
      qualified += int_of(row, "qualified");
      if (text_of(row, "piracy_status") == "是") ++piracy;
      if (text_of(row, "review_status") == "待复核") ++pending;
      evidence.push_back(std::move(row));
    }
  }
  Json stats = {{"songs", songs.size()},
                {"evidence", evidence.size()},
                {"qualified", qualified},
                {"piracy", piracy},
                {"pending", pending}};

  HistorySnapshot history = load_history_marks();
  // Marks come before display fields here, while export_rows adds them in the opposite order.
  mark_rows(evidence, history);
  for (auto& row : evidence) add_display_fields(row);

  // Rows whose platform is outside PLATFORMS are counted but never reported below.
  std::map<std::string, std::array<long long, 3>> counts;  // historical, new, new piracy
  for (const auto& row : evidence) {
    auto& c = counts[text_of(row, "platform")];
    std::string status = text_of(row, "history_status");
    if (status == "historical") ++c[0];
    if (status == "new") {
      ++c[1];
      if (text_of(row, "piracy_status") == "是") ++c[2];
    }
  }
  Json platform_history = Json::object();
  for (const auto& platform : PLATFORMS) {
    bool douyin = platform == "抖音";
    auto it = history.platform_counts.find(platform);
    // The 抖音 entry uses its own baseline, loaded flag and error. Other platforms share one loaded
    // flag and error and look up their baseline, which is 0 when absent.
    long long baseline =
        douyin ? history.douyin_baseline_count : (it == history.platform_counts.end() ? 0 : it->second);
    // operator[] inserts zeros for a platform with no rows, so every platform in PLATFORMS is
    // reported.
    auto& c = counts[platform];
    platform_history[platform] = {{"loaded", douyin ? history.douyin_loaded : history.platform_loaded},
                                  {"baseline_count", baseline},
                                  {"historical_count", c[0]},
                                  {"new_count", c[1]},
                                  {"new_piracy_count", c[2]},
                                  {"error", douyin ? history.douyin_error : history.platform_error}};
  }

  Json doc = Json::object();
  doc["songs"] = std::move(songs);
  doc["evidence"] = std::move(evidence);
  doc["stats"] = std::move(stats);
  doc["rules"] = bridge::filter_rule_labels();
  doc["platform_history"] = std::move(platform_history);
  return doc;
}

Json export_rows(const ExportFilter& filter) {
  Json rows = Json::array();
  // Rows under review status 已忽略 are always left out below, so asking for that status yields an
  // empty array.
  if (filter.review_status == "已忽略") return rows;

  std::vector<long long> task_ids;
  {
    std::set<long long> seen;
    // Keeps positive ids only, first occurrence only, in the given order. A non-empty list takes
    // precedence over task_id.
    for (long long id : filter.task_ids)
      if (id > 0 && seen.insert(id).second) task_ids.push_back(id);
  }
  bool by_task_list = !task_ids.empty();
  bool by_task = !by_task_list && filter.task_id.has_value();
  bool by_platform = is_platform_label(filter.platform);
  // Any other review_status, including an empty one, applies no review filter.
  bool by_review = filter.review_status == "待复核" || filter.review_status == "已确认";

  auto conn = connect();
  std::string id_list;
  // The ids are integers formatted here, so the list is written into the SQL instead of being
  // bound; {7, 3} gives "7, 3".
  for (size_t i = 0; i < task_ids.size(); ++i) id_list += (i ? ", " : "") + std::to_string(task_ids[i]);

  std::set<std::pair<long long, std::string>> with_evidence;
  {
    std::string sql = std::string(EVIDENCE_ROW_SELECT) + " WHERE e.review_status <> '已忽略'";
    if (by_task_list) sql += " AND e.source_task_id IN (" + id_list + ")";
    if (by_task) sql += " AND e.source_task_id = ?";
    if (by_platform) sql += " AND e.platform = ?";
    if (by_review) sql += " AND e.review_status = ?";
    if (filter.qualified_only) sql += " AND e.qualified = 1";
    sql += " ORDER BY e.id DESC";
    auto stmt = conn.prepare(sql);
    // Parameters are numbered in the order the clauses were appended: task, then platform, then
    // review.
    int i = 0;
    if (by_task) stmt.bind(++i, *filter.task_id);
    if (by_platform) stmt.bind(++i, filter.platform);
    if (by_review) stmt.bind(++i, filter.review_status);
    int task_col = stmt.index("source_task_id");
    int platform_col = stmt.index("platform");
    auto columns = result_columns(stmt);
    while (stmt.step()) {
      // Records which task and platform pairs have evidence, so the placeholder pass can tell runs
      // that produced rows from those that did not.
      if (!stmt.is_null(task_col)) with_evidence.emplace(stmt.int64(task_col), stmt.text(platform_col));
      rows.push_back(read_row(stmt, columns));
    }
  }

  // Placeholders appear when headers are requested or when unqualified rows are allowed. The
  // review and qualified filters do not apply to them.
  bool placeholders = filter.include_task_headers || !filter.qualified_only;
  if (placeholders) {
    std::string sql =
        "SELECT r.task_id, r.platform, r.status, r.message, r.error_code, r.error_message, r.verified_count, "
        "r.qualified_count, t.song, t.artist, t.version FROM platform_runs r JOIN monitor_tasks t ON t.id = r.task_id "
        "WHERE 1 = 1";
    if (by_task_list) sql += " AND r.task_id IN (" + id_list + ")";
    if (by_task) sql += " AND r.task_id = ?";
    if (by_platform) sql += " AND r.platform = ?";
    sql += " ORDER BY r.task_id DESC, r.id";
    auto stmt = conn.prepare(sql);
    int i = 0;
    if (by_task) stmt.bind(++i, *filter.task_id);
    if (by_platform) stmt.bind(++i, filter.platform);
    while (stmt.step()) {
      RunRow run{stmt.int64(0), stmt.text(1), stmt.text(2),  stmt.text(3),  stmt.text(4), stmt.text(5),
                 stmt.int64(6), stmt.int64(7), stmt.text(8), stmt.text(9), stmt.text(10)};
      bool has_evidence = with_evidence.count({run.task_id, run.platform}) > 0;
      // Without headers, a run gets a placeholder only when it has no evidence and zero verified
      // and qualified counts. With headers, every run gets one.
      if (!filter.include_task_headers && (has_evidence || run.verified != 0 || run.qualified != 0)) continue;
      rows.push_back(placeholder_row(run, has_evidence, filter.include_task_headers));
    }
    auto& arr = rows.get_ref<Json::array_t&>();
    // Orders by task id descending, with rows lacking an integer task id last as -1, then headers
    // first within a task, then id descending. The sort is stable, so ties such as several
    // placeholders of one task keep the query's r.id order; when no placeholders are added, the
    // query's e.id order stands.
    std::stable_sort(arr.begin(), arr.end(), [](const Json& a, const Json& b) {
      auto task_key = [](const Json& r) {
        auto it = r.find("source_task_id");
        return (it != r.end() && it->is_number_integer()) ? it->get<long long>() : -1;
      };
      auto header = [](const Json& r) {
        auto it = r.find("task_header");
        return it != r.end() && it->is_boolean() && it->get<bool>();
      };
      long long ta = task_key(a), tb = task_key(b);
      if (ta != tb) return ta > tb;
      bool ha = header(a), hb = header(b);
      if (ha != hb) return ha;
      return int_of(a, "id") > int_of(b, "id");
    });
  }

  for (auto& row : rows) add_display_fields(row);
  HistorySnapshot history = load_history_marks();
  mark_rows(rows, history);

  // The history filter runs last because it reads the marks just added, and kept rows are moved
  // rather than copied.
  if (filter.history_status.empty() || filter.history_status == "all") return rows;
  Json kept = Json::array();
  for (auto& row : rows)
    if (history_filter_keeps(filter.history_status, row)) kept.push_back(std::move(row));
  return kept;
}

}  // namespace quorvane::store
