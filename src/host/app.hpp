// Start-up and shutdown of the host, shared by the two program entries.
//
// `start_host` brings up the runtime log, the database, the process-wide
// services and the HTTP server (on its "quorvane-http" thread) from the
// installed configuration; `stop_host` shuts them down in order without
// waiting for running collectors or request threads.
#pragma once

#include <memory>
#include <string>

#include "host/server.hpp"
#include "host/services.hpp"

namespace quorvane::host {

struct Host {
  std::unique_ptr<Services> services;
  std::unique_ptr<HttpServer> server;
  std::string address() const;  // http://host:port/
};

// The service entry's checks of the Basic-authentication settings; returns
// the error message, or "" when they are usable.
std::string check_service_auth_settings();

// Runs log set-up (when `configure_log`), init_db, services and the server.
// Throws on failure (ConfigError, BindError, database errors).
Host start_host(const std::string& bind_host, int port);

// Ordered shutdown; waits up to 5 s for the server thread.
void stop_host(Host& host);


}  // namespace quorvane::host
