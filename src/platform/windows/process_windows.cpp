// Windows implementation of child processes. Built only on Windows.
#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <stdexcept>
#include <thread>

namespace quorvane::platform {

namespace {

// Uses the same measure-then-fill UTF-8 to UTF-16 conversion as the other Windows platform code.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Builds one command-line token that the C runtime parses back to arg. Plain words pass as they
// are; others are quoted, with backslashes doubled before a quote or the closing quote, so a\"b
// becomes "a\\\"b".
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    out.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

// Owns the process and thread handles plus the parent's read ends of the output pipes. out_ and
// err_ are null when that stream was not captured.
class WindowsProcess : public Process {
 public:
  WindowsProcess(PROCESS_INFORMATION pi, HANDLE out, HANDLE err) : pi_(pi), out_(out), err_(err) {}
  ~WindowsProcess() override {
    // A zero wait that returns nothing means the child is still running, so it is ended with exit
    // code 1 and given up to two seconds before the handles close.
    if (!wait(std::chrono::milliseconds(0))) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 2000);
    }
    if (out_) CloseHandle(out_);
    if (err_) CloseHandle(err_);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }

  int pid() const override { return static_cast<int>(pi_.dwProcessId); }

  // Polls instead of blocking. PeekNamedPipe reports how many bytes are waiting, so ReadFile never
  // stalls; data is read in chunks of up to 4096 bytes, and the loop sleeps 10 ms between empty
  // checks until the deadline. For example, a buffered "a\r\nb" returns "a" and keeps "b".
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!out_) return std::nullopt;
      DWORD available = 0;
      // Peek fails once the pipe is broken, that is, when every holder of the write end has closed
      // it. The unterminated rest is returned once, and later calls give nullopt.
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
        CloseHandle(out_);
        out_ = nullptr;
        if (buffer_.empty()) return std::nullopt;
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return rest;
      }
      if (available > 0) {
        char chunk[4096];
        DWORD got = 0;
        if (ReadFile(out_, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) && got > 0) {
          buffer_.append(chunk, got);
          continue;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Reads only what is already available and never waits. It returns everything collected from
  // stderr since the start, not just the new part.
  std::string read_stderr() override {
    while (err_) {
      DWORD available = 0;
      if (!PeekNamedPipe(err_, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
      char chunk[4096];
      DWORD got = 0;
      if (!ReadFile(err_, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) || got == 0) break;
      err_buffer_.append(chunk, got);
    }
    return err_buffer_;
  }

  void terminate() override {
    // Console programs get Ctrl+Break in their own process group; others end.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi_.dwProcessId)) TerminateProcess(pi_.hProcess, 1);
  }
  // 137 is the exit code that wait reports after a kill.
  void kill() override { TerminateProcess(pi_.hProcess, 137); }

  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    // A zero timeout only checks the state. nullopt covers both a child still running and a failed
    // wait.
    DWORD rc = WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count()));
    if (rc != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION pi_;
  HANDLE out_;
  HANDLE err_;
  std::string buffer_;
  std::string err_buffer_;
};

}  // namespace

// Throws std::runtime_error on an empty argv or when CreateProcessW fails. Otherwise it returns an
// owner that ends the child if the child is still running when the owner is destroyed.
std::unique_ptr<Process> start_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("empty command");
  // The pipes are created inheritable, then each read end is marked non-inheritable so the child
  // receives only the write ends.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (options.capture_stdout) {
    CreatePipe(&out_read, &out_write, &sa, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  }
  if (options.capture_stderr) {
    CreatePipe(&err_read, &err_write, &sa, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  }
  std::wstring command_line;
  for (size_t i = 0; i < options.argv.size(); ++i) {
    if (i) command_line += L' ';
    command_line += quote_argument(widen(options.argv[i]));
  }
  // The environment block: ours, minus removed names, plus the given values.
  std::wstring block;
  wchar_t* current = GetEnvironmentStringsW();
  for (wchar_t* p = current; p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    // Searching from index 1 keeps entries that begin with '=', such as per-drive directory
    // entries, from yielding an empty name.
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    bool drop = false;
    // Names compare case-insensitively, as Windows treats them. Any name being set or unset is
    // dropped here, and the ones being set are appended below with their new values.
    for (const auto& [k, v] : options.env) drop = drop || _wcsicmp(widen(k).c_str(), name.c_str()) == 0;
    for (const auto& u : options.unset_env) drop = drop || _wcsicmp(widen(u).c_str(), name.c_str()) == 0;
    if (!drop) block += entry + L'\0';
  }
  if (current) FreeEnvironmentStringsW(current);
  for (const auto& [k, v] : options.env) block += widen(k) + L"=" + widen(v) + L'\0';
  // The block ends with an extra NUL after the last entry's own terminator.
  // CREATE_UNICODE_ENVIRONMENT tells CreateProcessW that the block holds wide characters.
  block += L'\0';

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // Stdin is always the parent's, and uncaptured streams also pass through the parent's handles.
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = options.capture_stdout ? out_write : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = options.capture_stderr ? err_write : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring dir = widen(options.working_dir);
  // Handle inheritance must be on for the pipe write ends to reach the child.
  BOOL ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, block.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // Read before the CloseHandle calls can overwrite the last error.
  DWORD error = GetLastError();
  // The parent's copies of the write ends close in every case, so a pipe breaks once the child
  // exits and read_line sees the end of output.
  if (out_write) CloseHandle(out_write);
  if (err_write) CloseHandle(err_write);
  if (!ok) {
    if (out_read) CloseHandle(out_read);
    if (err_read) CloseHandle(err_read);
    throw std::runtime_error("cannot start " + options.argv[0] + ": error " + std::to_string(error));
  }
  return std::make_unique<WindowsProcess>(pi, out_read, err_read);
}

}  // namespace quorvane::platform
