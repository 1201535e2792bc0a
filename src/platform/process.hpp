// A child process started from an argument vector (never a shell string),
// with its standard output readable line by line. Used to run the browser
// and, in tests, the service itself.
//
// One Process object is used by one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // The next line of standard output (without the line break); none on end
  // of output or time-out.
  virtual std::optional<std::string> read_line(std::chrono::milliseconds timeout) = 0;
  // Everything the process wrote to standard error so far (when captured).
  virtual std::string read_stderr() = 0;
  // Asks the process to end (SIGTERM / close request).
  virtual void terminate() = 0;
  // Ends it at once (SIGKILL / TerminateProcess).
  virtual void kill() = 0;
  // Waits for the end; the exit code, or none on time-out. A process ended
  // by a signal reports 128 + the signal number.
  virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
};

struct ProcessOptions {
  std::vector<std::string> argv;
  // Values set in the child's environment (on top of this process's).
  std::map<std::string, std::string> env;
  // Names removed from the child's environment.
  std::vector<std::string> unset_env;
  bool capture_stdout = true;
  bool capture_stderr = true;
  std::string working_dir;
};

// Throws std::runtime_error when the program cannot be started.
std::unique_ptr<Process> start_process(const ProcessOptions& options);

}  // namespace quorvane::platform
