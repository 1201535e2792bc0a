// The service entry: the host without a window, for a deployment behind a
// reverse proxy or with HTTP Basic authentication. Serves until SIGINT or
// SIGTERM, then shuts down in order.
#include <cstdio>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "host/app.hpp"
#include "main/entry_common.hpp"

using namespace quorvane;

int main() {
  core::set_thread_name("MainThread");
  try {
    set_config(entry::load_process_config());
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (std::string error = host::check_service_auth_settings(); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  host::Host running;
  try {
    core::configure_runtime_logging(config().log_dir);
    core::log_info(fmt::format("application starting version={} frozen=False", APP_VERSION));
    running = host::start_host(config().host, config().port);
    core::log_info(fmt::format("service listening host={} port={}", config().host, running.server->port()));
  } catch (const std::exception& e) {
    core::log_exception("application start failed", e);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%s listening on %s\n", APP_DISPLAY_NAME, running.address().c_str());
  std::fflush(stdout);
  entry::wait_for_interrupt();
  core::log_info("service stopping");
  host::stop_host(running);
  core::log_info("service stopped");
  return 0;
}
