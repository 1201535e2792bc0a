// The TLS and header profile of the platform requests: a current desktop
// Chrome's default request headers, ALPN (HTTP/2 over TLS), cipher, curve
// and signature-algorithm order, and certificate verification against the
// bundle that PlatformTransport::tls_verify() names.
//
// Used by execution/transport only. Safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "execution/transport.hpp"

namespace quorvane::execution::tls {

// Chrome's default headers for a top-level request, in its order.
const std::vector<std::pair<std::string, std::string>>& chrome_headers();
// Chrome's Accept-Encoding, limited to the encodings libcurl can decode.
const std::string& accept_encoding();

inline constexpr const char* TLS13_CIPHERS = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
inline constexpr const char* CURVES = "X25519:P-256:P-384";
inline constexpr const char* SIGNATURE_ALGORITHMS =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512";

// Applies the TLS profile and verification to a libcurl easy handle.
// Verification of the peer and of the host name is always on.
void apply_tls(void* curl_easy, const TlsVerify& verify);

// The CA bundle to verify against (see PlatformTransport::tls_verify).
TlsVerify resolve_tls_verify();

}  // namespace quorvane::execution::tls
