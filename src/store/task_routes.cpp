/*
 * Turns requests for the task list, one task, the dashboard, evidence review and task deletion
 * into RouteAnswer values by calling store functions. Ids from paths and bodies are read
 * leniently: unparsable ones become 0 or are dropped. Only a busy database during deletion becomes
 * an answer here.
 */
#include "store/task_routes.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/text.hpp"
#include "store/dashboard.hpp"
#include "store/db.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"

namespace quorvane::store {

namespace {

RouteAnswer error_answer(int status, const std::string& message) { return {status, Json{{"error", message}}}; }

}  // namespace

std::optional<long long> integer_value(const Json& value) {
  // is_number_integer covers signed and unsigned JSON integers, so 3.0, booleans and null give
  // none.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_string()) return core::parse_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

RouteAnswer get_tasks_route() { return {200, Json{{"tasks", list_tasks()}}}; }

RouteAnswer get_task_route(const std::string& path_id) {
  // An unparsable id becomes 0 and is looked up like any other.
  long long id = core::parse_integer(path_id).value_or(0);
  auto payload = task_payload(id);
  if (!payload) return error_answer(404, "任务不存在");
  return {200, std::move(*payload)};
}

RouteAnswer get_dashboard_route(const std::optional<std::string>& task_id_param) {
  std::optional<long long> task_id;
  // An unparsable parameter gives none, the same as an absent one.
  if (task_id_param) task_id = core::parse_integer(*task_id_param);
  return {200, dashboard(task_id)};
}

RouteAnswer review_route(const Json& body) {
  std::vector<long long> ids;
  const Json empty;
  // An "ids" array takes precedence; a single "id" is read only without it, and a single id of 0
  // is dropped.
  const Json& ids_value = body.is_object() && body.contains("ids") ? body["ids"] : empty;
  if (ids_value.is_array()) {
    for (const auto& item : ids_value)
      if (auto id = integer_value(item)) ids.push_back(*id);
  } else if (body.is_object() && body.contains("id")) {
    auto id = integer_value(body["id"]);
    if (id && *id != 0) ids.push_back(*id);
  }
  std::string status;
  if (body.is_object()) {
    // "review_status" wins; "evidence" is used only when that member is missing, not a string, or
    // blank.
    for (const char* key : {"review_status", "evidence"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string()) status = core::strip(it->get<std::string>());
      if (!status.empty()) break;
    }
  }
  int updated = review_evidence_many(ids, status);
  // Zero updates covers both an invalid status and an empty id list, so both get this 400.
  if (updated == 0) return error_answer(400, "审核状态或证据记录无效");
  return {200, Json{{"ok", true}, {"updated", updated}}};
}

RouteAnswer delete_task_route(const std::string& path_id) {
  long long id = core::parse_integer(path_id).value_or(0);
  try {
    if (!delete_task(id)) return error_answer(409, "任务不存在或仍在运行，无法删除");
  } catch (const SqliteError& error) {
    // Other database errors are rethrown to the host's error handling.
    if (!error.busy()) throw;
    core::log_warning("task delete refused: database busy task_id=" + std::to_string(id));
    return error_answer(409, "数据库正忙，请刷新状态后重试");
  }
  return {200, Json{{"ok", true}, {"task_id", id}, {"status", "deleted"}}};
}

}  // namespace quorvane::store
