// The diagnostics archive a user downloads to report a problem: version and
// system, current settings, the latest tasks and runs, and the tail of every
// log file, each text redacted. Builds in memory; writes nothing to disk.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"

namespace quorvane::host {

struct DiagnosticsArchive {
  std::string bytes;
  std::string filename;  // quorvane-diagnostics-YYYYMMDD-HHMMSS.zip
};

inline constexpr size_t DIAGNOSTICS_LOG_TAIL_BYTES = 2 * 1024 * 1024;

// The current qualification thresholds as the archive reports them; by
// default the stored filter settings. Tests may replace the reader.
using FilterSettingsReader = std::function<Json()>;
void set_diagnostics_filter_reader(FilterSettingsReader reader);

DiagnosticsArchive build_diagnostics_archive(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& db_path,
                                             const std::filesystem::path& log_dir);
// With the configured paths.
DiagnosticsArchive build_diagnostics_archive();

// The database snapshot of tasks.json.
Json diagnostics_database_snapshot(const std::filesystem::path& db_path);

}  // namespace quorvane::host
