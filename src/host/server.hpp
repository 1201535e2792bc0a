// The loopback HTTP/1.0 server: one thread per connection, one request per
// connection, a dispatcher that routes each request.
//
// `create_http_server` binds the first free port of the 20 from the requested
// one; `start` runs the accept loop on the thread "quorvane-http";
// `shutdown` stops accepting and closes the socket without waiting for
// request threads, which are detached and never keep the process alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/http.hpp"

namespace quorvane::host {

class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest request body read; a larger announced body is refused with 413.
inline constexpr long long MAX_REQUEST_BODY = 64LL * 1024 * 1024;

class HttpServer {
 public:
  using Dispatcher = std::function<void(Exchange&)>;
  virtual ~HttpServer() = default;
  virtual int port() const = 0;
  virtual const std::string& host() const = 0;
  // Runs the accept loop on a new thread named "quorvane-http".
  virtual void start() = 0;
  // Stops the loop and closes the listening socket; returns at once.
  virtual void shutdown() = 0;
  // Waits up to `timeout` for the loop thread to end; true when it did.
  virtual bool wait_stopped(std::chrono::milliseconds timeout) = 0;
  // Connections being served right now.
  virtual int active_connections() const = 0;
};

// Throws BindError("无法启动服务 {host}:{first}-{last}") when no port binds.
std::unique_ptr<HttpServer> create_http_server(int requested_port, const std::string& host,
                                               HttpServer::Dispatcher dispatcher);

}  // namespace quorvane::host
