// The desktop launcher: fixes the settings that depend on where the
// application was installed, brings up the log, the database and the server,
// and runs the desktop window on it; closing the window shuts the host down.
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "host/app.hpp"
#include "host/desktop_exports.hpp"
#include "main/entry_common.hpp"
#include "platform/desktop_window.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// 8. The window on the bound port; on close the host stops without waiting
// for running collectors. Returns the exit status.
int run_desktop_app(host::Host& running) {
  int port = running.server->port();
  // Test hook: the window test points the bridge at a stand-in export server
  // to exercise transfers the real host never produces (a cut-short body).
  int export_port = port;
  if (auto hook = platform::get_env("QUORVANE_DESKTOP_TEST_EXPORT_PORT")) {
    export_port = static_cast<int>(core::parse_integer(*hook).value_or(port));
  }
  host::DesktopExports bridge(export_port, config().basic_auth);
  platform::DesktopWindowSettings settings;
  settings.title = APP_DISPLAY_NAME;
  settings.url = fmt::format("http://127.0.0.1:{}", port);
  settings.storage_dir = fs::path(config().data_dir) / "webview";
  std::string failure;
  try {
#ifdef QUORVANE_HAVE_WEBKIT
    failure = platform::run_desktop_window(
        settings, [&bridge](const std::string& url) { return core::dump_json(bridge.save_export(url)); },
        [&bridge](platform::SaveDialogFunction dialog) { bridge.set_window(std::move(dialog)); });
#else
    failure = "无法打开桌面窗口：此版本未包含桌面窗口组件";
#endif
  } catch (const std::exception& e) {
    core::log_exception("desktop window failed", e);
    failure = e.what();
  }
  host::stop_host(running);
  if (!failure.empty()) {
    core::log_error("desktop window unavailable: " + failure);
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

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
  int status = run_desktop_app(running);
  return status;
}
