// The workbook export routes: parameter reading, the rows and comments they
// export, and the download answer. Route handlers call these with the
// request; the answers are complete (status, body, headers).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/http.hpp"
#include "output/exporter.hpp"

namespace quorvane::host {

// Saved comments of the given tasks in order (tasks that do not exist are
// skipped); `task_ids` none means every task, newest first.
std::vector<output::CommentEntry> comment_entries(const std::optional<std::vector<long long>>& task_ids);

// GET /api/export.xlsx and /api/export.csv.
void export_workbook_route(Exchange& exchange);
// GET /api/tasks/<id>/comments.xlsx.
void task_comments_workbook_route(Exchange& exchange, const std::string& task_id);
// GET /api/comments/export.xlsx.
void comments_export_route(Exchange& exchange);

}  // namespace quorvane::host
