// What differs between operating systems, behind one narrow interface.
//
// Callers: core (thread names, environment, system description), host (opening
// an official page in the system browser, the executable's folder), and later
// the desktop window, shortcuts and the Douyin browser. Each function is safe to
// call from any thread. Implementations: platform/linux/ (built and tested
// here) and platform/windows/ (written for the Windows build).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// Name the calling thread for the operating system (debuggers, top). The
// system may shorten the name; the full name is kept by core/threads.
void set_os_thread_name(const std::string& name);

// Absolute path of the running executable.
std::string executable_path();

// The environment, read and written.
std::optional<std::string> get_env(const std::string& name);
void set_env(const std::string& name, const std::string& value);

// The user's home folder ("" when unknown).
std::string home_dir();

// True on Windows builds.
bool is_windows();
bool is_macos();

struct SystemDescription {
  std::string platform;  // system name, release and version in one text
  std::string machine;   // processor architecture
};
SystemDescription describe_system();

// Start a program detached, from an argument vector (never a shell string).
// Returns an empty string on success, else the system's error text.
std::string spawn_detached(const std::vector<std::string>& argv);

// Open an https address in the user's default browser. Returns an empty
// string on success, else the system's error text.
std::string open_in_system_browser(const std::string& url);

// Number of threads of this process (diagnostics and tests).
int process_thread_count();

// Resident memory of this process in bytes (0 when unknown).
long long resident_memory_bytes();

}  // namespace quorvane::platform
