// Windows implementation of the platform layer. Built only on Windows.
#include "platform/platform.hpp"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::platform {

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call measures and the second fills. Empty
// input returns early because a zero length would fail.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Reverses widen, using the same measure-then-fill passes.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Turns a Win32 error code into the system's message in UTF-8, with trailing CR, LF and spaces
// removed. When the system has no text for the code, the result is "error <code>".
std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? narrow(std::wstring(buffer, n)) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Quotes one argument for CreateProcess as the C runtime parses it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    // Trailing backslashes are doubled because the closing quote follows them.
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Backslashes before a quote are doubled, and one more escapes the quote itself; anywhere
      // else they stay literal.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

}  // namespace

void set_os_thread_name(const std::string& name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once at runtime; where kernel32 lacks the function, thread naming is skipped.
  static auto fn = reinterpret_cast<SetThreadDescriptionFn>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"));
  if (fn) fn(GetCurrentThread(), widen(name).c_str());
}

std::string executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // then 520, and so on) until it fits. A return of 0 means failure and gives "".
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return "";
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> get_env(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // Present but empty, or absent.
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  }
  // n includes the terminating null; the second call returns the length without it, and the resize
  // trims to that length.
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

void set_env(const std::string& name, const std::string& value) {
  // Sets both the Win32 process environment and the C runtime's copy, so GetEnvironmentVariableW,
  // getenv and child processes all see the value.
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

std::string home_dir() {
  // Prefers a non-empty USERPROFILE, then HOMEDRIVE followed by HOMEPATH, and otherwise returns an
  // empty string.
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = get_env("HOMEDRIVE");
  auto path = get_env("HOMEPATH");
  if (drive && path) return *drive + *path;
  return "";
}

bool is_windows() { return true; }
bool is_macos() { return false; }

SystemDescription describe_system() {
  SystemDescription d;
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  // RtlGetVersion reports the real version regardless of the application manifest. If it is
  // missing or fails, platform is just "Windows".
  auto fn = reinterpret_cast<RtlGetVersionFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (fn && fn(&info) == 0) {
    d.platform = "Windows-" + std::to_string(info.dwMajorVersion) + "-" + std::to_string(info.dwMajorVersion) + "." +
                 std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
  } else {
    d.platform = "Windows";
  }
  SYSTEM_INFO si{};
  // The native variant reports the machine's own architecture even for a 32-bit process running
  // under emulation.
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: d.machine = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: d.machine = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: d.machine = "x86"; break;
    default: d.machine = "unknown";
  }
  return d;
}

// Returns an empty string on success and an error text otherwise; the child is never waited on.
std::string spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "empty command";
  std::wstring command_line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) command_line += L' ';
    command_line += quote_argument(widen(argv[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring application = widen(argv[0]);
  // With no application name given, the first token of the quoted command line names the program.
  // The child gets no console, neither a new one nor this process's.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    return last_error_text(GetLastError());
  }
  // Both handles are closed right away, so this process keeps no hold on the child.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return "";
}

std::string open_in_system_browser(const std::string& url) {
  // The shell's open action for the https address: the user's default browser.
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success with a value above 32.
  if (result <= 32) return last_error_text(GetLastError());
  return "";
}

int process_thread_count() {
  DWORD pid = GetCurrentProcessId();
  // The snapshot covers every thread on the system, so only threads owned by this process id are
  // counted. A failed snapshot gives 0.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == pid) ++count;
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count;
}

long long resident_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  // Returns the working set size in bytes, or 0 when the counters cannot be read.
  return static_cast<long long>(counters.WorkingSetSize);
}

}  // namespace quorvane::platform
