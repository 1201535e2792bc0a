// Runs the real quorvane-service binary for integration tests, and a raw
// loopback HTTP client to talk to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quorvane::testing {

struct HttpResult {
  bool ok = false;  // a full answer arrived
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string raw;
};

// Sends `raw` bytes to 127.0.0.1:port and reads until the server closes.
// With `half_close` the client ends its sending side after the bytes, as a
// client that gives up in the middle of a body does.
HttpResult raw_http(int port, const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    bool half_close = false);
HttpResult http_get(int port, const std::string& target, const std::map<std::string, std::string>& headers = {});
HttpResult http_post(int port, const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers = {});

// Path of the service binary (env QUORVANE_SERVICE_BIN, set by CTest).
std::string service_binary();

class ServiceProcess {
 public:
  // Starts the service with QUORVANE_DATA_DIR=data_dir and QUORVANE_PORT=port
  // plus `env`; waits for its "listening on" line.
  ServiceProcess(const std::filesystem::path& data_dir, int port, std::map<std::string, std::string> env = {});
  ~ServiceProcess();
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  int pid() const { return process_->pid(); }
  platform::Process& process() { return *process_; }
  std::string first_line() const { return first_line_; }

 private:
  std::unique_ptr<platform::Process> process_;
  int port_ = 0;
  std::string first_line_;
};

// Threads of a process, from /proc.
int thread_count_of(int pid);

}  // namespace quorvane::testing
