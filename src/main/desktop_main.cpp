// The desktop launcher: fixes the settings that depend on where the
// application was installed, brings up the log, the database and the server,
// and holds the process until it is asked to stop.
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "host/app.hpp"
#include "main/entry_common.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

int main() {
  core::set_thread_name("MainThread");
  // 1. The install root becomes the working directory.
  fs::path root = find_install_root(fs::path(platform::executable_path()));
  std::error_code ec;
  fs::current_path(root, ec);
  // 2. The data directory, unless the environment already names one (even blank).
  if (!platform::get_env("QUORVANE_DATA_DIR")) {
    auto local = platform::get_env("LOCALAPPDATA");
    fs::path base = local && !local->empty() ? fs::path(*local) : fs::path(platform::home_dir());
    platform::set_env("QUORVANE_DATA_DIR", (base / "Quorvane").string());
  }
  // 3. The Lark client beside the launcher.
  if (!platform::get_env("QUORVANE_LARK_CLI")) {
    platform::set_env("QUORVANE_LARK_CLI", (root / (platform::is_windows() ? "lark-cli.exe" : "lark-cli")).string());
  }
  // 4. The configuration.
  try {
    set_config(entry::load_process_config());
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  host::Host running;
  try {
    // 5-7. Log, database, server.
    core::configure_runtime_logging(config().log_dir);
    core::log_info(fmt::format("application starting version={} frozen=False", APP_VERSION));
    running = host::start_host(config().host, config().port);
    core::log_info(fmt::format("desktop host listening port={}", running.server->port()));
  } catch (const std::exception& e) {
    core::log_exception("application start failed", e);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%s listening on %s\n", APP_DISPLAY_NAME, running.address().c_str());
  std::fflush(stdout);
  entry::wait_for_interrupt();
  host::stop_host(running);
  return 0;
}
