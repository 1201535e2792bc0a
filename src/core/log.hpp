// The runtime log: one logger ("quorvane") writing logs/runtime.log in the
// data directory, INFO and above, line format
//   2026-10-26 16:29:04,123 INFO <thread name> <message>
// rotated at 5 MiB with three older files. Failures are logged at ERROR with
// their trace on the following lines of the same entry. Every entry passes
// through `redact_text` before it is written. Nothing goes to a console.
//
// All functions are safe from any thread; each entry is written whole and
// rotation happens between entries. Before `configure_runtime_logging` runs,
// entries are dropped.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace quorvane::core {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Sets up the log in `log_dir` (created when missing; throws when it cannot
// be). A second call changes nothing.
void configure_runtime_logging(const std::filesystem::path& log_dir);
// Closes the file; the next configure call may point elsewhere (tests).
void reset_runtime_logging_for_tests();
bool runtime_logging_configured();

void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message, const std::string& trace = "");
// ERROR with the exception's type and text as the trace.
void log_exception(const std::string& message, const std::exception& error);
// A trace text for an exception: its type and message.
std::string exception_trace(const std::exception& error);

// Secrets replaced by "[REDACTED]": bearer tokens, then app_secret,
// access_token, refresh_token, authorization and cookie values.
std::string redact_text(const std::string& text);

}  // namespace quorvane::core
