#include "store/history_marks.hpp"

namespace quorvane::store {

namespace {

const char* const NOT_LOADED_LABEL = "历史库未加载";

}  // namespace

HistorySnapshot load_history_marks() {
  // Neither history store exists in this build; both report not loaded so
  // that no row is claimed as new or historical.
  HistorySnapshot snapshot;
  snapshot.platform_error = NOT_LOADED_LABEL;
  snapshot.douyin_error = NOT_LOADED_LABEL;
  return snapshot;
}

void mark_rows(Json& rows, [[maybe_unused]] const HistorySnapshot& snapshot) {
  // Until the histories are wired in, no row can be compared with them.
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    auto header = row.find("task_header");
    if (header != row.end() && header->is_boolean() && header->get<bool>()) continue;
    bool douyin = row.value("platform", "") == "抖音";
    if (douyin) {
      row["douyin_history_status"] = "unknown";
      row["douyin_history_label"] = NOT_LOADED_LABEL;
      row["douyin_novelty_label"] = NOT_LOADED_LABEL;
      row["history_status"] = "unknown";
      row["history_label"] = NOT_LOADED_LABEL;
      row["novelty_label"] = NOT_LOADED_LABEL;
    } else {
      row["history_status"] = "unknown";
      row["history_label"] = NOT_LOADED_LABEL;
      row["novelty_label"] = NOT_LOADED_LABEL;
    }
  }
}

std::string row_history_status(const Json& row) {
  auto it = row.find("history_status");
  if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  it = row.find("douyin_history_status");
  if (it != row.end() && it->is_string()) return it->get<std::string>();
  return "";
}

}  // namespace quorvane::store
