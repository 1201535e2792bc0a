/*
 * Builds the diagnostics zip from three parts: a metadata JSON of version, system and current
 * filter settings; a snapshot of the latest 100 tasks and their platform runs read from the
 * database; and the tail of each runtime.log file. Every entry is passed through redaction before
 * zipping. Filter settings come from a reader the host may install, otherwise from the rules
 * loaded by matching. The database snapshot catches its own errors and turns them into an
 * unavailable snapshot carrying the redacted message.
 */
#include "host/diagnostics.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "core/zip_writer.hpp"
#include "matching/rules.hpp"
#include "platform/platform.hpp"
#include "store/db.hpp"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

// This mutex guards g_filter_reader; readers are copied under it and called outside it.
std::mutex g_reader_mutex;
FilterSettingsReader g_filter_reader;

Json current_filters() {
  FilterSettingsReader reader;
  {
    std::lock_guard lock(g_reader_mutex);
    reader = g_filter_reader;
  }
  if (reader) return reader();
  return matching::load_filter_settings().to_json();
}

// __clang_version__ and __VERSION__ are string literals and join the surrounding text at compile
// time, while _MSC_VER is a number and has to be converted.
std::string compiler_runtime() {
#if defined(__clang__)
  return "C++ (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "C++ (g++ " __VERSION__ ")";
#elif defined(_MSC_VER)
  return "C++ (MSVC " + std::to_string(_MSC_VER) + ")";
#else
  return "C++";
#endif
}

}  // namespace

void set_diagnostics_filter_reader(FilterSettingsReader reader) {
  std::lock_guard lock(g_reader_mutex);
  g_filter_reader = std::move(reader);
}

Json diagnostics_database_snapshot(const fs::path& db_path) {
  // The snapshot always carries both arrays, so readers need no missing-key checks. A database
  // file that does not exist gives available false with no error field.
  Json snapshot{{"available", false}, {"tasks", Json::array()}, {"platform_runs", Json::array()}};
  std::error_code ec;
  if (!fs::exists(db_path, ec)) return snapshot;
  try {
    // A plain connection of its own, without the create flag: the archive
    // never creates the database and only reads it.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (db) sqlite3_close(db);
      throw store::SqliteError(rc, message);
    }
    // The snapshot waits up to 5 seconds for locks held by the running host instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // Closes the connection on every exit, including exceptions thrown by the query lambda.
    struct Closer {
      sqlite3* db;
      ~Closer() { sqlite3_close_v2(db); }
    } closer{db};
    // Binds ids to the placeholders 1..n in order and collects each stepped row as a JSON object.
    auto query = [&](const std::string& sql, const std::vector<long long>& ids) {
      Json rows = Json::array();
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw store::SqliteError(sqlite3_errcode(db), sqlite3_errmsg(db));
      }
      store::Statement statement(db, stmt);
      for (size_t i = 0; i < ids.size(); ++i) statement.bind(static_cast<int>(i + 1), ids[i]);
      while (statement.step()) rows.push_back(statement.row_json());
      return rows;
    };
    Json tasks = query(
        "SELECT id, song, artist, version, status, progress, douyin_target_count, douyin_search_mode, "
        "douyin_discovery_source, created_at, started_at, finished_at FROM monitor_tasks ORDER BY id DESC LIMIT 100",
        {});
    std::vector<long long> ids;
    for (const auto& t : tasks) ids.push_back(t["id"].get<long long>());
    Json runs = Json::array();
    if (!ids.empty()) {
      std::string placeholders;
      // There is one placeholder per fetched task, so three ids give ?, ?, ? and the runs query
      // covers exactly those tasks. With no tasks, runs stays an empty array.
      for (size_t i = 0; i < ids.size(); ++i) placeholders += i ? ", ?" : "?";
      runs = query(
          "SELECT task_id, platform, status, stage, message, discovered_count, verified_count, qualified_count, "
          "error_code, error_message, started_at, finished_at FROM platform_runs WHERE task_id IN (" +
              placeholders + ") ORDER BY task_id DESC, id",
          ids);
    }
    snapshot["available"] = true;
    snapshot["tasks"] = std::move(tasks);
    snapshot["platform_runs"] = std::move(runs);
  } catch (const std::exception& e) {
    // The whole snapshot is replaced, so tasks already read are dropped when the runs query fails.
    snapshot = Json{{"available", false},
                    {"error", core::redact_text(e.what())},
                    {"tasks", Json::array()},
                    {"platform_runs", Json::array()}};
  }
  return snapshot;
}

DiagnosticsArchive build_diagnostics_archive(const fs::path& data_dir, const fs::path& db_path,
                                             const fs::path& log_dir) {
  auto now = std::chrono::system_clock::now();
  DiagnosticsArchive archive;
  // The file name carries the UTC time of the build, the same moment recorded as generated_at.
  archive.filename = "quorvane-diagnostics-" + core::utc_compact_stamp(now) + ".zip";

  auto system = platform::describe_system();
  std::error_code ec;
  // Only the presence of a custom catalog file is recorded, never its content.
  bool custom_catalog = fs::exists(data_dir / "authorized_catalog.xlsx", ec);
  Json metadata{
      {"application", APP_DISPLAY_NAME},
      {"version", APP_VERSION},
      {"generated_at", core::utc_iso_micro(now)},
      {"system",
       {{"platform", system.platform}, {"machine", system.machine}, {"runtime", compiler_runtime()}, {"frozen", false}}},
      {"settings", {{"filters", current_filters()}, {"authorized_catalog_source", custom_catalog ? "custom" : "built_in"}}},
      {"included", {"version and system environment", "latest task and platform statuses", "rotating application logs"}},
      {"excluded",
       {"authorization secrets (Basic authentication, Feishu app secrets and tokens, cookies)",
        "browser profiles and cookies", "lyrics, catalogs, raw evidence, and the database file"}},
  };

  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("diagnostics.json", core::redact_text(core::dump_json_pretty(metadata) + "\n"));
  entries.emplace_back("tasks.json",
                       core::redact_text(core::dump_json_pretty(diagnostics_database_snapshot(db_path)) + "\n"));

  if (fs::is_directory(log_dir, ec)) {
    std::vector<fs::path> logs;
    // Directory errors are reported through error codes, so an unreadable folder or entry is
    // skipped instead of aborting the archive. Only regular files whose names begin with
    // runtime.log are taken.
    for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
      std::error_code type_ec;
      if (entry.is_regular_file(type_ec) && core::starts_with(entry.path().filename().string(), "runtime.log")) {
        logs.push_back(entry.path());
      }
    }
    // Sorting by file name gives the log entries a fixed order inside the archive.
    std::sort(logs.begin(), logs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& log : logs) {
      // Only the last DIAGNOSTICS_LOG_TAIL_BYTES of each log are read. Invalid UTF-8, such as a
      // sequence cut at the start of the tail, is made readable before redaction.
      auto tail = core::read_file_tail(log, DIAGNOSTICS_LOG_TAIL_BYTES);
      if (!tail) continue;  // rotated away while we looked
      entries.emplace_back("logs/" + log.filename().string(), core::redact_text(core::utf8_lossy(*tail)));
    }
  }
  archive.bytes = core::build_zip(entries);
  return archive;
}

// Uses the data, database and log paths from the installed configuration.
DiagnosticsArchive build_diagnostics_archive() {
  const auto& c = config();
  return build_diagnostics_archive(c.data_dir, c.db_path, c.log_dir);
}

}  // namespace quorvane::host
