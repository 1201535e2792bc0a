// The link-history marks on dashboard and export rows.
//
// A caller loads both histories once per call (`load_history_marks`) and
// marks every row with the result (`mark_rows`); header rows stay unmarked.
// The platform link history and the Douyin history are not wired into this
// build yet: `load_history_marks` reports both as not loaded, and every row
// is marked "unknown" with the label "历史库未加载". Safe from any thread.
#pragma once

#include <map>
#include <string>

#include "core/json.hpp"

namespace quorvane::store {

struct HistorySnapshot {
  bool platform_loaded = false;
  std::string platform_error;
  // Entries per platform label (non-Douyin platforms).
  std::map<std::string, long long> platform_counts;
  bool douyin_loaded = false;
  std::string douyin_error;
  long long douyin_baseline_count = 0;
};

// Loads both histories once.
HistorySnapshot load_history_marks();

// Marks every object in `rows` that is not a task header row: Douyin rows get
// douyin_history_status/label/novelty_label and the same values as
// history_status/label/novelty_label; other rows get the latter three.
void mark_rows(Json& rows, const HistorySnapshot& snapshot);

// The history status a filter sees: history_status, else
// douyin_history_status, else "".
std::string row_history_status(const Json& row);

}  // namespace quorvane::store
