/*
 * Implements the runtime log and secret redaction. The redaction rules are compiled once, on first
 * use, into a static list of PCRE2 patterns, and each is applied globally in turn. A single
 * process-wide LogState, guarded by its mutex, holds the open file and its running size.
 * configure_runtime_logging opens the file; write_entry formats and redacts the entry before
 * taking the lock, then appends under it and rotates first when needed.
 */
#include "core/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/timeutil.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Rule {
  std::unique_ptr<pcre2_code, CodeFree> code;
  const char* replacement;
};

pcre2_code* compile(const std::string& pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr);
  if (!code) throw std::logic_error("bad redaction pattern: " + pattern);
  // If JIT compilation is unavailable, matching falls back to the PCRE2 interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> all = [] {
    std::vector<Rule> r;
    r.push_back({std::unique_ptr<pcre2_code, CodeFree>(compile(R"(Bearer\s+[A-Za-z0-9._~+/\-]+=*)")),
                 "Bearer [REDACTED]"});
    // Adds two rules per key. The unquoted form turns access_token=abc123&x=1 into
    // access_token=[REDACTED]&x=1, because the value stops at '&', a blank, a comma, a semicolon,
    // a quote or a closing bracket. The quoted form turns "cookie": "sid=1" into "cookie":
    // "[REDACTED]".
    for (const char* key : {"app_secret", "access_token", "refresh_token", "authorization", "cookie"}) {
      std::string k = key;
      r.push_back({std::unique_ptr<pcre2_code, CodeFree>(compile("(" + k + R"(\s*[:=]\s*)[^\s,;&"'\]}]+)")),
                   "${1}[REDACTED]"});
      r.push_back({std::unique_ptr<pcre2_code, CodeFree>(compile(R"((["'])" + k + R"(["']\s*:\s*["']).*?(["']))")),
                   "${1}[REDACTED]${2}"});
    }
    return r;
  }();
  return all;
}

std::string substitute(const Rule& rule, const std::string& text) {
  // Starts with room for the text plus 256 bytes. With OVERFLOW_LENGTH, a buffer that is too small
  // makes pcre2 report the needed length in out_len; the buffer is then resized and the call
  // repeated, at most 8 times. Any other error leaves this rule unapplied.
  std::string out(text.size() + 256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(rule.replacement), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(out_len + 1, '\0');
      continue;
    }
    break;
  }
  return text;
}

struct LogState {
  std::mutex mutex;
  fs::path dir;
  fs::path file_path;
  std::FILE* file = nullptr;
  // Counts the bytes in the current file. It is taken from disk at open, so content from an
  // earlier run counts toward rotation.
  std::uintmax_t size = 0;
};

LogState& state() {
  static LogState s;
  return s;
}

void open_file(LogState& s) {
  s.file = std::fopen(s.file_path.string().c_str(), "ab");
  std::error_code ec;
  s.size = s.file ? fs::file_size(s.file_path, ec) : 0;
  if (ec) s.size = 0;
}

void rotate(LogState& s) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  std::error_code ec;
  // With three backups, .2 moves to .3 (replacing it), .1 moves to .2, and the live file becomes
  // .1. Rename errors are swallowed. If reopening fails, file stays null and later entries are
  // dropped.
  for (int i = LOG_BACKUP_COUNT - 1; i >= 1; --i) {
    fs::path from = s.file_path.string() + "." + std::to_string(i);
    fs::path to = s.file_path.string() + "." + std::to_string(i + 1);
    if (fs::exists(from, ec)) {
      fs::remove(to, ec);
      fs::rename(from, to, ec);
    }
  }
  fs::path first = s.file_path.string() + ".1";
  fs::remove(first, ec);
  fs::rename(s.file_path, first, ec);
  open_file(s);
}

void write_entry(const char* level, const std::string& message, const std::string& trace) {
  LogState& s = state();
  std::string entry = now_log_stamp() + " " + level + " " + thread_name() + " " + message;
  // Trace lines follow the message in the same entry. Their trailing newlines are trimmed so that
  // each entry ends in exactly one newline.
  if (!trace.empty()) {
    entry += "\n";
    entry += trace;
    while (!entry.empty() && entry.back() == '\n') entry.pop_back();
  }
  entry = redact_text(entry) + "\n";
  std::lock_guard lock(s.mutex);
  if (!s.file) return;
  // The size > 0 check keeps an oversized entry from rotating an empty file. For example,
  // 5,242,000 bytes already written plus a 900-byte entry reaches 5,242,900, which is at least
  // 5,242,880, so rotation happens first.
  if (s.size > 0 && s.size + entry.size() >= LOG_MAX_BYTES) rotate(s);
  if (!s.file) return;
  std::fwrite(entry.data(), 1, entry.size(), s.file);
  std::fflush(s.file);
  s.size += entry.size();
}

}  // namespace

std::string redact_text(const std::string& input) {
  // Invalid UTF-8 is replaced first because the patterns are compiled in UTF mode.
  std::string text = is_valid_utf8(input) ? input : utf8_lossy(input);
  // Every rule needs one of these words; most entries hold none of them.
  std::string lower = ascii_lower(text);
  bool candidate = false;
  for (const char* word : {"bearer", "app_secret", "access_token", "refresh_token", "authorization", "cookie"}) {
    if (lower.find(word) != std::string::npos) {
      candidate = true;
      break;
    }
  }
  if (!candidate) return text;
  for (const auto& rule : rules()) text = substitute(rule, text);
  return text;
}

void configure_runtime_logging(const fs::path& log_dir) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  // A second call while the file is open returns at once, even when it names another folder.
  if (s.file) return;
  fs::create_directories(log_dir);
  s.dir = log_dir;
  s.file_path = log_dir / "runtime.log";
  open_file(s);
  if (!s.file) throw std::runtime_error("cannot open log file " + s.file_path.string());
}

void reset_runtime_logging_for_tests() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.size = 0;
}

bool runtime_logging_configured() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.file != nullptr;
}

void log_info(const std::string& message) { write_entry("INFO", message, ""); }
void log_warning(const std::string& message) { write_entry("WARNING", message, ""); }
void log_error(const std::string& message, const std::string& trace) { write_entry("ERROR", message, trace); }

std::string exception_trace(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // Demangles the dynamic type name through the Itanium ABI, frees the buffer with std::free, and
  // falls back to the raw name when demangling fails.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  return "Traceback (most recent call last):\n  " + type + ": " + error.what();
}

void log_exception(const std::string& message, const std::exception& error) {
  write_entry("ERROR", message, exception_trace(error));
}

}  // namespace quorvane::core
