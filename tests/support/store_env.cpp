/*
 * Builds a store test environment: a temporary data directory, a configuration pointing at it, and
 * an initialised database, plus helpers that write fixture raw answers and make sample findings.
 */
#include "support/store_env.hpp"

#include "core/config.hpp"
#include "core/fs.hpp"
#include "store/db.hpp"

namespace quorvane::testing {

StoreEnv::StoreEnv() : dir_("quorvane-store") {
  data_dir_ = dir_.path() / "data";
  // The lookup reports every variable as unset, so all settings take their defaults before the
  // data paths are redirected into the temporary folder.
  Config cfg = load_config([](const std::string&) { return std::optional<std::string>(); }, dir_.path(), false,
                           false, dir_.path().string());
  cfg.data_dir = data_dir_;
  cfg.db_path = data_dir_ / "monitor.db";
  cfg.log_dir = data_dir_ / "logs";
  set_config(cfg);
  // set_config comes first so the installed configuration is in place when init_db runs.
  store::init_db();
}

std::string StoreEnv::write_raw(const std::string& name, const Json& raw) const {
  auto path = data_dir_ / "evidence" / "fixtures" / (name + ".json");
  // Written with two-space indentation under data/evidence/fixtures as name.json.
  core::atomic_write_file(path, raw.dump(2));
  return path.string();
}

execution::Evidence make_evidence(const std::string& platform, const std::string& platform_id,
                                  const std::string& title, const std::string& artist) {
  execution::Evidence e;
  e.platform = platform;
  e.platform_id = platform_id;
  e.title = title;
  e.artist = artist;
  // The URL is built from the platform id on an invalid domain.
  e.url = "https://example.invalid/" + platform_id;
  return e;
}

}  // namespace quorvane::testing
