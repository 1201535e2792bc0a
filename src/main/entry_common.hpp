// Helpers shared by the two program entries: configuration from the process
// environment and waiting for an interrupt.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>

#include "core/config.hpp"
#include "platform/platform.hpp"

namespace quorvane::entry {

inline Config load_process_config() {
  auto exe = std::filesystem::path(platform::executable_path());
  auto root = find_install_root(exe);
  return load_config([](const std::string& name) { return platform::get_env(name); }, root, platform::is_windows(),
                     platform::is_macos(), platform::home_dir());
}

// Blocks until SIGINT or SIGTERM.
inline void wait_for_interrupt() {
  boost::asio::io_context ioc(1);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
}

}  // namespace quorvane::entry
