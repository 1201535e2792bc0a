/*
 * Wraps the SQLite C API in move-only RAII types and builds the store's schema. A Connection owns
 * one handle and hands out Statements that keep the raw handle only to report errors. Every
 * failing call goes through fail or exec and becomes a SqliteError carrying the extended code,
 * which busy() reduces to its primary code. init_db runs in a fixed order: it creates tables and
 * indexes, adds the columns older files lack, then seeds, repairs and pauses interrupted work
 * inside one Transaction. A failure in those data steps rolls them back, while the schema changes
 * before them stay.
 */
#include "store/db.hpp"

#include <sqlite3.h>

#include <cmath>
#include <set>

#include "core/config.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "store/repairs.hpp"

namespace quorvane::store {

namespace fs = std::filesystem;

// Extended result codes are switched on for every Connection, so code_ can hold variants such as
// SQLITE_BUSY_SNAPSHOT (517); masking the low byte gives 517 & 0xFF = 5, which is SQLITE_BUSY, so
// every busy or locked variant counts.
bool SqliteError::busy() const {
  int primary = code_ & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

// Uses the connection's message and extended code when a handle exists, since these describe its
// latest failure; without a handle only the generic text for rc is available. A non-empty context
// is prefixed as "context: message".
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& context = "") {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) message = context + ": " + message;
  throw SqliteError(db ? sqlite3_extended_errcode(db) : rc, message);
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
// The source's statement pointer is cleared so only this object finalizes it; db_ may stay shared
// because a statement never closes its connection.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), names_(std::move(other.names_)) {
  other.stmt_ = nullptr;
}
// A moved-from object holds null here and finalizes nothing.
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int index, long long value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}
// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need not outlive this call;
// the explicit size keeps embedded NUL bytes and needs no terminator.
Statement& Statement::bind(int index, std::string_view value) {
  if (int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    fail(db_, rc);
  return *this;
}
// An empty optional binds SQL NULL, so absent values are stored as NULL rather than 0 or an empty
// text.
Statement& Statement::bind(int index, const std::optional<long long>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}
Statement& Statement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

// Any result other than a row or completion, including a busy result after the timeout, throws
// through fail, which never returns.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

// Clearing the bindings as well means a parameter left unbound after reset is NULL, not the
// previous value; the loops in seed_songs and pause_interrupted_work reset before each new bind.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// The name-to-position map is built on the first lookup by name and reused for every later row,
// since the result columns stay the same between steps; with duplicate names emplace keeps the
// first position.
int Statement::index(std::string_view name) const {
  if (names_.empty()) {
    for (int i = 0; i < column_count(); ++i) names_.emplace(column_name(i), i);
  }
  auto it = names_.find(std::string(name));
  if (it == names_.end()) throw SqliteError(SQLITE_ERROR, "no such column in result: " + std::string(name));
  return it->second;
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
long long Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }
// A NULL value yields a null pointer and so an empty text; the length comes from
// sqlite3_column_bytes, called after the text conversion, so embedded NUL bytes are kept.
std::string Statement::text(int col) const {
  const unsigned char* t = sqlite3_column_text(stmt_, col);
  if (!t) return "";
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<long long> Statement::opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

// Blob and text values both go through utf8_lossy, so the object holds valid UTF-8; a repeated
// column name overwrites the earlier member.
Json Statement::row_json() const {
  Json row = Json::object();
  for (int i = 0; i < column_count(); ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL: row[column_name(i)] = nullptr; break;
      case SQLITE_INTEGER: row[column_name(i)] = int64(i); break;
      case SQLITE_FLOAT: row[column_name(i)] = real(i); break;
      default: row[column_name(i)] = core::utf8_lossy(text(i)); break;
    }
  }
  return row;
}

// ---- Connection ----

Connection::Connection(const fs::path& path) {
  // NOMUTEX drops SQLite's per-connection locking, which fits the rule that each Connection is
  // used from one thread.
  int rc = sqlite3_open_v2(path.string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // sqlite3_open_v2 can allocate a handle even when it fails, so its message is read first and the
  // handle is then closed before throwing.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, "unable to open database file " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  try {
    sqlite3_busy_timeout(db_, 15000);
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA busy_timeout=10000");
    // With write-ahead logging a commit survives a killed process without a
    // sync of its own; the log is synced at checkpoints.
    exec("PRAGMA synchronous=NORMAL");
  } catch (...) {
    // The constructor is throwing, so the destructor will not run; the handle has to be closed
    // here before rethrowing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

// Leaves the source with a null handle so its destructor skips sqlite3_close_v2.
Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// sqlite3_exec runs every statement in the text, which is why CREATE_INDEXES_1 can hold three; the
// error string it allocates must be released with sqlite3_free, which accepts null.
void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), message);
  }
}

// Only the first statement in sql is prepared because the tail pointer is ignored; text holding
// several statements has to go through exec.
Statement Connection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
  return Statement(db_, stmt);
}

long long Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite reports autocommit off exactly while a BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// With immediate, the write lock is taken at BEGIN, so a writer waits for it up to busy_timeout at
// the start instead of failing on its first write partway through.
Transaction::Transaction(Connection& conn, bool immediate) : conn_(conn) {
  conn_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}
// A destructor must not throw, so a failed ROLLBACK is swallowed; this path also runs while an
// exception unwinds out of init_db.
Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}
// done_ is set only after COMMIT succeeds, so a failed COMMIT still leads to a ROLLBACK in the
// destructor.
void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

Connection connect() { return Connection(config().db_path); }

// Non-string elements become texts: null is "None", booleans "True" or "False", other values their
// JSON text; for example ["a", " ", null, 3] gives {"a", "None", "3"}.
std::vector<std::string> read_list_column(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  std::string raw = text.value_or("[]");
  Json parsed = Json::parse(raw, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return out;
  for (const auto& item : parsed) {
    std::string value;
    if (item.is_string()) {
      value = item.get<std::string>();
    } else if (item.is_null()) {
      value = "None";
    } else if (item.is_boolean()) {
      value = item.get<bool>() ? "True" : "False";
    } else {
      value = core::dump_json(item);
    }
    value = core::strip(value);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::string write_list_column(const std::vector<std::string>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(item);
  return core::dump_json(arr);
}

// Example: three runs of which two are terminal give 2 / 3 * 100 = 66.67, which rounds to 67; one
// of eight gives 12.5, which rounds to 12.
int progress_from_runs(const std::vector<std::string>& run_statuses) {
  if (run_statuses.empty()) return 0;
  int final_runs = 0;
  for (const auto& s : run_statuses) {
    if (is_terminal_run_status(s)) ++final_runs;
  }
  double value = static_cast<double>(final_runs) / static_cast<double>(run_statuses.size()) * 100.0;
  return static_cast<int>(std::nearbyint(value));
}

// ---- Schema ----

namespace {

// Default songs are inserted only into an empty table; active defaults to 1.
const char* const CREATE_SONGS = R"(CREATE TABLE IF NOT EXISTS songs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
))";

const char* const CREATE_CANDIDATES = R"(CREATE TABLE IF NOT EXISTS candidates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  song_id INTEGER NOT NULL REFERENCES songs(id),
  platform TEXT NOT NULL,
  platform_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  douyin_blogger_name TEXT NOT NULL DEFAULT '',
  douyin_description TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  likes INTEGER,
  comments INTEGER,
  collects INTEGER,
  shares INTEGER,
  uses INTEGER,
  published_at TEXT,
  evidence TEXT NOT NULL DEFAULT '待复核',
  basis TEXT NOT NULL DEFAULT '',
  source_file TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE(platform, platform_id)
))";

const char* const CREATE_TASKS = R"(CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  status TEXT NOT NULL,
  platforms TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  song TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT ''
))";

// run_id is unique per task; list columns such as douyin_import_urls hold JSON arrays read by
// read_list_column and default to '[]'.
const char* const CREATE_MONITOR_TASKS = R"(CREATE TABLE IF NOT EXISTS monitor_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL UNIQUE,
  song_id INTEGER NOT NULL REFERENCES songs(id),
  song TEXT NOT NULL,
  artist TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  douyin_target_count INTEGER NOT NULL DEFAULT 300,
  douyin_search_mode TEXT NOT NULL DEFAULT 'auto',
  douyin_discovery_source TEXT NOT NULL DEFAULT 'chrome',
  douyin_import_urls TEXT NOT NULL DEFAULT '[]',
  qishui_import_track_ids TEXT NOT NULL DEFAULT '[]',
  qishui_import_urls TEXT NOT NULL DEFAULT '[]',
  comment_sources TEXT NOT NULL DEFAULT '[]',
  lyric_query TEXT NOT NULL DEFAULT '',
  reference_lyrics TEXT NOT NULL DEFAULT '',
  reference_lyrics_source TEXT NOT NULL DEFAULT '',
  reference_lyrics_url TEXT NOT NULL DEFAULT '',
  reference_lyrics_platform_id TEXT NOT NULL DEFAULT '',
  reference_lyrics_status TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'queued',
  progress INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT ''
))";

// At most one run per platform of a task; deleting the task deletes its runs.
const char* const CREATE_PLATFORM_RUNS = R"(CREATE TABLE IF NOT EXISTS platform_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES monitor_tasks(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  stage TEXT NOT NULL DEFAULT '等待执行',
  message TEXT NOT NULL DEFAULT '',
  discovered_count INTEGER NOT NULL DEFAULT 0,
  verified_count INTEGER NOT NULL DEFAULT 0,
  qualified_count INTEGER NOT NULL DEFAULT 0,
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT '',
  UNIQUE(task_id, platform)
))";

// A new table lacks douyin_blogger_name and douyin_description: the column
// step appends them, so they end every evidence table.
const char* const CREATE_EVIDENCE = R"(CREATE TABLE IF NOT EXISTS evidence_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  song_id INTEGER NOT NULL REFERENCES songs(id),
  source_task_id INTEGER REFERENCES monitor_tasks(id) ON DELETE SET NULL,
  platform TEXT NOT NULL,
  platform_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  qishui_url TEXT NOT NULL DEFAULT '',
  video_type TEXT NOT NULL DEFAULT '',
  anchor_title TEXT NOT NULL DEFAULT '',
  anchor_artist TEXT NOT NULL DEFAULT '',
  anchor_version TEXT NOT NULL DEFAULT '',
  anchor_collects INTEGER,
  anchor_comments INTEGER,
  anchor_shares INTEGER,
  anchor_matches_sound TEXT NOT NULL DEFAULT '',
  anchor_piracy_status TEXT NOT NULL DEFAULT '',
  anchor_piracy_basis TEXT NOT NULL DEFAULT '',
  original_qishui_url TEXT NOT NULL DEFAULT '',
  recommended_qishui_url TEXT NOT NULL DEFAULT '',
  recommended_qishui_likes INTEGER,
  recommended_qishui_comments INTEGER,
  recommended_qishui_shares INTEGER,
  qishui_lookup_note TEXT NOT NULL DEFAULT '',
  likes INTEGER,
  comments INTEGER,
  collects INTEGER,
  shares INTEGER,
  uses INTEGER,
  published_at TEXT NOT NULL DEFAULT '',
  qualified INTEGER NOT NULL DEFAULT 0,
  rule TEXT NOT NULL DEFAULT '',
  evidence_level TEXT NOT NULL DEFAULT '中证据',
  match_basis TEXT NOT NULL DEFAULT '',
  piracy_status TEXT NOT NULL DEFAULT '待复核',
  piracy_basis TEXT NOT NULL DEFAULT '',
  lyric_status TEXT NOT NULL DEFAULT '未核验',
  lyric_similarity_percent REAL,
  lyric_longest_chars INTEGER,
  lyric_reference_chars INTEGER,
  lyric_line_similarity_percent REAL,
  lyric_longest_lines INTEGER,
  lyric_reference_lines INTEGER,
  review_status TEXT NOT NULL DEFAULT '待复核',
  raw_payload_path TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(platform, platform_id)
))";

// Three statements in one text, run together by exec; the id DESC parts match reading a task's or
// song's records newest first.
const char* const CREATE_INDEXES_1 = R"(
CREATE INDEX IF NOT EXISTS idx_platform_runs_task ON platform_runs(task_id, id);
CREATE INDEX IF NOT EXISTS idx_evidence_task ON evidence_records(source_task_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_evidence_song ON evidence_records(song_id, id DESC);
)";

// A comment is stored once per task, source and comment id; deleting its task or song deletes it.
const char* const CREATE_COMMENTS = R"(CREATE TABLE IF NOT EXISTS comment_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL REFERENCES monitor_tasks(id) ON DELETE CASCADE,
  song_id INTEGER NOT NULL REFERENCES songs(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  source_id TEXT NOT NULL DEFAULT '',
  comment_id TEXT NOT NULL,
  content TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  likes INTEGER NOT NULL DEFAULT 0,
  replies INTEGER NOT NULL DEFAULT 0,
  published_at TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  raw_payload TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(task_id, source, comment_id)
))";

// The column order serves reading a task's comments per source, ranked by likes and then replies,
// highest first.
const char* const CREATE_COMMENTS_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_comments_task_rank ON comment_records(task_id, source, likes DESC, replies DESC)";

// At most one state row per task, keyed by task_id.
const char* const CREATE_COMMENT_STATE = R"(CREATE TABLE IF NOT EXISTS comment_collection_state (
  task_id INTEGER PRIMARY KEY REFERENCES monitor_tasks(id) ON DELETE CASCADE,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// A column name and its SQL type clause, spliced into ALTER TABLE ... ADD COLUMN.
struct ColumnDef {
  const char* name;
  const char* definition;
};

// Columns an older evidence table may lack. ADD COLUMN appends at the end, and SQLite requires a
// non-null default for a NOT NULL column, which each NOT NULL entry here has.
const ColumnDef EVIDENCE_COLUMNS_ADDED[] = {
    {"qishui_url", "TEXT NOT NULL DEFAULT ''"},
    {"douyin_blogger_name", "TEXT NOT NULL DEFAULT ''"},
    {"douyin_description", "TEXT NOT NULL DEFAULT ''"},
    {"album", "TEXT NOT NULL DEFAULT ''"},
    {"video_type", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_title", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_artist", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_version", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_collects", "INTEGER"},
    {"anchor_comments", "INTEGER"},
    {"anchor_shares", "INTEGER"},
    {"anchor_matches_sound", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_piracy_status", "TEXT NOT NULL DEFAULT ''"},
    {"anchor_piracy_basis", "TEXT NOT NULL DEFAULT ''"},
    {"original_qishui_url", "TEXT NOT NULL DEFAULT ''"},
    {"recommended_qishui_url", "TEXT NOT NULL DEFAULT ''"},
    {"recommended_qishui_likes", "INTEGER"},
    {"recommended_qishui_comments", "INTEGER"},
    {"recommended_qishui_shares", "INTEGER"},
    {"qishui_lookup_note", "TEXT NOT NULL DEFAULT ''"},
    {"lyric_status", "TEXT NOT NULL DEFAULT '未核验'"},
    {"lyric_similarity_percent", "REAL"},
    {"lyric_longest_chars", "INTEGER"},
    {"lyric_reference_chars", "INTEGER"},
    {"lyric_line_similarity_percent", "REAL"},
    {"lyric_longest_lines", "INTEGER"},
    {"lyric_reference_lines", "INTEGER"},
    {"piracy_status", "TEXT NOT NULL DEFAULT '待复核'"},
    {"piracy_basis", "TEXT NOT NULL DEFAULT ''"},
};

const ColumnDef TASK_COLUMNS_ADDED_FIRST[] = {
    {"douyin_target_count", "INTEGER NOT NULL DEFAULT 300"},
    {"douyin_search_mode", "TEXT NOT NULL DEFAULT 'auto'"},
    {"douyin_discovery_source", "TEXT NOT NULL DEFAULT 'chrome'"},
    {"douyin_import_urls", "TEXT NOT NULL DEFAULT '[]'"},
    {"qishui_import_track_ids", "TEXT NOT NULL DEFAULT '[]'"},
    {"qishui_import_urls", "TEXT NOT NULL DEFAULT '[]'"},
};

const ColumnDef TASK_COLUMNS_ADDED_LATER[] = {
    {"comment_sources", "TEXT NOT NULL DEFAULT '[]'"},
    {"lyric_query", "TEXT NOT NULL DEFAULT ''"},
    {"reference_lyrics", "TEXT NOT NULL DEFAULT ''"},
    {"reference_lyrics_source", "TEXT NOT NULL DEFAULT ''"},
    {"reference_lyrics_url", "TEXT NOT NULL DEFAULT ''"},
    {"reference_lyrics_platform_id", "TEXT NOT NULL DEFAULT ''"},
    {"reference_lyrics_status", "TEXT NOT NULL DEFAULT ''"},
};

std::set<std::string> column_names(Connection& conn, const std::string& table) {
  std::set<std::string> names;
  auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");
  while (stmt.step()) names.insert(stmt.text("name"));
  return names;
}

// Adds, in list order, each column whose name is not in existing; existing is not refreshed
// between additions, so each name may appear only once across the lists applied with the same set.
template <size_t N>
void add_missing_columns(Connection& conn, const std::string& table, const std::set<std::string>& existing,
                         const ColumnDef (&columns)[N]) {
  for (const auto& col : columns) {
    if (!existing.count(col.name)) {
      conn.exec("ALTER TABLE " + table + " ADD COLUMN " + col.name + " " + col.definition);
    }
  }
}

// Only an empty table is seeded, so restarts do not duplicate songs; all seeded rows share one
// timestamp.
void seed_songs(Connection& conn) {
  auto count = conn.prepare("SELECT COUNT(*) FROM songs");
  count.step();
  if (count.int64(0) != 0) return;
  std::string now = core::now_local_iso();
  auto insert = conn.prepare("INSERT INTO songs (title, artist, version, active, created_at) VALUES (?, ?, ?, 1, ?)");
  for (const auto& song : DEFAULT_SONGS) {
    insert.reset();
    insert.bind_all(song.title, song.artist, song.version, now);
    insert.run();
  }
}

// Any review status other than the three known values is reset to 待复核.
void normalise_review_statuses(Connection& conn) {
  conn.exec(
      "UPDATE evidence_records SET review_status = '待复核' "
      "WHERE review_status NOT IN ('待复核', '已确认', '已忽略')");
}

// Runs still queued or running, or failed as interrupted, cannot still be running after a
// start-up, so each is marked paused with its error fields and finish time cleared.
void pause_interrupted_work(Connection& conn) {
  conn.exec(
      "UPDATE platform_runs SET status = 'paused', stage = '服务已重启，已暂停', "
      "message = '可点击继续此歌曲恢复采集', error_code = '', error_message = '', finished_at = '' "
      "WHERE status IN ('queued', 'running') OR (status = 'failed' AND error_code = 'interrupted')");
  // Task ids are collected first, and the reading statement is finalized at the end of the block
  // before any task is updated.
  std::vector<long long> task_ids;
  {
    auto tasks = conn.prepare("SELECT DISTINCT task_id FROM platform_runs WHERE status = 'paused' ORDER BY task_id");
    while (tasks.step()) task_ids.push_back(tasks.int64(0));
  }
  auto runs = conn.prepare("SELECT status FROM platform_runs WHERE task_id = ? ORDER BY id");
  auto update = conn.prepare("UPDATE monitor_tasks SET status = 'paused', finished_at = '', progress = ? WHERE id = ?");
  // Each task with a paused run, including runs paused before this start-up, is marked paused and
  // its progress recomputed from the statuses of all its runs.
  for (long long task_id : task_ids) {
    std::vector<std::string> statuses;
    runs.reset();
    runs.bind(1, task_id);
    while (runs.step()) statuses.push_back(runs.text(0));
    update.reset();
    update.bind_all(progress_from_runs(statuses), task_id);
    update.run();
  }
}

}  // namespace

void init_db() { init_db(config().db_path); }

void init_db(const fs::path& db_path) {
  // Missing parent directories are created so SQLite can create the file; a bare file name has no
  // parent and is opened relative to the working directory.
  if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  Connection conn(db_path);

  // Schema statements take effect one by one.
  conn.exec(CREATE_SONGS);
  conn.exec(CREATE_CANDIDATES);
  conn.exec(CREATE_TASKS);
  conn.exec(CREATE_MONITOR_TASKS);
  conn.exec(CREATE_PLATFORM_RUNS);
  conn.exec(CREATE_EVIDENCE);
  conn.exec(CREATE_INDEXES_1);
  conn.exec(CREATE_COMMENTS);
  conn.exec(CREATE_COMMENTS_INDEX);

  // Missing columns, from the names read once before any change.
  auto evidence_columns = column_names(conn, "evidence_records");
  auto task_columns = column_names(conn, "monitor_tasks");
  add_missing_columns(conn, "evidence_records", evidence_columns, EVIDENCE_COLUMNS_ADDED);
  add_missing_columns(conn, "monitor_tasks", task_columns, TASK_COLUMNS_ADDED_FIRST);
  // The comment-state table is created between the two task column groups; the snapshot taken
  // before stays usable because the two groups share no column name.
  conn.exec(CREATE_COMMENT_STATE);
  add_missing_columns(conn, "monitor_tasks", task_columns, TASK_COLUMNS_ADDED_LATER);

  // The data steps form one transaction.
  Transaction tx(conn);
  seed_songs(conn);
  run_record_repairs(conn);
  normalise_review_statuses(conn);
  pause_interrupted_work(conn);
  run_lyric_repairs(conn);
  tx.commit();
}

}  // namespace quorvane::store
