// Windows: the HTTP library opens the CA file through the ANSI code page, so
// a bundle under a folder whose name the code page cannot express (a user
// profile with such characters) must be reached through a path that it can:
// the path itself, its short 8.3 form, or a private copy under a temporary
// folder that encodes. The answer is cached per bundle state and code page.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ca_bundle.hpp"

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to UTF-16 by first asking for the length and then filling a string of exactly
// that size.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The text in code page `cp`, or none when a character cannot be expressed.
std::optional<std::string> encode_in(const std::wstring& text, UINT cp) {
  if (text.empty()) return std::string();
  const bool utf8 = cp == CP_UTF8;
  BOOL used_default = FALSE;
  // Non-UTF-8 code pages get WC_NO_BEST_FIT_CHARS and a used-default flag so that a look-alike or
  // replacement character counts as failure; the Windows API requires flags 0 and no flag pointer
  // for CP_UTF8.
  int n = WideCharToMultiByte(cp, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                              nullptr, 0, nullptr, utf8 ? nullptr : &used_default);
  if (n <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  used_default = FALSE;
  WideCharToMultiByte(cp, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, utf8 ? nullptr : &used_default);
  if (used_default) return std::nullopt;
  // A lossless encoding decodes back to the same text.
  int back = MultiByteToWideChar(cp, 0, out.data(), n, nullptr, 0);
  std::wstring round(static_cast<size_t>(back), L'\0');
  MultiByteToWideChar(cp, 0, out.data(), n, round.data(), back);
  if (round != text) return std::nullopt;
  return out;
}

std::optional<std::wstring> short_path(const std::wstring& path) {
  // The first call returns the buffer size needed including the terminator; the second returns the
  // length without it, so a result at or above n means the buffer did not fit.
  DWORD n = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring out(n, L'\0');
  DWORD written = GetShortPathNameW(path.c_str(), out.data(), n);
  if (written == 0 || written >= n) return std::nullopt;
  out.resize(written);
  return out;
}

bool is_file(const std::wstring& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// Identifies one resolution by absolute path, modification time, size and ANSI code page, so a
// replaced bundle or a changed code page is resolved afresh.
struct Key {
  std::wstring path;
  long long mtime_ns = 0;
  unsigned long long size = 0;
  UINT code_page = 0;
  bool operator<(const Key& o) const {
    return std::tie(path, mtime_ns, size, code_page) < std::tie(o.path, o.mtime_ns, o.size, o.code_page);
  }
};

// The mutex, cache and folder list are allocated and never freed, so they stay usable from the
// atexit handler during program exit.
std::mutex& cache_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::map<Key, std::wstring>& cache() {
  static auto* c = new std::map<Key, std::wstring>();
  return *c;
}
std::vector<fs::path>& temporary_folders() {
  static auto* v = new std::vector<fs::path>();
  return *v;
}

// Runs at exit; deletion errors are ignored.
void remove_temporary_folders() {
  std::lock_guard lock(cache_mutex());
  for (const auto& dir : temporary_folders()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  temporary_folders().clear();
}

std::wstring random_suffix() {
  static const wchar_t* hex = L"0123456789abcdef";
  std::random_device rd;
  std::wstring out;
  // Twelve hex digits drawn from std::random_device.
  for (int i = 0; i < 12; ++i) out.push_back(hex[rd() % 16]);
  return out;
}

std::wstring env_w(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  // The sizing call counts the terminator and the filling call does not, so the resize trims it.
  std::wstring out(n, L'\0');
  DWORD written = GetEnvironmentVariableW(name, out.data(), n);
  out.resize(written);
  return out;
}

std::wstring user_temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // A result above the buffer size is the length GetTempPathW would have needed, and it is treated
  // like a failure.
  if (n == 0 || n > MAX_PATH + 1) return std::wstring();
  return std::wstring(buf, n);
}

// A private copy of the bundle under `parent`; none when any step fails.
std::optional<std::wstring> copy_under(const std::wstring& parent, const fs::path& source, UINT cp) {
  std::wstring base;
  // The parent must be expressible in the code page as written or through its short form, since
  // the copy's path is built on it.
  if (encode_in(parent, cp)) {
    base = parent;
  } else if (auto s = short_path(parent); s && encode_in(*s, cp)) {
    base = *s;
  } else {
    return std::nullopt;
  }
  // Up to five random folder names are tried; only a name collision moves on to the next.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::path folder = fs::path(base) / (L"quorvane-ca-" + random_suffix());
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return std::nullopt;
    }
    fs::path file = folder / L"cacert.pem";
    std::error_code ec;
    // The full file path is checked as well, and a failed check or copy removes the new folder.
    bool ok = encode_in(file.wstring(), cp).has_value();
    if (ok) ok = fs::copy_file(source, file, fs::copy_options::overwrite_existing, ec) && !ec;
    if (!ok) {
      fs::remove_all(folder, ec);
      return std::nullopt;
    }
    temporary_folders().push_back(folder);
    // The static initializer registers the cleanup with atexit only on the first successful copy.
    static bool registered = (std::atexit(remove_temporary_folders), true);
    (void)registered;
    return file.wstring();
  }
  return std::nullopt;
}

std::string as_result(const std::wstring& path, UINT cp) {
  auto encoded = encode_in(path, cp);
  return encoded ? *encoded : std::string();
}

}  // namespace

CaBundle resolve_ca_bundle(const std::string& requested, const std::string& runtime_bundle) {
  // A non-empty requested path wins over the runtime's bundle.
  const std::string& chosen = !requested.empty() ? requested : runtime_bundle;
  if (chosen.empty()) throw CaBundleError("CA bundle not found");
  std::error_code ec;
  fs::path source = fs::absolute(fs::path(widen(chosen)), ec);
  // When making the path absolute fails, the path as given is used.
  if (ec) source = fs::path(widen(chosen));
  auto mtime = fs::last_write_time(source, ec);
  if (ec) throw CaBundleError("CA bundle not found: " + chosen);
  auto size = fs::file_size(source, ec);
  if (ec) throw CaBundleError("CA bundle not found: " + chosen);

  const UINT cp = GetACP();
  Key key{source.wstring(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()),
          static_cast<unsigned long long>(size), cp};

  std::lock_guard lock(cache_mutex());
  auto it = cache().find(key);
  // A cached answer is reused only while the file it names still exists, so a deleted temporary
  // copy is made again.
  if (it != cache().end() && is_file(it->second)) return CaBundle{as_result(it->second, cp)};

  // The order is the bundle's own path, then its short 8.3 form, then a private copy under the
  // user's temporary folder and finally under the Windows folder's Temp.
  if (encode_in(key.path, cp)) {
    cache()[key] = key.path;
    return CaBundle{as_result(key.path, cp)};
  }
  if (auto s = short_path(key.path); s && encode_in(*s, cp) && is_file(*s)) {
    cache()[key] = *s;
    return CaBundle{as_result(*s, cp)};
  }
  std::wstring windir = env_w(L"WINDIR");
  // Without WINDIR the standard Windows folder is assumed.
  if (windir.empty()) windir = L"C:/Windows";
  std::vector<std::wstring> parents;
  std::wstring temp = user_temp_folder();
  if (!temp.empty()) parents.push_back(temp);
  parents.push_back((fs::path(windir) / L"Temp").wstring());
  for (const auto& parent : parents) {
    if (auto copy = copy_under(parent, source, cp)) {
      cache()[key] = *copy;
      return CaBundle{as_result(*copy, cp)};
    }
  }
  throw CaBundleError(CA_PATH_UNAVAILABLE_MESSAGE);
}

}  // namespace quorvane::platform
