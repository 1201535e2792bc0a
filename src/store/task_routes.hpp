// Answers of the task, dashboard and review routes as plain functions: the
// host's route table calls them and writes the answer. Each returns the HTTP
// status and the JSON body; failures of the database propagate as
// exceptions for the host's generic error handling.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorvane::store {

struct RouteAnswer {
  int status = 200;
  Json body;
};

// A request value read as a decimal integer (JSON integers as they are,
// texts with optional sign and surrounding blanks); none otherwise.
std::optional<long long> integer_value(const Json& value);

// GET /api/tasks
RouteAnswer get_tasks_route();
// GET /api/tasks/<id>: `path_id` is the last path segment as sent.
RouteAnswer get_task_route(const std::string& path_id);
// GET /api/dashboard: the query parameter `task_id` when present.
RouteAnswer get_dashboard_route(const std::optional<std::string>& task_id_param);
// POST /api/evidence/review and POST /api/candidates/review.
RouteAnswer review_route(const Json& body);
// POST /api/tasks/<id>/delete.
RouteAnswer delete_task_route(const std::string& path_id);

}  // namespace quorvane::store
