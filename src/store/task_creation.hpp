// Task creation and the task control routes: POST /api/tasks (validation in a
// fixed order, reference lyrics from QQ Music, creation and start on the task
// manager), POST /api/tasks/<id>/{stop,pause,resume,manual-discovery-complete}
// and POST /api/history/clear. Plain functions returning status and body; the
// host's route table writes the answer.
#pragma once

#include <string>

#include "core/json.hpp"
#include "store/task_routes.hpp"

namespace quorvane::execution {
class TaskManager;
}

namespace quorvane::store {

inline constexpr int MAX_BATCH_SONGS = 20;

// POST /api/tasks.
RouteAnswer create_tasks_route(const Json& body, execution::TaskManager& manager);
// POST /api/tasks/<id>/<action> for stop, pause, resume and
// manual-discovery-complete.
RouteAnswer task_control_route(const std::string& action, const std::string& path_id,
                               execution::TaskManager& manager);
// POST /api/history/clear.
RouteAnswer clear_history_route();

}  // namespace quorvane::store
