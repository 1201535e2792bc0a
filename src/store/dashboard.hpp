// The dashboard document and the export rows that the workbook export and
// the Feishu import read. Both read without locks (write-ahead logging) and
// load the link histories once per call. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::store {

// `task_id` none or not positive: every task's records.
Json dashboard(std::optional<long long> task_id = std::nullopt);

struct ExportFilter {
  std::optional<long long> task_id;
  std::string platform;
  std::string review_status;
  std::vector<long long> task_ids;
  bool qualified_only = false;
  bool include_task_headers = false;
  std::string history_status;
};

// The export rows (a JSON array of objects).
Json export_rows(const ExportFilter& filter = {});

}  // namespace quorvane::store
