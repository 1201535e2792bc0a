/*
 * Resolves the Linux CA bundle: no requested path means the system trust store; otherwise the path
 * is made absolute and must name a regular file.
 */
#include <filesystem>
#include <system_error>

#include "platform/ca_bundle.hpp"

namespace quorvane::platform {

CaBundle resolve_ca_bundle(const std::string& requested, const std::string& /*runtime_bundle*/) {
  if (requested.empty()) return CaBundle{};  // the system's trust store (OpenSSL's default paths)
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(requested, ec);
  // If making the path absolute fails, the path is checked as given.
  if (ec) path = requested;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw CaBundleError("CA bundle not found: " + path.string());
  }
  return CaBundle{path.string()};
}

}  // namespace quorvane::platform
