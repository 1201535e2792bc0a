/*
 * Formats the current time and system_clock time points as fixed-width strings. Each conversion
 * goes through localtime_r or gmtime_r (localtime_s or gmtime_s on Windows) into a std::tm on the
 * stack. tm_year counts from 1900 and tm_mon from 0, so each format adds 1900 and 1.
 */
#include "core/timeutil.hpp"

#include <ctime>
#include <fmt/format.h>

namespace quorvane::core {

namespace {

std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace

std::string now_local_iso() {
  // Whole seconds only, in local time; the string carries no zone offset.
  std::tm tm = local_tm(std::time(nullptr));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string now_log_stamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second: 1700000000123 ms since the epoch gives 123, and
  // the seconds come from to_time_t.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm = local_tm(secs);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string utc_iso_micro(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::system_clock::to_time_t(tp);
  // The microseconds within the second, padded to six digits, so 45 µs prints as ".000045".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count() % 1000000;
  std::tm tm = utc_tm(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

std::string utc_compact_stamp(std::chrono::system_clock::time_point tp) {
  // Any fraction of a second is dropped.
  std::tm tm = utc_tm(std::chrono::system_clock::to_time_t(tp));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string today_local() {
  // Uses the local calendar, so near midnight the date can differ from the UTC date.
  std::tm tm = local_tm(std::time(nullptr));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace quorvane::core
