// The HTTP client every platform request goes through: pacing between
// requests, a per-attempt timeout, one more attempt after a network failure,
// uniform errors, and certificate verification that is never switched off.
// Requests present a desktop Chrome's headers, ALPN (HTTP/2), cipher and
// curve order.
//
// Callers: collectors, the reference-lyric client, comment collection. One
// PlatformTransport per platform run (or per client), never process-wide.
// Thread safety: one instance may be shared by several threads (the pacing
// clock is guarded; pacing then holds only approximately across threads).
// Base URLs come from config().host_url(...); the transport takes full URLs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace quorvane::execution {

class TransportError : public std::runtime_error {
 public:
  TransportError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// One answer with a status below 400.
struct HttpResponse {
  std::string url;  // the URL that was requested (not the one reached after redirects)
  int status = 0;
  std::string body;  // bytes as received (after content decoding)

  // The body as UTF-8, invalid sequences replaced by U+FFFD.
  std::string text() const;
  // The body as a JSON object; TransportError "invalid_json" otherwise.
  Json json() const;
};

using HttpHeaders = std::map<std::string, std::string>;

// Time source for pacing and back-off; tests substitute their own.
class TransportClock {
 public:
  virtual ~TransportClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // The real steady clock and this_thread::sleep_for.
  static std::shared_ptr<TransportClock> system();
};

// What certificate verification uses: a CA bundle file, or (empty) the
// system's default trust store. Never "no verification".
struct TlsVerify {
  std::string ca_file;
};

class PlatformTransport {
 public:
  // timeout: seconds per attempt; attempts: tries when the network fails;
  // min_interval: seconds between a response and the next request.
  explicit PlatformTransport(double timeout = 12, int attempts = 2, double min_interval = 0.2,
                             std::shared_ptr<TransportClock> clock = nullptr);
  ~PlatformTransport();
  PlatformTransport(const PlatformTransport&) = delete;
  PlatformTransport& operator=(const PlatformTransport&) = delete;

  double timeout() const { return timeout_; }
  int attempts() const { return attempts_; }
  double min_interval() const { return min_interval_; }

  // Throws TransportError "http_error" (status >= 400, not retried) or
  // "network_error" (every attempt failed without a response).
  HttpResponse get(const std::string& url, const HttpHeaders& headers = {});
  // get() then json().
  Json get_json(const std::string& url, const HttpHeaders& headers = {});
  // Sends `payload` serialised as JSON with "Content-Type: application/json"
  // (replacing the caller's) and returns the answer's json().
  Json post_json(const std::string& url, const Json& payload, const HttpHeaders& headers = {});

  // The CA bundle from REQUESTS_CA_BUNDLE / CURL_CA_BUNDLE (Windows: made
  // readable for the ANSI code page), else the system's trust store. Throws
  // std::runtime_error when no usable path can be made.
  static TlsVerify tls_verify();

 private:
  HttpResponse request(const std::string& method, const std::string& url, const std::string& body,
                       const HttpHeaders& headers);

  double timeout_;
  int attempts_;
  double min_interval_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::execution
