// An in-process HTTP(S) server on 127.0.0.1 for tests: stands in for the
// platforms' public web interfaces.
//
// A test registers handlers per method and path; each receives the parsed
// request and returns status, headers and body. Switches change how answers
// are delivered (added delay, forced status, redirect, truncated body,
// invalid JSON), optionally only for the next N requests. Every request the
// server received is recorded. HTTPS mode serves a PEM certificate and key;
// `make_test_certificates` creates a certificate authority and a server
// certificate for 127.0.0.1 / localhost at test time.
//
// The server runs its own named threads (one accept loop, one per
// connection) and stops in its destructor. All methods are safe to call from
// the test thread while requests are being served.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct FakeRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // raw request target: path and query
  std::string path;    // target without the query, not decoded
  std::map<std::string, std::string> query;    // decoded query parameters (last value wins)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> header_list;  // as received, in order
  std::string body;
  std::chrono::steady_clock::time_point received_at;  // when the request was read

  // The header's value, or "" (name in any case).
  std::string header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static FakeResponse redirect(std::string location, int status = 302);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// What a TLS client offered in its ClientHello (HTTPS mode).
struct TlsClientHello {
  std::vector<unsigned> cipher_suites;         // IANA ids, in the client's order
  std::vector<unsigned> supported_groups;      // curves, in order
  std::vector<unsigned> signature_algorithms;  // in order
  std::vector<std::string> alpn;               // offered protocols, in order
};

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM: the certificate authority (the trust bundle to use)
  std::filesystem::path server_cert;  // PEM: server certificate for 127.0.0.1 and localhost, signed by the CA
  std::filesystem::path server_key;   // PEM: its private key
};
// Creates a fresh CA and server certificate in `dir` (OpenSSL API). Throws
// std::runtime_error on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& name = "quorvane-test");

class FakeHttpServer {
 public:
  struct Tls {
    std::filesystem::path cert_chain;  // PEM certificate (chain)
    std::filesystem::path private_key;  // PEM key
  };

  // Starts listening on 127.0.0.1 on a free port. With `tls`, speaks HTTPS.
  explicit FakeHttpServer(std::optional<Tls> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // base_url() + path_and_query.
  std::string url(const std::string& path_and_query) const;

  // Registers (or replaces) the handler for method and path ("*" as method
  // matches any). Unregistered paths answer 404 with a JSON error body.
  void on(const std::string& method, const std::string& path, FakeHandler handler);

  // Switches. `times` limits the switch to the next N requests (-1: until
  // changed). Each is checked in this order for every request.
  // Sleep before answering (the connection stays open).
  void set_delay(std::chrono::milliseconds delay, int times = -1);
  // Answer with this status and a short body instead of calling the handler
  // (0 turns it off).
  void set_forced_status(int status, int times = -1);
  // Answer requests for `path` with a redirect to `location`.
  void set_redirect(const std::string& path, const std::string& location, int status = 302, int times = -1);
  // Send a Content-Length larger than the body, then close the connection.
  void set_truncate(bool on, int times = -1);
  // Replace the handler's body with text that is not JSON.
  void set_invalid_json(bool on, int times = -1);
  // Turns every switch off.
  void clear_switches();

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Requests received for one path.
  std::vector<FakeRequest> requests_for(const std::string& path) const;
  void clear_requests();
  // Every TLS ClientHello seen so far (HTTPS mode).
  std::vector<TlsClientHello> tls_client_hellos() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing
