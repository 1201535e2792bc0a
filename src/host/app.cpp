/*
 * Brings the host up and down. start_host initialises the database, creates the process-wide
 * services and starts an HTTP server whose handler dispatches each exchange against those
 * services. stop_host shuts down the services before the server, then waits a bounded time for the
 * server thread.
 */
#include "host/app.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "host/diagnostics.hpp"
#include "host/routes.hpp"
#include "store/db.hpp"

namespace quorvane::host {

std::string Host::address() const {
  std::string h = server ? server->host() : "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return fmt::format("http://{}:{}/", h, server ? server->port() : 0);
}

std::string check_service_auth_settings() {
  const auto& c = config();
  if (c.require_basic_auth && c.basic_auth.empty()) return "QUORVANE_BASIC_AUTH is required for this deployment";
  if (!c.basic_auth.empty() && c.basic_auth.find(':') == std::string::npos) {
    return "QUORVANE_BASIC_AUTH must use username:password format";
  }
  return "";
}

Host start_host(const std::string& bind_host, int port) {
  store::init_db();
  Host host;
  host.services = std::make_unique<Services>();
  Services* services = host.services.get();
  // The handler keeps a raw pointer, so the Services object must outlive the server; moving the
  // Host does not move that object.
  host.server = create_http_server(port, bind_host, [services](Exchange& exchange) {
    dispatch_request(exchange, *services);
  });
  host.server->start();
  return host;
}

void stop_host(Host& host) {
  if (host.services) host.services->shutdown();
  if (host.server) {
    host.server->shutdown();
    if (!host.server->wait_stopped(std::chrono::seconds(5))) {
      core::log_warning("http server thread did not stop within 5 seconds");
    }
  }
}

}  // namespace quorvane::host
