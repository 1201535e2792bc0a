/*
 * Serves HTTP/1.0 on one listening socket, one request per connection. A loop thread accepts
 * connections on a shared io_context, and each accepted socket goes to a detached thread that runs
 * the socket on a pooled io_context of its own. That thread reads the head with a deadline, parses
 * it, reads a POST body up to its Content-Length, calls the dispatcher, writes the answer and
 * closes the connection. Every blocking step goes through run_with_deadline, which drives the
 * connection's private context until the operation or its timer ends. The context pool and its
 * active-connection count are held by shared pointer, so connection threads keep them alive after
 * the server object is destroyed.
 */
#include "host/server.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "store/db.hpp"

namespace quorvane::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Upper bound on the request line plus headers; the streambuf in serve_connection is capped at
// this size, so a longer head makes async_read_until fail with not_found and the client gets 431.
constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
// Deadline for reading the whole head; a POST body gets this plus one second per full 256 KiB
// announced.
constexpr auto HEAD_TIMEOUT = 30s;
// Deadline for writing one whole response, head and body together.
constexpr auto WRITE_TIMEOUT = 60s;

// Status codes without an entry here still go out, with the phrase "Unknown".
std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Current UTC time as an HTTP date: weekday and month names taken from the tables below by tm_wday
// and tm_mon, two-digit day, four-digit year and a 24-hour clock, ending in GMT.
std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // The reentrant forms fill the caller's tm, so concurrent connection threads do not share one
  // static result.
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Runs one asynchronous operation on the connection's own io_context with a
// deadline; returns its error (operation_aborted on time-out).
template <class Start>
error_code run_with_deadline(asio::io_context& ioc, tcp::socket& socket, std::chrono::steady_clock::duration limit,
                             Start start, size_t* transferred = nullptr) {
  // would_block is only the starting value; the completion handler overwrites it before ioc.run
  // returns, since run waits for both the operation and the timer.
  error_code result = asio::error::would_block;
  size_t bytes = 0;
  asio::steady_timer timer(ioc);
  timer.expires_after(limit);
  bool timed_out = false;
  // When the timer fires first it cancels the socket, which makes the pending operation complete
  // with operation_aborted; when the operation finishes first it cancels the timer, whose handler
  // then sees an error and does nothing.
  timer.async_wait([&](error_code ec) {
    if (!ec) {
      timed_out = true;
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  start([&](error_code ec, size_t n) {
    result = ec;
    bytes = n;
    timer.cancel();
  });
  // restart is needed because the context is reused: after an earlier run ran out of work, run
  // would otherwise return at once. run blocks until both handlers have executed, so the reference
  // captures stay valid.
  ioc.restart();
  ioc.run();
  if (transferred) *transferred = bytes;
  // A time-out is reported only when the operation also failed; an operation that completed just
  // as the timer fired keeps its own result.
  if (timed_out && result) return asio::error::timed_out;
  return result;
}

// Result of parse_head: while ok is false, error_status and error_message describe the error page,
// with 400 unless a more specific status is set.
struct ParsedHead {
  bool ok = false;
  int error_status = 400;
  std::string error_message;
  Request request;
};

// The request line must split into exactly three words, runs of spaces counting as one, the third
// being HTTP/1.0 or HTTP/1.1; e.g. "GET /a?b=1 HTTP/1.1" gives path "/a" and query "b=1". Header
// names keep their case and order, and repeated headers are all kept.
ParsedHead parse_head(const std::string& head) {
  ParsedHead out;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  out.request.request_line = core::utf8_lossy(request_line);
  std::vector<std::string> words;
  {
    size_t start = 0;
    while (start < request_line.size()) {
      size_t sp = request_line.find(' ', start);
      if (sp == std::string::npos) sp = request_line.size();
      if (sp > start) words.push_back(request_line.substr(start, sp - start));
      start = sp + 1;
    }
  }
  if (words.size() != 3 || !core::starts_with(words[2], "HTTP/")) {
    out.error_message = "Bad request syntax ('" + out.request.request_line + "')";
    return out;
  }
  if (words[2] != "HTTP/1.0" && words[2] != "HTTP/1.1") {
    out.error_message = "Bad request version ('" + core::utf8_lossy(words[2]) + "')";
    return out;
  }
  out.request.method = words[0];
  out.request.target = words[1];
  out.request.version = words[2];
  size_t q = out.request.target.find('?');
  out.request.path = out.request.target.substr(0, q);
  out.request.query = q == std::string::npos ? "" : out.request.target.substr(q + 1);

  // Headers start after the request line's CRLF; the loop ends at the first empty line, which the
  // \r\n\r\n terminator read by serve_connection provides.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  int count = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    // The 101st header line, continuation lines included, fails the whole request with 431.
    if (++count > 100) {
      out.error_status = 431;
      out.error_message = "Too many headers";
      return out;
    }
    // A line starting with space or tab continues the previous header's value, joined by one
    // space; before any header it is dropped.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!out.request.headers.empty()) out.request.headers.back().second += " " + core::strip(line);
      continue;
    }
    size_t colon = line.find(':');
    // A line with no colon, or with an empty name, fails the request with 400.
    if (colon == std::string::npos || colon == 0) {
      out.error_message = "Bad header line";
      return out;
    }
    out.request.headers.emplace_back(line.substr(0, colon), core::strip(line.substr(colon + 1)));
  }
  out.ok = true;
  return out;
}

// Connection threads run their socket on an io_context of their own. Those
// contexts are kept for reuse: creating one costs a few system calls and
// descriptors per connection.
struct ContextPool {
  // Counts connection threads from spawn until their thread body ends; read by active_connections.
  std::atomic<int> active{0};  // connections being served; outlives the server
  std::mutex mutex;
  std::vector<std::shared_ptr<asio::io_context>> free;

  // Hands out an idle context, or a new one with concurrency hint 1 when none is free; the caller
  // holds it until give_back.
  std::shared_ptr<asio::io_context> take() {
    std::lock_guard lock(mutex);
    if (free.empty()) return std::make_shared<asio::io_context>(1);
    auto ctx = std::move(free.back());
    free.pop_back();
    return ctx;
  }

  // restart clears the stopped state left by the last run so the next connection can run it again.
  // At most 64 idle contexts are kept; others are destroyed when their last handle goes.
  void give_back(std::shared_ptr<asio::io_context> ctx) {
    ctx->restart();
    std::lock_guard lock(mutex);
    if (free.size() < 64) free.push_back(std::move(ctx));
  }
};

// After start, the acceptor and ioc_ are used from the loop thread, and shutdown reaches them
// through asio::post.
class ServerImpl : public HttpServer {
 public:
  ServerImpl(std::string host, Dispatcher dispatcher) : host_(std::move(host)), dispatcher_(std::move(dispatcher)) {}

  // Stops the loop and waits at most five seconds for the loop thread; a thread still running by
  // then is detached, so destruction does not block longer.
  ~ServerImpl() override {
    shutdown();
    if (thread_.joinable()) {
      if (wait_stopped(5s)) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }

  // Tries requested_port and the next 19 ports, stopping early above 65535; each failed resolve,
  // open, bind or listen moves to the next port. A host that is not an address literal is resolved
  // again for each port. port_ is read from the bound endpoint, so a requested port 0 yields the
  // port the system chose.
  bool bind(int requested_port) {
    for (int offset = 0; offset < 20; ++offset) {
      int port = requested_port + offset;
      if (port > 65535) break;
      error_code ec;
      auto address = asio::ip::make_address(host_, ec);
      if (ec) {
        // A host name: resolve it to its first address.
        tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(host_, std::to_string(port), ec);
        if (ec || results.empty()) continue;
        address = results.begin()->endpoint().address();
      }
      tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
      acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
      acceptor_->open(endpoint.protocol(), ec);
      if (ec) continue;
#ifndef _WIN32
      // On Windows SO_REUSEADDR would let a second process take a port in use.
      acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
      // The result of the reuse option is not checked: ec is overwritten here, so only bind and
      // listen failures skip a port.
      acceptor_->bind(endpoint, ec);
      if (ec) {
        acceptor_.reset();
        continue;
      }
      acceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        acceptor_.reset();
        continue;
      }
      port_ = acceptor_->local_endpoint().port();
      return true;
    }
    return false;
  }

  int port() const override { return port_; }
  const std::string& host() const override { return host_; }
  int active_connections() const override { return pool_->active.load(); }

  // accept_next queues the first accept before the loop thread exists, so ioc_.run has work and
  // does not return at once. An exception escaping a handler is logged and run is entered again; a
  // normal return of run ends the loop and sets stopped_ for wait_stopped.
  void start() override {
    accept_next();
    auto self = this;
    thread_ = core::start_named_thread("quorvane-http", [self] {
      for (;;) {
        try {
          self->ioc_.run();
          break;
        } catch (const std::exception& e) {
          core::log_exception("http server loop failed", e);
        }
      }
      std::lock_guard lock(self->stop_mutex_);
      self->stopped_ = true;
      self->stop_cv_.notify_all();
    });
  }

  void shutdown() override {
    bool expected = false;
    // Only the first call acts; later calls return at once.
    if (!shutting_down_.compare_exchange_strong(expected, true)) return;
    // Closing the acceptor on the loop thread avoids touching it from two threads; the close
    // cancels the pending accept with operation_aborted, and stop ends run.
    asio::post(ioc_, [this] {
      error_code ec;
      if (acceptor_) acceptor_->close(ec);
      ioc_.stop();
    });
    // Without a loop thread nothing would run the posted work, so the acceptor is closed here
    // directly.
    if (!thread_.joinable()) {
      error_code ec;
      if (acceptor_) acceptor_->close(ec);
    }
  }

  bool wait_stopped(std::chrono::milliseconds timeout) override {
    // A server that was never started counts as stopped.
    if (!thread_.joinable()) return true;
    std::unique_lock lock(stop_mutex_);
    return stop_cv_.wait_for(lock, timeout, [&] { return stopped_; });
  }

 private:
  // Each accept uses a pooled context's executor, so the accepted socket belongs to that context
  // and the connection thread can run it alone. Success chains the next accept; operation_aborted
  // or a shutdown ends the chain.
  void accept_next() {
    if (shutting_down_) return;
    auto conn_ctx = pool_->take();
    acceptor_->async_accept(conn_ctx->get_executor(), [this, conn_ctx](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || shutting_down_) return;
        core::log_warning(fmt::format("http accept failed error={}", ec.message()));
        // Keep accepting after a transient failure (for example no file
        // descriptors left), after a short pause.
        auto timer = std::make_shared<asio::steady_timer>(ioc_, 100ms);
        // The timer is held only by its own handler's capture, which keeps it alive until it
        // fires; accept_next then checks shutting_down_ again.
        timer->async_wait([this, timer](error_code) { accept_next(); });
        return;
      }
      spawn_connection(conn_ctx, std::move(socket));
      accept_next();
    });
  }

  // The counter names threads http-1, http-2 and so on. The socket moves into a shared holder so
  // the thread lambda can be copied, and the dispatcher and pool are copied in, so the thread
  // needs nothing from the server object.
  void spawn_connection(std::shared_ptr<asio::io_context> ctx, tcp::socket socket) {
    int number = ++connection_counter_;
    ++pool_->active;
    auto dispatcher = dispatcher_;
    auto holder = std::make_shared<tcp::socket>(std::move(socket));
    auto pool = pool_;
    try {
      core::start_named_thread("http-" + std::to_string(number), [ctx, holder, dispatcher, pool]() mutable {
        // Done decrements active when the thread body leaves, pairing the increment above.
        struct Done {
          std::atomic<int>& a;
          ~Done() { --a; }
        } done{pool->active};
        serve_connection(*ctx, *holder, dispatcher);
        // The socket is closed and destroyed before its context goes back to the pool for another
        // connection.
        holder.reset();
        // The server may be gone; the pool outlives it through this handle.
        pool->give_back(std::move(ctx));
      }).detach();
    } catch (const std::exception& e) {
      // When the thread cannot start, the count is undone and the socket closed, leaving the
      // client without an answer.
      --pool_->active;
      core::log_exception("http connection thread could not start", e);
      error_code ignored;
      holder->close(ignored);
    }
  }

  // Writes an HTTP/1.0 status line with Server and Date headers, then the response's own headers
  // in order, then the body, in one gathered write under WRITE_TIMEOUT. Write errors and time-outs
  // are ignored; finish closes the socket afterwards either way.
  static void write_response(asio::io_context& ioc, tcp::socket& socket, const Response& response) {
    std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n", response.status,
                                   reason_phrase(response.status), SERVER_HEADER, http_date());
    for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
    run_with_deadline(ioc, socket, WRITE_TIMEOUT, [&](auto handler) { asio::async_write(socket, buffers, handler); });
  }

  // Ends the connection. When the request may not have been read whole, the
  // rest is drained briefly so that closing does not reset the connection
  // before the client has read the answer.
  static void finish(asio::io_context& ioc, tcp::socket& socket, bool drain = true) {
    error_code ec;
    // Half-closing the send side first tells the client the answer is complete while its remaining
    // input can still be drained.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!drain) {
      socket.close(ec);
      return;
    }
    std::array<char, 8192> sink;
    size_t drained = 0;
    // Drains at most 256 KiB, each read waiting at most 200 ms; end of stream, a time-out or any
    // error stops it.
    while (drained < 256 * 1024) {
      size_t n = 0;
      auto err = run_with_deadline(
          ioc, socket, 200ms, [&](auto handler) { socket.async_read_some(asio::buffer(sink), handler); }, &n);
      if (err) break;
      drained += n;
    }
    socket.close(ec);
  }

  // Access line: client address, quoted request line (fallback_line when no request line was
  // parsed) and status.
  static void log_access(const Request& request, const std::string& fallback_line, int status) {
    std::string line = request.request_line.empty() ? fallback_line : request.request_line;
    core::log_info(fmt::format("http {} - \"{}\" {} -", request.client_address, line, status));
  }

  static void serve_connection(asio::io_context& ioc, tcp::socket& socket, const Dispatcher& dispatcher) {
    // Without a peer address the access log shows "-".
    std::string client = "-";
    {
      error_code ec;
      auto remote = socket.remote_endpoint(ec);
      if (!ec) client = remote.address().to_string();
    }
    asio::streambuf buffer(MAX_HEAD_BYTES);
    size_t head_bytes = 0;
    // async_read_until may read past the blank line; head_bytes marks the end of the terminator,
    // and the bytes after it are the start of the body.
    error_code ec = run_with_deadline(
        ioc, socket, HEAD_TIMEOUT,
        [&](auto handler) { asio::async_read_until(socket, buffer, "\r\n\r\n", handler); }, &head_bytes);
    if (ec) {
      // not_found means the 64 KiB buffer filled without a blank line; that case alone gets an
      // answer, a 431 built on an empty request.
      if (ec == asio::error::not_found) {
        Exchange ex{Request{}};
        ex.mutable_request().client_address = client;
        ex.send_error_page(431, "Line too long");
        write_response(ioc, socket, ex.response());
        log_access(ex.request(), "", 431);
      }
      // Time-outs and connections closed before a full head get no answer.
      finish(ioc, socket);
      return;
    }
    std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    std::string head = data.substr(0, head_bytes);
    std::string rest = data.substr(head_bytes);

    ParsedHead parsed = parse_head(head);
    parsed.request.client_address = client;
    Exchange exchange(std::move(parsed.request));
    if (!parsed.ok) {
      exchange.send_error_page(parsed.error_status, parsed.error_message);
      write_response(ioc, socket, exchange.response());
      log_access(exchange.request(), "", parsed.error_status);
      finish(ioc, socket);
      return;
    }

    Request& request = exchange.mutable_request();
    // Only POST bodies are read; any other method leaves the body unread whatever its headers say.
    if (request.method == "POST") {
      auto declared = request.header("Content-Length");
      // A missing or unparsable Content-Length reads no body; the request goes on with body_read
      // set and an empty body.
      auto length = declared ? core::parse_integer(*declared) : std::nullopt;
      if (length && *length > MAX_REQUEST_BODY) {
        exchange.send_error(413, "请求体过大");
        write_response(ioc, socket, exchange.response());
        log_access(exchange.request(), "", 413);
        finish(ioc, socket);
        return;
      }
      // Bytes already buffered with the head are used first; only the shortfall is read from the
      // socket.
      if (length && *length > 0) {
        size_t want = static_cast<size_t>(*length);
        std::string body = rest.substr(0, want);
        if (body.size() < want) {
          size_t before = body.size();
          body.resize(want);
          size_t got = 0;
          // The deadline grows by one second per full 256 KiB: a 64 MiB body gets 30 + 256
          // seconds.
          auto limit = HEAD_TIMEOUT + std::chrono::seconds(want / (256 * 1024));
          auto err = run_with_deadline(
              ioc, socket, limit,
              [&](auto handler) {
                asio::async_read(socket, asio::buffer(body.data() + before, want - before), handler);
              },
              &got);
          // body keeps only what arrived: on end of stream or an error other than a time-out, got
          // is less than the shortfall.
          body.resize(before + got);
          // A timed-out body gets no response, only a 408 access line.
          if (err == asio::error::timed_out) {
            log_access(request, "", 408);
            finish(ioc, socket);
            return;
          }
          // A body cut short by the client is parsed as it arrived and then
          // refused as invalid JSON.
        }
        request.body = std::move(body);
      }
      request.body_read = true;
    }

    try {
      dispatcher(exchange);
      // A dispatcher that returns without responding yields a 500.
      if (!exchange.responded()) exchange.send_error(500, "服务内部错误，请重试");
    } catch (const store::SqliteError& e) {
      // A database still locked after the busy wait conflicts with the
      // current state; anything else is a failure of the work.
      core::log_exception(fmt::format("request failed method={} path={}", request.method, request.path), e);
      // A fresh Exchange over a copy of the request discards any partial answer the failing
      // handler left before the error is sent.
      exchange = Exchange(exchange.request());
      if (e.busy()) {
        exchange.send_error(409, "数据库正忙，请刷新状态后重试");
      } else {
        exchange.send_error(500, "服务内部错误，请重试");
      }
    } catch (const std::exception& e) {
      core::log_exception(fmt::format("request failed method={} path={}", request.method, request.path), e);
      exchange = Exchange(exchange.request());
      exchange.send_error(500, "服务内部错误，请重试");
    } catch (...) {
      core::log_error(fmt::format("request failed method={} path={} error=unknown", request.method, request.path));
      exchange = Exchange(exchange.request());
      exchange.send_error(500, "服务内部错误，请重试");
    }
    write_response(ioc, socket, exchange.response());
    log_access(exchange.request(), "", exchange.response().status);
    // Everything the client announced was read, unless a GET carried a body
    // or more bytes came than announced.
    bool unread = request.method != "POST" ? !rest.empty() || request.header("Content-Length").has_value()
                                           : request.body.size() < rest.size();
    // For a POST with Content-Length 10 and 15 bytes buffered after the head, the body takes 10
    // and unread is true, so the rest is drained; a POST whose body was read partly from the
    // socket closes without draining.
    finish(ioc, socket, unread);
  }

  std::string host_;
  Dispatcher dispatcher_;
  asio::io_context ioc_{1};
  std::unique_ptr<tcp::acceptor> acceptor_;
  // Shared with every connection thread, which keeps it after the server is gone.
  std::shared_ptr<ContextPool> pool_ = std::make_shared<ContextPool>();
  int port_ = 0;
  std::thread thread_;
  // Set once by shutdown; stops further accepts and silences accept errors.
  std::atomic<bool> shutting_down_{false};
  std::atomic<int> connection_counter_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  // Guarded by stop_mutex_ and set by the loop thread as it ends.
  bool stopped_ = false;
};

}  // namespace

// Binds before returning, so callers see BindError at once; the message names the whole range
// tried, requested_port to requested_port + 19.
std::unique_ptr<HttpServer> create_http_server(int requested_port, const std::string& host,
                                               HttpServer::Dispatcher dispatcher) {
  auto server = std::make_unique<ServerImpl>(host, std::move(dispatcher));
  if (!server->bind(requested_port)) {
    throw BindError(fmt::format("无法启动服务 {}:{}-{}", host, requested_port, requested_port + 19));
  }
  return server;
}

}  // namespace quorvane::host
