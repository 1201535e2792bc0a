// Timestamps in the formats the system stores and logs. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace quorvane::core {

// Local time, ISO 8601 with seconds and no zone: 2026-10-26T16:29:04.
std::string now_local_iso();
// Local time as the log writes it: 2026-10-26 16:29:04,123.
std::string now_log_stamp();
// UTC with microseconds and "+00:00".
std::string utc_iso_micro(std::chrono::system_clock::time_point tp);
// UTC as 20261026-162904.
std::string utc_compact_stamp(std::chrono::system_clock::time_point tp);
// Local calendar date as 2026-10-26.
std::string today_local();

}  // namespace quorvane::core
