/*
 * Serves scripted HTTP or HTTPS answers on a loopback port for tests, and creates throwaway
 * certificates for the HTTPS mode. The constructor binds a system-chosen port and starts an accept
 * thread. Each accepted socket gets its own thread, which reads requests in a loop and records
 * them. Under the shared mutex it also uses up the active switches and copies the matching
 * handler, then answers outside the lock. The test-side setters and readers take the same mutex,
 * and the TLS ClientHello callback records what clients offered. The destructor stops everything
 * by waking the blocking accept, shutting down open sockets and joining every thread.
 */
#include "support/fake_http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/threads.hpp"

namespace quorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// ASCII-only lowering: bytes outside A–Z, including UTF-8 sequences, pass through unchanged, which
// is enough for header names.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// '+' becomes a space as in form encoding; a '%' not followed by two hex digits is kept literally,
// e.g. "a%zz" stays "a%zz" while "a%41" becomes "aA".
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty parts from doubled or trailing '&' are skipped, a part without '=' maps to an empty value,
// and a repeated key keeps its last value; e.g. "a=1&&b&a=2" gives {a: "2", b: ""}.
std::map<std::string, std::string> parse_query(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos) out[percent_decode(part)] = "";
      else out[percent_decode(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// A switch that may hold only for the next N requests.
struct Switch {
  // remaining counts the uses left; any value not above zero, such as the -1 default, means no
  // limit.
  bool on = false;
  int remaining = -1;
  // Reports whether the switch applies to this request and uses one of its turns; after set(true,
  // 2) the first two calls return true, the second turning it off, and the third returns false.
  bool take() {
    if (!on) return false;
    if (remaining > 0 && --remaining == 0) on = false;
    return true;
  }
  // A times of 0 leaves the switch off whatever value says.
  void set(bool value, int times) {
    on = value && times != 0;
    remaining = times;
  }
};

// A per-path redirect target paired with its own counting switch.
struct RedirectSwitch {
  std::string location;
  int status = 302;
  Switch sw;
};

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  return FakeResponse{status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
  return FakeResponse{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  return FakeResponse{status, {{"Location", std::move(location)}}, ""};
}

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
  int port = 0;
  // Read without the mutex by every thread, so it is atomic; it is checked after each blocking
  // accept, request read and delay.
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers;
  std::vector<FakeRequest> received;
  std::vector<TlsClientHello> hellos;

  // Installed as the OpenSSL ClientHello callback with this Impl as its argument.
  static int record_client_hello(SSL* ssl, int* alert, void* arg);
  std::chrono::milliseconds delay{0};
  Switch delay_switch;
  int forced_status = 0;
  Switch forced_switch;
  std::map<std::string, RedirectSwitch> redirects;
  Switch truncate_switch;
  Switch invalid_json_switch;
  // Only joined in the destructor, so the list grows with every accepted connection.
  std::vector<std::thread> connection_threads;
  // Lets the destructor shut down sockets whose threads are blocked in a read; each connection
  // removes its own entry when it ends.
  std::map<int, std::function<void()>> closers;  // open connections
  int next_connection = 0;

  void accept_loop() {
    while (!stopping) {
      // Shared so both the connection thread and its closer keep the socket alive.
      auto socket = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*socket, ec);
      // The destructor's wake-up connection lands here and is dropped once stopping is set.
      if (stopping) break;
      if (ec) continue;
      // The closer is registered under the lock before the thread starts, so the destructor sees
      // every connection a thread may still be serving.
      std::lock_guard lock(mutex);
      int id = next_connection++;
      closers[id] = [socket] {
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
      };
      connection_threads.push_back(core::start_named_thread("fake-http-conn", [this, socket, id] {
        try {
          if (ssl) {
            // A failed TLS handshake ends the connection without serving anything; the ClientHello
            // callback has already recorded what the client offered.
            asio::ssl::stream<tcp::socket&> stream(*socket, *ssl);
            beast::error_code hec;
            stream.handshake(asio::ssl::stream_base::server, hec);
            if (!hec) serve(stream);
          } else {
            serve(*socket);
          }
        } catch (const std::exception&) {
          // A client that went away mid-answer ends its connection only.
        }
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        // Removing the closer takes the mutex, which is why the destructor must not join
        // connection threads while holding it.
        std::lock_guard lock(mutex);
        closers.erase(id);
      }));
    }
  }

  // Sleeps in slices of at most 10 ms so a long delay set by a test does not hold up the
  // destructor.
  void sleep_unless_stopping(std::chrono::milliseconds total) {
    auto until = std::chrono::steady_clock::now() + total;
    while (!stopping && std::chrono::steady_clock::now() < until) {
      auto left = until - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
    }
  }

  template <class Stream>
  void serve(Stream& stream) {
    // The buffer lives across requests so that bytes of a pipelined next request, read together
    // with the current one, are kept; the parser is fresh for each request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default request body limit so large uploads in tests are read whole.
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      // Any read error, including the client closing, ends the connection quietly.
      if (ec || stopping) return;
      const auto& req = parser.get();

      FakeRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      size_t qpos = r.target.find('?');
      r.path = r.target.substr(0, qpos);
      if (qpos != std::string::npos) r.query = parse_query(r.target.substr(qpos + 1));
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::string value(field.value());
        r.header_list.emplace_back(name, value);
        r.headers[lower(name)] = value;
      }
      r.body = req.body();
      r.received_at = std::chrono::steady_clock::now();
      bool keep_alive = req.keep_alive();

      std::chrono::milliseconds wait{0};
      bool forced = false;
      int forced_code = 0;
      bool truncate = false;
      bool invalid_json = false;
      std::optional<RedirectSwitch> redirect;
      FakeHandler handler;
      {
        std::lock_guard lock(mutex);
        received.push_back(r);
        if (delay_switch.take()) wait = delay;
        if (forced_switch.take()) forced = true, forced_code = forced_status;
        auto rit = redirects.find(r.path);
        if (rit != redirects.end() && rit->second.sw.take()) redirect = rit->second;
        truncate = truncate_switch.take();
        invalid_json = invalid_json_switch.take();
        auto hit = handlers.find({r.method, r.path});
        // An exact method match wins over a handler registered with "*".
        if (hit == handlers.end()) hit = handlers.find({"*", r.path});
        if (hit != handlers.end()) handler = hit->second;
      }
      if (wait.count() > 0) sleep_unless_stopping(wait);
      if (stopping) return;

      FakeResponse resp;
      // A forced status beats a redirect, which beats the handler; unmatched paths fall through to
      // a JSON 404.
      if (forced) {
        resp = FakeResponse::text("forced status", forced_code);
      } else if (redirect) {
        resp = FakeResponse::redirect(redirect->location, redirect->status);
      } else if (handler) {
        try {
          resp = handler(r);
        } catch (const std::exception& e) {
          resp = FakeResponse::text(std::string("handler failed: ") + e.what(), 500);
        }
      } else {
        resp = FakeResponse::json("{\"error\": \"not found\"}", 404);
      }
      // Applied after the answer is chosen, so it also replaces the body of a forced status,
      // redirect or 404.
      if (invalid_json) {
        resp.body = "<html>not json {";
        resp.headers = {{"Content-Type", "application/json"}};
      }

      // The response is built by hand rather than through Beast's serializer, so Content-Length
      // can carry a wrong value on purpose.
      std::string raw = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                        std::string(http::obsolete_reason(static_cast<http::status>(resp.status))) + "\r\n";
      for (const auto& [name, value] : resp.headers) raw += name + ": " + value + "\r\n";
      // With truncate on, the header promises 100 more bytes than are sent; closing right after
      // makes the client see the body end early.
      size_t length = resp.body.size() + (truncate ? 100 : 0);
      raw += "Content-Length: " + std::to_string(length) + "\r\n";
      bool close_after = truncate || !keep_alive;
      raw += std::string("Connection: ") + (close_after ? "close" : "keep-alive") + "\r\n\r\n";
      raw += resp.body;
      beast::error_code wec;
      asio::write(stream, asio::buffer(raw), wec);
      if (wec || close_after) return;
    }
  }
};

namespace {

// Reads big-endian 16-bit values and ignores an odd trailing byte, e.g. bytes {0x13, 0x01, 0x13}
// give {0x1301}.
std::vector<unsigned> u16_list(const unsigned char* p, size_t n) {
  std::vector<unsigned> out;
  for (size_t i = 0; i + 1 < n; i += 2) out.push_back((static_cast<unsigned>(p[i]) << 8) | p[i + 1]);
  return out;
}

// An extension whose body is a 2-byte length followed by 2-byte values.
std::vector<unsigned> u16_extension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  // A missing extension, or one too short for its 2-byte length prefix, yields an empty list; the
  // prefix is skipped rather than checked against len.
  if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1 || len < 2) return {};
  return u16_list(data + 2, len - 2);
}

}  // namespace

// Runs during the handshake on the connection thread, copies the offered ciphers, groups,
// signature algorithms and ALPN names, and always lets the handshake continue.
int FakeHttpServer::Impl::record_client_hello(SSL* ssl, int*, void* arg) {
  auto* impl = static_cast<Impl*>(arg);
  TlsClientHello hello;
  const unsigned char* ciphers = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  hello.cipher_suites = u16_list(ciphers, n);
  hello.supported_groups = u16_extension(ssl, TLSEXT_TYPE_supported_groups);
  hello.signature_algorithms = u16_extension(ssl, TLSEXT_TYPE_signature_algorithms);
  const unsigned char* alpn = nullptr;
  size_t alpn_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &alpn, &alpn_len) == 1 &&
      alpn_len >= 2) {
    // ALPN data is a 2-byte list length followed by entries of a 1-byte length and that many
    // bytes; the loop stops at an entry that would run past the end.
    size_t i = 2;
    while (i < alpn_len) {
      size_t l = alpn[i];
      if (i + 1 + l > alpn_len) break;
      hello.alpn.emplace_back(reinterpret_cast<const char*>(alpn + i + 1), l);
      i += 1 + l;
    }
  }
  std::lock_guard lock(impl->mutex);
  impl->hellos.push_back(std::move(hello));
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::vector<TlsClientHello> FakeHttpServer::tls_client_hellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hellos;
}

FakeHttpServer::FakeHttpServer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->cert_chain.string());
    impl_->ssl->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem);
    // The callback gets impl_.get(), which stays valid for as long as the server object exists.
    SSL_CTX_set_client_hello_cb(impl_->ssl->native_handle(), &Impl::record_client_hello, impl_.get());
  }
  // Port 0 lets the system pick a free port, which is read back from local_endpoint.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The thread captures this; the destructor joins it before any member is freed.
  impl_->accept_thread = core::start_named_thread("fake-http-accept", [this] { impl_->accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Order matters: stopping is set first so woken threads exit, the accept thread is joined so no
  // new closers appear, then open sockets are shut down and their threads joined.
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  {
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, close] : impl_->closers) close();
    // Threads are moved out under the lock and joined after releasing it, because each connection
    // thread takes the mutex to erase its closer before it can finish.
    threads.swap(impl_->connection_threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeHttpServer::url(const std::string& path_and_query) const { return base_url() + path_and_query; }

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{method, path}] = std::move(handler);
}

void FakeHttpServer::set_delay(std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
  // A zero or negative delay turns the switch off.
  impl_->delay_switch.set(delay.count() > 0, times);
}

void FakeHttpServer::set_forced_status(int status, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->forced_status = status;
  // Status 0 turns the switch off.
  impl_->forced_switch.set(status != 0, times);
}

void FakeHttpServer::set_redirect(const std::string& path, const std::string& location, int status, int times) {
  std::lock_guard lock(impl_->mutex);
  RedirectSwitch r;
  r.location = location;
  r.status = status;
  // A redirect is on as soon as it is set; only times limits it, and 0 leaves it off.
  r.sw.set(true, times);
  impl_->redirects[path] = r;
}

void FakeHttpServer::set_truncate(bool on, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->truncate_switch.set(on, times);
}

void FakeHttpServer::set_invalid_json(bool on, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->invalid_json_switch.set(on, times);
}

void FakeHttpServer::clear_switches() {
  std::lock_guard lock(impl_->mutex);
  // A default Switch is off with no count; handlers and recorded requests are kept.
  impl_->delay_switch = {};
  impl_->forced_switch = {};
  impl_->redirects.clear();
  impl_->truncate_switch = {};
  impl_->invalid_json_switch = {};
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

// Compares the undecoded path only, so requests that differ only in their query all match.
std::vector<FakeRequest> FakeHttpServer::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

// ---------------------------------------------------------------------------
// Test certificates

namespace {

// Deleters so OpenSSL keys and certificates are freed on every exit path, including when check
// throws.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

PkeyPtr make_key() {
  // Generates an EC key on the P-256 curve.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting the issuer lets extensions such as the authority key identifier read from the issuing
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext copies the extension, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "allocation");
  // Version value 2 means an X.509 v3 certificate, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, to allow for small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject, which is why
  // the subject is set first.
  X509* issuer_cert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The authority key identifier is taken from the CA's subject key identifier, which the CA got
    // from its own hash extension.
    add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
    // Covers both loopback forms so clients connecting by IP or by localhost both verify.
    add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem_cert(const std::filesystem::path& path, X509* cert) {
  BIO* bio = BIO_new_file(path.string().c_str(), "w");
  check(bio != nullptr, "open certificate file");
  bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  check(ok, "write certificate");
}

void write_pem_key(const std::filesystem::path& path, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.string().c_str(), "w");
  check(bio != nullptr, "open key file");
  // The private key is written unencrypted, with no cipher or passphrase.
  bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  check(ok, "write key");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  PkeyPtr ca_key = make_key();
  X509Ptr ca = make_cert(ca_key.get(), name + " CA", nullptr, ca_key.get(), true, 1);
  PkeyPtr server_key = make_key();
  X509Ptr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
  TestCertificates out{dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server-key.pem")};
  write_pem_cert(out.ca_cert, ca.get());
  write_pem_cert(out.server_cert, server.get());
  write_pem_key(out.server_key, server_key.get());
  return out;
}

}  // namespace quorvane::testing
