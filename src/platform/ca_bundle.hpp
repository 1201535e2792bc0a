// The CA bundle that HTTPS certificate verification uses.
//
// Callers: execution/tls (every platform request) and the link-history
// resolver. Verification is never switched off: the answer is either a CA
// bundle file to verify against or, where the system's default trust store
// serves, no file at all. Safe from any thread (the Windows implementation
// keeps a process-wide cache under one lock).
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane::platform {

struct CaBundle {
  // The PEM bundle to verify against; empty: the system's default trust
  // store.
  std::string path;
};

// No usable CA path could be made; what() is the user-facing message.
class CaBundleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message when a bundle path cannot be made readable for the system's
// code page.
inline constexpr const char* CA_PATH_UNAVAILABLE_MESSAGE =
    "无法创建系统编码可读取的 CA 证书路径；请求已停止，未关闭 TLS 校验";

// `requested` is the bundle named by REQUESTS_CA_BUNDLE, else by
// CURL_CA_BUNDLE ("" when neither is set); `runtime_bundle` is the bundle
// installed with the application's runtime ("" when there is none).
//
// Linux: a requested bundle is used as given (made absolute; a missing file
// is an error); otherwise the system's default trust store.
// Windows: the requested bundle, else the runtime bundle, turned into a path
// that the HTTP library can open through the ANSI code page (the path itself,
// its short form, or a private copy under the temporary folder).
// Throws CaBundleError.
CaBundle resolve_ca_bundle(const std::string& requested, const std::string& runtime_bundle);

}  // namespace quorvane::platform
