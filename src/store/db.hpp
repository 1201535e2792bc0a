// SQLite access for the monitoring store: a small RAII wrapper, `connect`
// with the settings every operation uses, and `init_db`, the start-up routine
// that creates the schema and repairs stored data.
//
// Every store operation opens its own Connection, does its work and lets it
// close; a Connection is never shared between threads. Write-ahead logging
// lets readers run beside one writer; writers wait up to 10 s for the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::store {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // SQLITE_BUSY or SQLITE_LOCKED: the database is busy.
  bool busy() const;

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, long long value);
  Statement& bind(int index, int value) { return bind(index, static_cast<long long>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<long long>& value);
  Statement& bind(int index, const std::optional<double>& value);
  Statement& bind(int index, const std::optional<std::string>& value);
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true while a row is available. Throws SqliteError.
  bool step();
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL of
  // the current row's value.
  int column_type(int col) const;
  std::string column_name(int col) const;
  int index(std::string_view name) const;  // throws when absent
  bool is_null(int col) const;
  long long int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<long long> opt_int(int col) const;
  std::optional<double> opt_real(int col) const;
  // By column name.
  bool is_null(std::string_view name) const { return is_null(index(name)); }
  long long int64(std::string_view name) const { return int64(index(name)); }
  double real(std::string_view name) const { return real(index(name)); }
  std::string text(std::string_view name) const { return text(index(name)); }
  std::optional<long long> opt_int(std::string_view name) const { return opt_int(index(name)); }
  std::optional<double> opt_real(std::string_view name) const { return opt_real(index(name)); }
  // The current row as an object: integers, reals, texts and nulls.
  Json row_json() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  mutable std::unordered_map<std::string, int> names_;
};

class Connection {
 public:
  // Opens the file with the store's settings: a 15 s wait at connection
  // time, foreign_keys=ON, journal_mode=WAL, busy_timeout=10000.
  explicit Connection(const std::filesystem::path& path);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);
  long long last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock first), ROLLBACK unless
// committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn, bool immediate = true);
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// A connection to the configured database (config().db_path).
Connection connect();

// Reads a list column: missing text is "[]", invalid JSON or a non-array is
// the empty list; elements become stripped texts, empty ones dropped.
std::vector<std::string> read_list_column(const std::optional<std::string>& text);
// Writes a list column as a JSON array with non-ASCII characters as they are.
std::string write_list_column(const std::vector<std::string>& items);

// Creates the schema, seeds songs, runs the start-up repairs and pauses
// interrupted work. Throws on failure; the data steps are then undone.
void init_db();
void init_db(const std::filesystem::path& db_path);

// Progress of a task from the statuses of its runs: final runs over all runs,
// times 100, rounded to the nearest integer (ties to even); 0 without runs.
int progress_from_runs(const std::vector<std::string>& run_statuses);

}  // namespace quorvane::store
