/*
 * Turns export requests into a downloadable evidence workbook. Each of the three routes reads its
 * own task parameters into a Selection: a list of ids, one id, or neither for all tasks.
 * export_selection then adds the shared query filters, and send_workbook builds the row filter,
 * gathers the saved comments of the same tasks through comment_entries, and answers with the
 * workbook bytes. The route decides the selection, and the rows, comments and filename all follow
 * from it.
 */
#include "host/export_routes.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.hpp"
#include "store/dashboard.hpp"
#include "store/db.hpp"

namespace quorvane::host {

namespace {

// Upper bound on distinct ids in one multi-task export. Both list routes answer 400 above it, and
// their messages spell out the same number.
constexpr size_t MAX_EXPORT_TASKS = 200;

// At most one member is used. task_ids wins when set, otherwise task_id is used, and both empty
// means every task.
struct Selection {
  std::optional<std::vector<long long>> task_ids;
  std::optional<long long> task_id;
};

// Keeps first-seen order and drops repeats, so 3,1,3 becomes [3, 1].
void push_unique(std::vector<long long>& ids, long long id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// One selection drives both the row filter and the comment list, so both parts of the workbook
// cover the same tasks. The filename suffix follows it too: "-multi" for a list, "-task-7" for
// task 7, and nothing for all tasks.
void send_workbook(Exchange& exchange, const Selection& selection, const std::string& review_status,
                   bool qualified_only, const std::string& history_status) {
  store::ExportFilter filter;
  if (selection.task_ids) filter.task_ids = *selection.task_ids;
  else filter.task_id = selection.task_id;
  filter.review_status = review_status;
  filter.qualified_only = qualified_only;
  filter.history_status = history_status;
  filter.include_task_headers = true;
  Json rows = store::export_rows(filter);
  std::optional<std::vector<long long>> comment_tasks;
  if (selection.task_ids) comment_tasks = selection.task_ids;
  else if (selection.task_id) comment_tasks = std::vector<long long>{*selection.task_id};
  auto comments = comment_entries(comment_tasks);
  std::string bytes = output::build_evidence_workbook(rows, comments);
  std::string suffix;
  if (selection.task_ids) suffix = "-multi";
  else if (selection.task_id) suffix = fmt::format("-task-{}", *selection.task_id);
  exchange.send_raw(200,
                    {{"Content-Type", output::XLSX_MEDIA_TYPE},
                     {"Content-Disposition", "attachment; filename=quorvane" + suffix + ".xlsx"}},
                    std::move(bytes));
}

// Shared tail of all three routes. review_status and history_status pass through as given, or
// empty when absent. qualified_only counts only when its stripped text is truthy by
// core::is_truthy.
void export_selection(Exchange& exchange, const Selection& selection) {
  const Request& request = exchange.request();
  std::string review_status = request.query_param("review_status").value_or("");
  std::string history_status = request.query_param("history_status").value_or("");
  bool qualified = core::is_truthy(core::strip(request.query_param("qualified_only").value_or("")));
  send_workbook(exchange, selection, review_status, qualified, history_status);
}

// True when a task row with this id exists, so the caller can answer 404 before any export work.
bool task_exists(store::Connection& conn, long long id) {
  auto stmt = conn.prepare("SELECT 1 FROM monitor_tasks WHERE id = ?");
  stmt.bind(1, id);
  return stmt.step();
}

}  // namespace

// Opens its own connection. Ids are visited in the caller's order, or newest id first when none
// are given. An id without a task row is skipped, so the result can be shorter than the input.
// Comments come most liked first, then most replies, then newest publication, then highest id.
std::vector<output::CommentEntry> comment_entries(const std::optional<std::vector<long long>>& task_ids) {
  auto conn = store::connect();
  std::vector<long long> ids;
  if (task_ids) {
    ids = *task_ids;
  } else {
    auto all = conn.prepare("SELECT id FROM monitor_tasks ORDER BY id DESC");
    while (all.step()) ids.push_back(all.int64(0));
  }
  std::vector<output::CommentEntry> entries;
  auto task = conn.prepare("SELECT id, song, artist FROM monitor_tasks WHERE id = ?");
  auto comments = conn.prepare(
      "SELECT source, content, author, likes, replies, published_at, source_id, url, updated_at, created_at "
      "FROM comment_records WHERE task_id = ? ORDER BY likes DESC, replies DESC, published_at DESC, id DESC");
  for (long long id : ids) {
    // Both statements are prepared once and reset before each rebinding, so the loop reuses them
    // for every id.
    task.reset();
    task.bind(1, id);
    if (!task.step()) continue;
    output::CommentEntry entry;
    entry.id = task.int64(0);
    entry.song = task.text(1);
    entry.artist = task.text(2);
    comments.reset();
    comments.bind(1, id);
    while (comments.step()) {
      output::CommentRecord c;
      c.source = comments.text(0);
      c.content = comments.text(1);
      c.author = comments.text(2);
      // A NULL count stays JSON null rather than 0, so an unknown count stays apart from a zero
      // count.
      c.likes = comments.is_null(3) ? Json() : Json(comments.int64(3));
      c.replies = comments.is_null(4) ? Json() : Json(comments.int64(4));
      c.published_at = comments.text(5);
      c.source_id = comments.text(6);
      c.url = comments.text(7);
      c.updated_at = comments.text(8);
      c.created_at = comments.text(9);
      entry.comments.push_back(std::move(c));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Once the task_ids key appears at all, even with an empty value, it takes priority over task_id.
// An empty or all-invalid list then gives 400 rather than falling back to one task or to all
// tasks.
void export_workbook_route(Exchange& exchange) {
  const Request& request = exchange.request();
  Selection selection;
  auto values = request.query_params("task_ids");
  bool has_key = !values.empty();
  if (!has_key) {
    // A key given without "=" still counts as present.
    for (const auto& part : [&] {
           std::vector<std::string> parts;
           size_t start = 0;
           while (start <= request.query.size()) {
             size_t end = request.query.find('&', start);
             if (end == std::string::npos) end = request.query.size();
             parts.push_back(request.query.substr(start, end - start));
             start = end + 1;
           }
           return parts;
         }()) {
      if (url_decode(part.substr(0, part.find('='))) == "task_ids") has_key = true;
    }
  }
  // Each value may hold comma-separated ids, and blanks, non-numbers and ids below 1 are dropped
  // silently. Example: task_ids=3,x,0&task_ids=3,5 gives [3, 5]. The limit is checked after
  // duplicates are removed.
  if (has_key) {
    std::vector<long long> ids;
    for (const auto& value : values) {
      size_t start = 0;
      while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        auto id = core::parse_integer(core::strip(value.substr(start, end - start)));
        if (id && *id > 0) push_unique(ids, *id);
        start = end + 1;
      }
    }
    if (ids.empty()) return exchange.send_error(400, "至少选择一个有效任务");
    if (ids.size() > MAX_EXPORT_TASKS) return exchange.send_error(400, "一次最多导出 200 首歌曲");
    selection.task_ids = std::move(ids);
  } else if (auto raw = request.query_param("task_id")) {
    selection.task_id = core::parse_integer(core::strip(*raw));
  }
  export_selection(exchange, selection);
}

// The router has already checked that the segment is digits. The existence check adds a 404 for an
// unknown task before any export work.
void task_comments_workbook_route(Exchange& exchange, const std::string& task_id) {
  auto id = core::parse_integer(task_id);
  auto conn = store::connect();
  if (!id || !task_exists(conn, *id)) return exchange.send_error(404, "任务不存在");
  Selection selection;
  selection.task_id = *id;
  export_selection(exchange, selection);
}

// Stricter than export_workbook_route, and it reads only the first task_ids value. Any non-empty
// piece that is not an integer fails at once with 400. A zero or negative id is only remembered
// and reported after the loop, so an empty list is reported first. Example: "0" gives the
// invalid-id 400, while "" or ",," gives the empty-list 400.
void comments_export_route(Exchange& exchange) {
  std::string value = core::strip(exchange.request().query_param("task_ids").value_or(""));
  std::vector<long long> ids;
  bool not_positive = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string piece = core::strip(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto id = core::parse_integer(piece);
    if (!id) return exchange.send_error(400, "任务编号无效");
    if (*id <= 0) not_positive = true;
    push_unique(ids, *id);
  }
  if (ids.empty()) return exchange.send_error(400, "至少选择一首歌曲");
  if (not_positive) return exchange.send_error(400, "任务编号无效");
  if (ids.size() > MAX_EXPORT_TASKS) return exchange.send_error(400, "一次最多导出 200 首歌曲的链接和评论");
  Selection selection;
  selection.task_ids = std::move(ids);
  export_selection(exchange, selection);
}

}  // namespace quorvane::host
