/*
 * Starts a child program with posix_spawnp and wraps it in a Process that reads its standard
 * output line by line and its standard error in bulk through pipes. start_process builds the
 * pipes, the child's environment and argument arrays, spawns, and hands the read ends to
 * LinuxProcess, which owns them along with the pid. Exit is detected by polling waitpid, and the
 * first reaped status is cached so that later wait calls return it and terminate, kill and the
 * destructor skip signalling a reaped pid.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvane::platform {

namespace {

class LinuxProcess : public Process {
 public:
  LinuxProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  // A child not yet reaped is killed and given up to two seconds to be reaped, then the pipe read
  // ends are closed.
  ~LinuxProcess() override {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(2000));
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  int pid() const override { return pid_; }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Complete lines already buffered are returned before any further read, so one read that
      // brings several lines serves several calls.
      auto nl = out_buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        // A trailing carriage return is dropped, so CRLF output reads like LF output.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (out_fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      // poll waits only for the time left until the deadline; EINTR retries with a recomputed
      // wait.
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      // End of output or a read error closes the pipe; a final line without a break is returned
      // once, and later calls return none.
      if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        if (!out_buffer_.empty()) {
          std::string rest = std::move(out_buffer_);
          out_buffer_.clear();
          return rest;
        }
        return std::nullopt;
      }
      out_buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string read_stderr() override {
    if (err_fd_ < 0) return err_buffer_;
    for (;;) {
      pollfd p{err_fd_, POLLIN, 0};
      // A zero timeout drains only what is already readable, so this never blocks; the returned
      // text accumulates across calls.
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) {
        ::close(err_fd_);
        err_fd_ = -1;
        break;
      }
      err_buffer_.append(buf, static_cast<size_t>(n));
    }
    return err_buffer_;
  }

  void terminate() override {
    if (!exited_) ::kill(pid_, SIGTERM);
  }
  void kill() override {
    if (!exited_) ::kill(pid_, SIGKILL);
  }

  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    if (exited_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A signal death maps to 128 plus the signal number, so SIGKILL (9) reports 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      // Any waitpid failure other than EINTR ends waiting for good with exit code -1.
      if (r < 0 && errno != EINTR) {
        exited_ = true;
        exit_code_ = -1;
        return exit_code_;
      }
      // The status is checked at least once even for a zero timeout, then polled every 10 ms.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_;
  int out_fd_;
  int err_fd_;
  std::string out_buffer_;
  std::string err_buffer_;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace

std::unique_ptr<Process> start_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("empty command");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child; dup2 onto descriptors 1 and 2 gives the child
  // copies without that flag.
  if (options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  // The child's environment: ours, minus the removed names, plus the given.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // A name being set anew is dropped here too, so it appears once with the given value; for
    // example PATH in options.env replaces the inherited PATH.
    bool drop = options.env.count(name) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    if (!drop) env_storage.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so the read ends reach end of file once the child and its
  // descendants close theirs.
  if (options.capture_stdout) ::close(out_pipe[1]);
  if (options.capture_stderr) ::close(err_pipe[1]);
  if (rc != 0) {
    if (options.capture_stdout) ::close(out_pipe[0]);
    if (options.capture_stderr) ::close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + options.argv[0] + ": " + std::strerror(rc));
  }
  return std::make_unique<LinuxProcess>(pid, options.capture_stdout ? out_pipe[0] : -1,
                                        options.capture_stderr ? err_pipe[0] : -1);
}

}  // namespace quorvane::platform
