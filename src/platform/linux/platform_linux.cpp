/*
 * Linux implementations of the platform queries and actions, each a standalone function over
 * system calls, /proc and the environment. Child programs are started with posix_spawnp, which
 * searches PATH, and a detached thread reaps each one; the browser opener goes through that same
 * spawn path.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvane::platform {

void set_os_thread_name(const std::string& name) {
  // Linux keeps 15 bytes; cut on a UTF-8 character boundary.
  std::string shortened = name;
  if (shortened.size() > 15) {
    // Backs up while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut lands
    // at a character start: if bytes 14 to 16 hold one three-byte character, cut becomes 14.
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(shortened[cut]) & 0xC0) == 0x80) --cut;
    shortened.resize(cut);
  }
  pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // An empty HOME falls through to the password database entry for the real user id.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool is_windows() { return false; }
bool is_macos() { return false; }

SystemDescription describe_system() {
  SystemDescription d;
  utsname u{};
  if (uname(&u) == 0) {
    d.platform = std::string(u.sysname) + "-" + u.release + "-" + u.version;
    d.machine = u.machine;
  }
  return d;
}

std::string spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "empty command";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID starts the child in its own session, apart from this process's terminal and
  // process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // glibc reports a program that cannot be executed as the spawn's own error.
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc)) + ": " + argv[0];
  // Reap the child whenever it ends so that it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return "";
}

std::string open_in_system_browser(const std::string& url) {
  // A non-empty QUORVANE_URL_OPENER replaces xdg-open; it is run as a single program name with the
  // address as its only argument.
  if (const char* opener = std::getenv("QUORVANE_URL_OPENER"); opener && *opener) {
    return spawn_detached({opener, url});
  }
  return spawn_detached({"xdg-open", url});
}

int process_thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // atoi skips the whitespace after the label; a missing line gives 0.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

long long resident_memory_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports VmRSS in kB, so 2048 becomes 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024LL;
  }
  return 0;
}

}  // namespace quorvane::platform
