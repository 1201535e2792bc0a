// A data directory with a fresh monitor.db for store tests: installs a
// configuration whose data directory is a temporary folder (outside hosts at
// their defaults) and runs init_db.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "execution/models.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

class StoreEnv {
 public:
  StoreEnv();
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path db_path() const { return data_dir_ / "monitor.db"; }

  // Writes `raw` as the raw answer of a finding and returns its path.
  std::string write_raw(const std::string& name, const Json& raw) const;

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
};

// A finding with the given identity and the defaults of a collector.
execution::Evidence make_evidence(const std::string& platform, const std::string& platform_id,
                                  const std::string& title, const std::string& artist);

}  // namespace quorvane::testing
