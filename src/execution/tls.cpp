#include "execution/tls.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "core/config.hpp"
#include "core/text.hpp"
#include "platform/ca_bundle.hpp"

namespace quorvane::execution::tls {

const std::vector<std::pair<std::string, std::string>>& chrome_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"sec-ch-ua", "\"Google Chrome\";v=\"131\", \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\""},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Windows\""},
      {"Upgrade-Insecure-Requests", "1"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36"},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-User", "?1"},
      {"Sec-Fetch-Dest", "document"},
      {"Accept-Encoding", accept_encoding()},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Priority", "u=0, i"},
  };
  return headers;
}

const std::string& accept_encoding() {
  static const std::string value = [] {
    std::string v = "gzip, deflate";
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && (info->features & CURL_VERSION_BROTLI)) v += ", br";
#ifdef CURL_VERSION_ZSTD
    if (info && (info->features & CURL_VERSION_ZSTD)) v += ", zstd";
#endif
    return v;
  }();
  return value;
}

namespace {

CURLcode configure_ssl_context(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Chrome's signature algorithms and its OCSP stapling request.
  SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_ALGORITHMS);
  SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
  return CURLE_OK;
}

}  // namespace

void apply_tls(void* curl_easy, const TlsVerify& verify) {
  CURL* curl = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, TLS12_CIPHERS);
  curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, TLS13_CIPHERS);
  curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, CURVES);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &configure_ssl_context);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!verify.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, verify.ca_file.c_str());
}

TlsVerify resolve_tls_verify() {
  const auto& cfg = config();
  std::string requested;
  if (cfg.requests_ca_bundle && !core::strip(*cfg.requests_ca_bundle).empty()) {
    requested = *cfg.requests_ca_bundle;
  } else if (cfg.curl_ca_bundle && !core::strip(*cfg.curl_ca_bundle).empty()) {
    requested = *cfg.curl_ca_bundle;
  }
  std::string runtime_bundle;
  if (!cfg.install_root.empty()) runtime_bundle = (cfg.install_root / "runtime" / "cacert.pem").string();
  platform::CaBundle bundle = platform::resolve_ca_bundle(requested, runtime_bundle);
  return TlsVerify{bundle.path};
}

}  // namespace quorvane::execution::tls
