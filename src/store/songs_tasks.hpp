// Songs, monitoring tasks and their platform runs.
//
// The routes and the task manager read and write tasks only through these
// operations. Each opens its own connection (store/db.hpp), so every function
// is safe to call from any thread; SQLite serialises the writers. Operations
// that test a status before they write (delete, clear) take the write lock
// first.
//
// Validation failures raise StoreError with the user-facing message; database
// failures raise SqliteError (busy() tells a locked database apart).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "execution/models.hpp"

namespace quorvane::store {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using execution::MonitorInput;

// Task statuses that are not final.
bool is_unfinished_task_status(const std::string& status);

struct SongRow {
  long long id = 0;
  std::string title;
  std::string artist;
  std::string version;
};

// Options shared by every task of one creation batch.
struct TaskOptions {
  int douyin_target_count = 300;
  std::string douyin_search_mode = "auto";
  std::string douyin_discovery_source = "chrome";
  std::vector<std::string> douyin_import_urls;
  std::vector<std::string> qishui_import_track_ids;
  std::vector<std::string> qishui_import_urls;
  std::vector<std::string> comment_sources;
};

// One song of a creation request: up to nine texts (song, artist, version,
// lyric query, reference lyrics, its source, URL, platform id and status).
using SongTuple = std::vector<std::string>;

SongRow ensure_song(const std::string& title, const std::string& artist, const std::string& version);

std::vector<MonitorInput> create_tasks(const std::vector<SongTuple>& songs, const std::vector<std::string>& platforms,
                                       const TaskOptions& options = {});

struct LyricFields {
  std::string lyric_query;
  std::string reference_lyrics;
  std::string reference_lyrics_source;
  std::string reference_lyrics_url;
  std::string reference_lyrics_platform_id;
  std::string reference_lyrics_status;
};

// One task; comment sources in `options` are ignored.
MonitorInput create_task(const std::string& song, const std::string& artist, const std::string& version,
                         const std::vector<std::string>& platforms, const TaskOptions& options = {},
                         const LyricFields& lyrics = {});

struct TaskUpdate {
  std::optional<std::string> status;
  std::optional<int> progress;
  bool started = false;
  bool finished = false;
};
void update_task(long long task_id, const TaskUpdate& update);

struct RunUpdate {
  std::optional<std::string> status;
  std::optional<std::string> stage;
  std::optional<std::string> message;
  std::optional<long long> discovered_count;
  std::optional<long long> verified_count;
  std::optional<long long> qualified_count;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool started = false;
  bool finished = false;
};
void update_platform_run(long long task_id, const std::string& platform, const RunUpdate& update);

bool task_has_platform(long long task_id, const std::string& platform);

struct RunCounts {
  long long discovered = 0;
  long long verified = 0;
  long long qualified = 0;
};
RunCounts platform_run_counts(long long task_id, const std::string& platform);

std::vector<std::string> known_qishui_track_ids(long long song_id);

bool request_task_stop(long long task_id);
bool request_task_pause(long long task_id);

struct ResumedTask {
  MonitorInput task;
  std::vector<std::string> paused_platforms;
};
std::optional<ResumedTask> request_task_resume(long long task_id);

// The task as MonitorInput (none when missing); empty search mode or
// discovery source read as the defaults.
std::optional<MonitorInput> load_monitor_input(long long task_id);

// Task status and progress derived from run statuses (pure; used by
// finalize_task).
struct DerivedStatus {
  std::string status;
  int progress = 0;
  bool final = false;
};
DerivedStatus derive_task_status(const std::string& current_status, const std::vector<std::string>& run_statuses);

void finalize_task(long long task_id);

std::optional<Json> task_payload(long long task_id);

bool set_comment_sources(long long task_id, const std::vector<std::string>& sources);

// Task rows, newest first, each with a member `runs`.
Json list_tasks(int limit = 5000);

bool delete_task(long long task_id);

struct ClearedCounts {
  long long tasks = 0;
  long long evidence = 0;
  long long legacy_candidates = 0;
  long long cached_files = 0;
};
ClearedCounts clear_history_and_cache();

}  // namespace quorvane::store
