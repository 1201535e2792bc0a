/*
 * Keeps monitoring tasks in the database: it creates songs and tasks with one platform_runs row
 * per selected platform, updates task and run columns, and pauses, stops, resumes, finalizes,
 * lists and deletes tasks. It also clears the task history together with the evidence folder
 * cache. Each public function opens its own connection through connect(), and steps that check a
 * status and then change rows run inside one Transaction so the check and the writes go together.
 * A task's own status is recomputed from the statuses of its platform runs by derive_task_status,
 * and finalize_task writes that result back.
 */
#include "store/songs_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "store/db.hpp"
#include "store/evidence_rows.hpp"

namespace quorvane::store {

namespace fs = std::filesystem;

namespace {

// Linear membership test, used both against allow-lists and to drop duplicates while keeping
// first-seen order.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps only names listed in PLATFORMS and drops repeats, preserving the caller's order; e.g. {b,
// a, b, z} with PLATFORMS holding a and b gives {b, a}.
std::vector<std::string> select_platforms(const std::vector<std::string>& platforms) {
  std::vector<std::string> out;
  for (const auto& p : platforms) {
    if (contains(PLATFORMS, p) && !contains(out, p)) out.push_back(p);
  }
  return out;
}

// Duplicates are compared after stripping, and the first occurrence wins; e.g. {" u ", "u", ""}
// gives {"u"}.
std::vector<std::string> stripped_unique(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string s = core::strip(v);
    if (!s.empty() && !contains(out, s)) out.push_back(s);
  }
  return out;
}

// Unlike stripped_unique this keeps repeats, so its size equals the number of non-empty inputs;
// create_tasks compares that size with the de-duplicated track id count.
std::vector<std::string> stripped_nonempty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string s = core::strip(v);
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// An empty stored value falls back to the given default.
std::string or_default(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Expects a full monitor_tasks row (SELECT *); the list columns are decoded with read_list_column,
// and comment_sources is not read into the input.
MonitorInput input_from_row(const Statement& row) {
  MonitorInput input{};
  input.task_id = row.int64("id");
  input.run_id = row.text("run_id");
  input.song_id = row.int64("song_id");
  input.song = row.text("song");
  input.artist = row.text("artist");
  input.version = row.text("version");
  input.douyin_target_count = static_cast<int>(row.int64("douyin_target_count"));
  input.douyin_search_mode = or_default(row.text("douyin_search_mode"), DEFAULT_DOUYIN_SEARCH_MODE);
  input.douyin_discovery_source = or_default(row.text("douyin_discovery_source"), DEFAULT_DOUYIN_DISCOVERY_SOURCE);
  input.douyin_import_urls = read_list_column(row.text("douyin_import_urls"));
  input.qishui_import_track_ids = read_list_column(row.text("qishui_import_track_ids"));
  input.qishui_import_urls = read_list_column(row.text("qishui_import_urls"));
  input.lyric_query = row.text("lyric_query");
  input.reference_lyrics = row.text("reference_lyrics");
  input.reference_lyrics_source = row.text("reference_lyrics_source");
  input.reference_lyrics_url = row.text("reference_lyrics_url");
  input.reference_lyrics_platform_id = row.text("reference_lyrics_platform_id");
  input.reference_lyrics_status = row.text("reference_lyrics_status");
  return input;
}

// Returns nullopt when no task has that id.
std::optional<MonitorInput> read_input(Connection& conn, long long task_id) {
  auto stmt = conn.prepare("SELECT * FROM monitor_tasks WHERE id = ?");
  stmt.bind(1, task_id);
  if (!stmt.step()) return std::nullopt;
  return input_from_row(stmt);
}

// Find-or-insert on the exact (title, artist, version) triple. The row is read back after the
// insert to get its id, and the newest id wins if duplicates exist. It takes the caller's
// connection, so inside create_tasks the insert joins that transaction. If the row still cannot be
// found, StoreError is thrown.
SongRow ensure_song_in(Connection& conn, const std::string& title, const std::string& artist,
                       const std::string& version, const std::string& now) {
  auto find = [&]() -> std::optional<SongRow> {
    auto stmt = conn.prepare(
        "SELECT id, title, artist, version FROM songs WHERE title = ? AND artist = ? AND version = ? "
        "ORDER BY id DESC LIMIT 1");
    stmt.bind_all(title, artist, version);
    if (!stmt.step()) return std::nullopt;
    return SongRow{stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3)};
  };
  if (auto found = find()) return *found;
  auto insert = conn.prepare("INSERT INTO songs (title, artist, version, active, created_at) VALUES (?, ?, ?, 1, ?)");
  insert.bind_all(title, artist, version, now);
  insert.run();
  if (auto found = find()) return *found;
  throw StoreError("无法创建歌曲记录");
}

// Returns statuses in run insertion order, or an empty list when the task has no runs.
std::vector<std::string> run_statuses(Connection& conn, long long task_id) {
  std::vector<std::string> statuses;
  auto stmt = conn.prepare("SELECT status FROM platform_runs WHERE task_id = ? ORDER BY id");
  stmt.bind(1, task_id);
  while (stmt.step()) statuses.push_back(stmt.text(0));
  return statuses;
}

std::optional<std::string> task_status(Connection& conn, long long task_id) {
  auto stmt = conn.prepare("SELECT status FROM monitor_tasks WHERE id = ?");
  stmt.bind(1, task_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

// Files in a folder tree; a sub-folder counts every file at any depth.
long long count_files(const fs::path& dir) {
  long long n = 0;
  std::error_code ec;
  // The error_code overloads mean an unreadable tree yields a partial count instead of throwing;
  // the walk stops at the first iteration error.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // An entry whose type cannot be read counts as a file, because is_directory then returns
    // false.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) ++n;
  }
  return n;
}

}  // namespace

// These four statuses block delete_task and are the ones request_task_stop accepts.
bool is_unfinished_task_status(const std::string& status) {
  return status == "queued" || status == "running" || status == "paused" || status == "cancelling";
}

// Runs on its own connection without a transaction; the timestamp is used only if a new song row
// is inserted.
SongRow ensure_song(const std::string& title, const std::string& artist, const std::string& version) {
  auto conn = connect();
  return ensure_song_in(conn, title, artist, version, core::now_local_iso());
}

// Every argument is validated before a connection opens, so bad input throws without writing. Then
// one transaction ensures the song, inserts the task and its runs for each row, and reads the
// tasks back. Nothing is committed unless every row was inserted and read.
std::vector<MonitorInput> create_tasks(const std::vector<SongTuple>& songs, const std::vector<std::string>& platforms,
                                       const TaskOptions& options) {
  auto selected = select_platforms(platforms);
  if (selected.empty()) throw StoreError("至少选择一个平台");

  std::vector<SongTuple> rows;
  for (const auto& song : songs) {
    // A row needs at least a title and an artist; shorter or blank rows are skipped silently, and
    // the call throws only if none remain.
    if (song.size() < 2) continue;
    SongTuple row;
    for (const auto& value : song) row.push_back(core::strip(value));
    if (row[0].empty() || row[1].empty()) continue;
    // Pads or truncates to nine fields: title, artist, version, then the six lyric fields bound in
    // that order below. Missing ones become empty strings.
    row.resize(9);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) throw StoreError("至少填写一首歌曲");

  if (options.douyin_target_count < MIN_DOUYIN_TARGET_COUNT || options.douyin_target_count > MAX_DOUYIN_TARGET_COUNT)
    throw StoreError("抖音目标发现数需在 50-500 之间");
  if (!contains(DOUYIN_SEARCH_MODES, options.douyin_search_mode)) throw StoreError("抖音搜索方式无效");
  if (!contains(DOUYIN_DISCOVERY_SOURCES, options.douyin_discovery_source)) throw StoreError("抖音发现来源无效");

  auto douyin_urls = stripped_unique(options.douyin_import_urls);
  auto track_ids = stripped_unique(options.qishui_import_track_ids);
  auto qishui_urls = stripped_nonempty(options.qishui_import_urls);
  std::vector<std::string> comment_sources;
  for (const auto& s : options.comment_sources) {
    if (contains(COMMENT_SOURCES, s) && !contains(comment_sources, s)) comment_sources.push_back(s);
  }
  // When share URLs are given, their count must equal the de-duplicated track id count; e.g. two
  // ids with three URLs throws.
  if (!qishui_urls.empty() && qishui_urls.size() != track_ids.size())
    throw StoreError("汽水曲目 ID 与原始分享链接数量不一致");
  // Without share URLs, one URL is built per track id; trailing slashes are stripped first, so
  // base "X/" with id 7 gives "X/qishui/song/7".
  if (qishui_urls.empty()) {
    std::string base = core::strip_trailing_slashes(config().host_url("DOUYIN_WEB"));
    for (const auto& id : track_ids) qishui_urls.push_back(base + "/qishui/song/" + id);
  }
  if (options.douyin_discovery_source == "mobile_doubao" && douyin_urls.empty())
    throw StoreError("请粘贴至少一条抖音视频链接");

  auto conn = connect();
  Transaction tx(conn);
  std::string now = core::now_local_iso();
  std::vector<long long> task_ids;
  // New tasks start queued with progress 0 and empty started_at and finished_at, which update_task
  // later stamps.
  auto insert_task = conn.prepare(
      "INSERT INTO monitor_tasks (run_id, song_id, song, artist, version, douyin_target_count, douyin_search_mode, "
      "douyin_discovery_source, douyin_import_urls, qishui_import_track_ids, qishui_import_urls, comment_sources, "
      "lyric_query, reference_lyrics, reference_lyrics_source, reference_lyrics_url, reference_lyrics_platform_id, "
      "reference_lyrics_status, status, progress, created_at, started_at, finished_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', 0, ?, '', '')");
  auto insert_run = conn.prepare("INSERT INTO platform_runs (task_id, platform) VALUES (?, ?)");
  for (const auto& row : rows) {
    SongRow song = ensure_song_in(conn, row[0], row[1], row[2], now);
    // The prepared statements are reused for every row, so they are reset before rebinding.
    insert_task.reset();
    // Each task gets its own random run_id, while all tasks share the option lists and the
    // creation time.
    insert_task.bind_all(core::random_hex(12), song.id, row[0], row[1], row[2],
                         static_cast<long long>(options.douyin_target_count), options.douyin_search_mode,
                         options.douyin_discovery_source, write_list_column(douyin_urls), write_list_column(track_ids),
                         write_list_column(qishui_urls), write_list_column(comment_sources), row[3], row[4], row[5],
                         row[6], row[7], row[8], now);
    insert_task.run();
    // Read right after the task insert, before the run inserts change the last rowid.
    long long task_id = conn.last_insert_rowid();
    task_ids.push_back(task_id);
    for (const auto& platform : selected) {
      insert_run.reset();
      insert_run.bind_all(task_id, platform);
      insert_run.run();
    }
  }
  // Reading back inside the transaction returns the inputs as stored, with list columns
  // round-tripped.
  std::vector<MonitorInput> created;
  for (long long id : task_ids) {
    auto input = read_input(conn, id);
    if (!input) throw StoreError("无法读取新建任务");
    created.push_back(std::move(*input));
  }
  tx.commit();
  return created;
}

MonitorInput create_task(const std::string& song, const std::string& artist, const std::string& version,
                         const std::vector<std::string>& platforms, const TaskOptions& options,
                         const LyricFields& lyrics) {
  // The single-task path always stores an empty comment_sources list; set_comment_sources can fill
  // it later.
  TaskOptions opts = options;
  opts.comment_sources.clear();
  SongTuple tuple = {song,
                     artist,
                     version,
                     lyrics.lyric_query,
                     lyrics.reference_lyrics,
                     lyrics.reference_lyrics_source,
                     lyrics.reference_lyrics_url,
                     lyrics.reference_lyrics_platform_id,
                     lyrics.reference_lyrics_status};
  auto created = create_tasks({tuple}, platforms, opts);
  // create_tasks either throws or returns one input per accepted row, which here is exactly one.
  return created.front();
}

// The SET clause is built only from the given fields, and values are bound in the same order the
// clauses were pushed, so the two chains must stay in step. The started and finished flags stamp
// the current time rather than a supplied value. With nothing to set, it returns without
// connecting.
void update_task(long long task_id, const TaskUpdate& update) {
  std::vector<std::string> sets;
  if (update.status) sets.push_back("status = ?");
  if (update.progress) sets.push_back("progress = ?");
  if (update.started) sets.push_back("started_at = ?");
  if (update.finished) sets.push_back("finished_at = ?");
  if (sets.empty()) return;
  auto conn = connect();
  auto stmt = conn.prepare("UPDATE monitor_tasks SET " + core::join(sets, ", ") + " WHERE id = ?");
  int i = 0;
  std::string now = core::now_local_iso();
  if (update.status) stmt.bind(++i, *update.status);
  if (update.progress) stmt.bind(++i, *update.progress);
  if (update.started) stmt.bind(++i, now);
  if (update.finished) stmt.bind(++i, now);
  // The id is bound last to match the trailing WHERE placeholder.
  stmt.bind(++i, task_id);
  stmt.run();
}

// Same pattern as update_task. started and finished are plain flags stamping now, and the run is
// addressed by task id plus platform. If no such run exists, nothing is updated.
void update_platform_run(long long task_id, const std::string& platform, const RunUpdate& update) {
  std::vector<std::string> sets;
  auto add = [&](bool given, const char* col) {
    if (given) sets.push_back(std::string(col) + " = ?");
  };
  add(update.status.has_value(), "status");
  add(update.stage.has_value(), "stage");
  add(update.message.has_value(), "message");
  add(update.discovered_count.has_value(), "discovered_count");
  add(update.verified_count.has_value(), "verified_count");
  add(update.qualified_count.has_value(), "qualified_count");
  add(update.error_code.has_value(), "error_code");
  add(update.error_message.has_value(), "error_message");
  add(update.started, "started_at");
  add(update.finished, "finished_at");
  if (sets.empty()) return;
  auto conn = connect();
  auto stmt = conn.prepare("UPDATE platform_runs SET " + core::join(sets, ", ") + " WHERE task_id = ? AND platform = ?");
  int i = 0;
  std::string now = core::now_local_iso();
  if (update.status) stmt.bind(++i, *update.status);
  if (update.stage) stmt.bind(++i, *update.stage);
  if (update.message) stmt.bind(++i, *update.message);
  if (update.discovered_count) stmt.bind(++i, *update.discovered_count);
  if (update.verified_count) stmt.bind(++i, *update.verified_count);
  if (update.qualified_count) stmt.bind(++i, *update.qualified_count);
  if (update.error_code) stmt.bind(++i, *update.error_code);
  if (update.error_message) stmt.bind(++i, *update.error_message);
  if (update.started) stmt.bind(++i, now);
  if (update.finished) stmt.bind(++i, now);
  stmt.bind(++i, task_id);
  // Task id and platform fill the two WHERE placeholders after all SET values.
  stmt.bind(++i, platform);
  stmt.run();
}

bool task_has_platform(long long task_id, const std::string& platform) {
  auto conn = connect();
  auto stmt = conn.prepare("SELECT 1 FROM platform_runs WHERE task_id = ? AND platform = ?");
  stmt.bind_all(task_id, platform);
  // True if at least one run row exists for that pair.
  return stmt.step();
}

RunCounts platform_run_counts(long long task_id, const std::string& platform) {
  auto conn = connect();
  auto stmt = conn.prepare(
      "SELECT discovered_count, verified_count, qualified_count FROM platform_runs WHERE task_id = ? AND platform = ?");
  stmt.bind_all(task_id, platform);
  // A missing run yields a default-initialized RunCounts.
  if (!stmt.step()) return {};
  return RunCounts{stmt.int64(0), stmt.int64(1), stmt.int64(2)};
}

// Gathers the distinct track ids known for a song: the platform_id of 汽水 evidence, or the id
// parsed from qishui_url of 抖音 evidence. Ids keep first-seen order by record id, and empty ids are
// dropped.
std::vector<std::string> known_qishui_track_ids(long long song_id) {
  auto conn = connect();
  auto stmt = conn.prepare(
      "SELECT platform, platform_id, qishui_url FROM evidence_records "
      "WHERE song_id = ? AND platform IN ('汽水', '抖音') ORDER BY id");
  stmt.bind(1, song_id);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  while (stmt.step()) {
    std::string id = stmt.text(0) == "汽水" ? core::strip(stmt.text(1)) : qishui_track_id_from_url(stmt.text(2));
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Unknown or finished tasks return false without changes, and a task already cancelling is
// accepted again. Only queued or paused runs are cancelled here; running runs are left alone.
// derive_task_status keeps the task at cancelling until every run is terminal.
bool request_task_stop(long long task_id) {
  auto conn = connect();
  Transaction tx(conn);
  auto status = task_status(conn, task_id);
  if (!status || !is_unfinished_task_status(*status)) return false;
  auto task = conn.prepare("UPDATE monitor_tasks SET status = 'cancelling' WHERE id = ?");
  task.bind(1, task_id);
  task.run();
  auto runs = conn.prepare(
      "UPDATE platform_runs SET status = 'cancelled', stage = '已停止', message = '用户停止当前歌曲', "
      "error_code = 'cancelled_by_user', error_message = '', finished_at = ? "
      "WHERE task_id = ? AND status IN ('queued', 'paused')");
  runs.bind_all(core::now_local_iso(), task_id);
  runs.run();
  tx.commit();
  return true;
}

// Only queued or running tasks can pause. Their queued and running runs become paused with error
// fields and finished_at cleared, and all of this happens in one transaction.
bool request_task_pause(long long task_id) {
  auto conn = connect();
  Transaction tx(conn);
  auto status = task_status(conn, task_id);
  if (!status || (*status != "queued" && *status != "running")) return false;
  auto task = conn.prepare("UPDATE monitor_tasks SET status = 'paused', finished_at = '' WHERE id = ?");
  task.bind(1, task_id);
  task.run();
  auto runs = conn.prepare(
      "UPDATE platform_runs SET status = 'paused', stage = '已暂停', message = '等待继续执行', "
      "error_code = '', error_message = '', finished_at = '' WHERE task_id = ? AND status IN ('queued', 'running')");
  runs.bind(1, task_id);
  runs.run();
  tx.commit();
  return true;
}

// Requires a paused task with at least one paused run. Those platforms are captured in id order
// before the update turns them back to queued, and they are returned with the reloaded input.
std::optional<ResumedTask> request_task_resume(long long task_id) {
  auto conn = connect();
  Transaction tx(conn);
  auto status = task_status(conn, task_id);
  if (!status || *status != "paused") return std::nullopt;
  std::vector<std::string> paused;
  {
    auto stmt = conn.prepare("SELECT platform FROM platform_runs WHERE task_id = ? AND status = 'paused' ORDER BY id");
    stmt.bind(1, task_id);
    while (stmt.step()) paused.push_back(stmt.text(0));
  }
  // A paused task with no paused runs returns nullopt and changes nothing.
  if (paused.empty()) return std::nullopt;
  auto task = conn.prepare("UPDATE monitor_tasks SET status = 'running', finished_at = '' WHERE id = ?");
  task.bind(1, task_id);
  task.run();
  auto runs = conn.prepare(
      "UPDATE platform_runs SET status = 'queued', stage = '等待继续', message = '正在恢复采集', "
      "error_code = '', error_message = '', finished_at = '' WHERE task_id = ? AND status = 'paused'");
  runs.bind(1, task_id);
  runs.run();
  // Read before commit so the input matches the state just written.
  auto input = read_input(conn, task_id);
  tx.commit();
  if (!input) return std::nullopt;
  return ResumedTask{std::move(*input), std::move(paused)};
}

std::optional<MonitorInput> load_monitor_input(long long task_id) {
  auto conn = connect();
  return read_input(conn, task_id);
}

// Progress comes from progress_from_runs. While any run is non-terminal, cancelling and paused are
// kept; otherwise the task is queued only if no run is running and some are queued, e.g. {queued,
// running} gives running. Once all runs are terminal, any cancelled run wins, then
// all-needs_login, then any issue status. E.g. {needs_login, needs_login} gives needs_login, but
// {needs_login, failed} gives completed_with_issues. An empty list counts as all terminal and ends
// as completed.
DerivedStatus derive_task_status(const std::string& current_status, const std::vector<std::string>& statuses) {
  DerivedStatus out;
  out.progress = progress_from_runs(statuses);
  bool all_final = std::all_of(statuses.begin(), statuses.end(), [](const auto& s) { return is_terminal_run_status(s); });
  auto any = [&](std::initializer_list<const char*> wanted) {
    for (const auto& s : statuses)
      for (const char* w : wanted)
        if (s == w) return true;
    return false;
  };
  if (!all_final) {
    if (current_status == "cancelling" || current_status == "paused") {
      out.status = current_status;
    } else if (!any({"running"}) && any({"queued"})) {
      out.status = "queued";
    } else {
      out.status = "running";
    }
    return out;
  }
  out.final = true;
  if (any({"cancelled"})) {
    out.status = "cancelled";
  } else if (!statuses.empty() &&
             std::all_of(statuses.begin(), statuses.end(), [](const auto& s) { return s == "needs_login"; })) {
    out.status = "needs_login";
  } else if (any({"failed", "needs_login", "needs_verification", "partial"})) {
    out.status = "completed_with_issues";
  } else {
    out.status = "completed";
  }
  return out;
}

// Missing tasks are a no-op. Status and progress are rewritten from the runs, and finished_at is
// set to now only when the result is final; otherwise it is overwritten with an empty string.
void finalize_task(long long task_id) {
  auto conn = connect();
  Transaction tx(conn);
  auto status = task_status(conn, task_id);
  if (!status) return;
  auto derived = derive_task_status(*status, run_statuses(conn, task_id));
  auto stmt = conn.prepare("UPDATE monitor_tasks SET status = ?, progress = ?, finished_at = ? WHERE id = ?");
  stmt.bind_all(derived.status, derived.progress, derived.final ? core::now_local_iso() : std::string(), task_id);
  stmt.run();
  tx.commit();
}

// Builds the task row, its runs in id order, and its evidence newest first. Returns nullopt only
// when the task row is missing.
std::optional<Json> task_payload(long long task_id) {
  auto conn = connect();
  Json task;
  {
    auto stmt = conn.prepare("SELECT * FROM monitor_tasks WHERE id = ?");
    stmt.bind(1, task_id);
    if (!stmt.step()) return std::nullopt;
    task = stmt.row_json();
  }
  Json runs = Json::array();
  {
    auto stmt = conn.prepare("SELECT * FROM platform_runs WHERE task_id = ? ORDER BY id");
    stmt.bind(1, task_id);
    while (stmt.step()) runs.push_back(stmt.row_json());
  }
  Json evidence = Json::array();
  {
    auto stmt = conn.prepare(std::string(EVIDENCE_ROW_SELECT) + " WHERE e.source_task_id = ? ORDER BY e.id DESC");
    stmt.bind(1, task_id);
    auto columns = result_columns(stmt);
    while (stmt.step()) {
      Json row = read_row(stmt, columns);
      add_display_fields(row);
      // For 网易 evidence, hot_comments comes from the raw payload file when it holds an array
      // there, and is an empty array otherwise.
      if (row.value("platform", "") == "网易") {
        Json raw = read_raw_payload(row.value("raw_payload_path", ""));
        auto it = raw.find("hot_comments");
        row["hot_comments"] = (it != raw.end() && it->is_array()) ? *it : Json::array();
      }
      evidence.push_back(std::move(row));
    }
  }
  return Json{{"task", std::move(task)}, {"runs", std::move(runs)}, {"evidence", std::move(evidence)}};
}

// Values are stripped, filtered to COMMENT_SOURCES and de-duplicated; an empty result is still
// written. Returns false when the update changed no row.
bool set_comment_sources(long long task_id, const std::vector<std::string>& sources) {
  std::vector<std::string> kept;
  for (const auto& s : sources) {
    std::string v = core::strip(s);
    if (contains(COMMENT_SOURCES, v) && !contains(kept, v)) kept.push_back(v);
  }
  auto conn = connect();
  auto stmt = conn.prepare("UPDATE monitor_tasks SET comment_sources = ? WHERE id = ?");
  stmt.bind_all(write_list_column(kept), task_id);
  stmt.run();
  return conn.changes() > 0;
}

// Uses two queries instead of one per task: the newest limit tasks, then every platform run routed
// through an id-to-position map. Runs of tasks outside the limit are skipped, and each task's runs
// stay in id order.
Json list_tasks(int limit) {
  auto conn = connect();
  Json tasks = Json::array();
  std::unordered_map<long long, size_t> index;
  {
    auto stmt = conn.prepare("SELECT * FROM monitor_tasks ORDER BY id DESC LIMIT ?");
    stmt.bind(1, limit);
    while (stmt.step()) {
      Json row = stmt.row_json();
      row["runs"] = Json::array();
      index[stmt.int64("id")] = tasks.size();
      tasks.push_back(std::move(row));
    }
  }
  // Skips the run query when there are no tasks.
  if (tasks.empty()) return tasks;
  auto stmt = conn.prepare("SELECT * FROM platform_runs ORDER BY task_id, id");
  while (stmt.step()) {
    auto it = index.find(stmt.int64("task_id"));
    if (it != index.end()) tasks[it->second]["runs"].push_back(stmt.row_json());
  }
  return tasks;
}

// Refuses unknown or unfinished tasks and returns false; only the monitor_tasks row is deleted by
// this statement.
bool delete_task(long long task_id) {
  auto conn = connect();
  Transaction tx(conn);
  auto status = task_status(conn, task_id);
  if (!status || is_unfinished_task_status(*status)) return false;
  auto stmt = conn.prepare("DELETE FROM monitor_tasks WHERE id = ?");
  stmt.bind(1, task_id);
  stmt.run();
  tx.commit();
  return true;
}

// Works in two phases: database rows first, then the evidence folder. Running, queued or
// cancelling tasks block the clear, but paused tasks do not and are deleted. Counts are taken
// before the deletes, and clearing sqlite_sequence restarts AUTOINCREMENT ids for the listed
// tables.
ClearedCounts clear_history_and_cache() {
  ClearedCounts counts;
  {
    auto conn = connect();
    Transaction tx(conn);
    auto count = [&](const std::string& sql) {
      auto stmt = conn.prepare(sql);
      stmt.step();
      return stmt.int64(0);
    };
    if (count("SELECT COUNT(*) FROM monitor_tasks WHERE status IN ('queued', 'running', 'cancelling')") > 0)
      throw StoreError("存在执行中任务，不能清除历史");
    counts.tasks = count("SELECT COUNT(*) FROM monitor_tasks");
    counts.evidence = count("SELECT COUNT(*) FROM evidence_records");
    counts.legacy_candidates = count("SELECT COUNT(*) FROM candidates");
    conn.exec("DELETE FROM evidence_records");
    conn.exec("DELETE FROM monitor_tasks");
    conn.exec("DELETE FROM candidates");
    conn.exec("DELETE FROM tasks");
    conn.exec(
        "DELETE FROM sqlite_sequence WHERE name IN "
        "('monitor_tasks', 'platform_runs', 'evidence_records', 'candidates', 'tasks')");
    tx.commit();
  }
  // File removal happens after the commit, so a file error cannot undo the database clear. Failed
  // removals are logged, skipped and left out of cached_files.
  fs::path evidence_dir = config().data_dir / "evidence";
  std::error_code ec;
  if (fs::is_directory(evidence_dir, ec)) {
    std::vector<fs::path> entries;
    // Entries are collected first so removal does not disturb the directory iteration.
    for (fs::directory_iterator it(evidence_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
      std::error_code entry_ec;
      // symlink_status keeps a symlinked folder from being followed, so only the link itself is
      // removed and counted as one entry.
      if (fs::is_directory(fs::symlink_status(entry, entry_ec))) {
        // Files are counted before removal because the folder is gone afterwards.
        long long n = count_files(entry);
        fs::remove_all(entry, entry_ec);
        if (entry_ec) {
          core::log_warning("evidence folder not removed path=" + entry.string() + " error=" + entry_ec.message());
          continue;
        }
        counts.cached_files += n;
      } else {
        fs::remove(entry, entry_ec);
        if (entry_ec) {
          core::log_warning("evidence file not removed path=" + entry.string() + " error=" + entry_ec.message());
          continue;
        }
        counts.cached_files += 1;
      }
    }
  }
  return counts;
}

}  // namespace quorvane::store
