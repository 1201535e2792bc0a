#include "support/service_process.hpp"

#include <boost/asio.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/text.hpp"

namespace quorvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpResult raw_http(int port, const std::string& raw, std::chrono::milliseconds timeout, bool half_close) {
  HttpResult result;
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  // A failed connect returns the default result: ok false, status 0, nothing read.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return result;
  asio::write(socket, asio::buffer(raw), ec);
  // Shutting down the send side signals end of input to the server while the socket can still read
  // the answer.
  if (half_close) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string data;
  std::array<char, 65536> buf;
  asio::steady_timer timer(ioc);
  bool done = false;
  // Each completed read re-arms another, so reading continues until the first error, such as end
  // of stream when the server closes; that error sets done and cancels the timer so ioc.run
  // returns.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t n) {
      data.append(buf.data(), n);
      if (e) {
        done = true;
        timer.cancel();
        return;
      }
      read_more();
    });
  };
  timer.expires_after(timeout);
  // If the timeout fires first, closing the socket ends the pending read with an error, which then
  // goes through the same path as end of stream.
  timer.async_wait([&](boost::system::error_code e) {
    if (!e) socket.close();
  });
  read_more();
  ioc.run();
  result.raw = data;
  auto head_end = data.find("\r\n\r\n");
  // Without the blank line that ends the head, status stays 0 and ok false, though raw keeps every
  // byte that arrived.
  if (head_end == std::string::npos) return result;
  std::string head = data.substr(0, head_end);
  result.body = data.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  // atoi reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404.
  if (sp != std::string::npos) result.status = std::atoi(status_line.c_str() + sp + 1);
  // Header lines start after the status line; a head that is only a status line gives pos equal to
  // its size and skips the loop.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Names are lower-cased and values stripped; a repeated header keeps its last value.
      result.headers[core::ascii_lower(line.substr(0, colon))] = core::strip(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  result.ok = done && result.status > 0;
  return result;
}

HttpResult http_get(int port, const std::string& target, const std::map<std::string, std::string>& headers) {
  // HTTP/1.0 has the server close the connection after answering, which is the end raw_http waits
  // for.
  std::string raw = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "\r\n";
  return raw_http(port, raw);
}

HttpResult http_post(int port, const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers) {
  std::string raw = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  raw += "\r\n" + body;
  return raw_http(port, raw);
}

std::string service_binary() {
  const char* bin = std::getenv("QUORVANE_SERVICE_BIN");
  // An empty variable counts as unset.
  if (bin && *bin) return bin;
  return std::string(QUORVANE_BINARY_DIR) + "/quorvane-service";
}

ServiceProcess::ServiceProcess(const std::filesystem::path& data_dir, int port, std::map<std::string, std::string> env) {
  platform::ProcessOptions options;
  options.argv = {service_binary()};
  // emplace does not overwrite, so values the caller put in env win over these defaults.
  env.emplace("QUORVANE_DATA_DIR", data_dir.string());
  env.emplace("QUORVANE_PORT", std::to_string(port));
  env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  options.env = std::move(env);
  options.unset_env = {"QUORVANE_BASIC_AUTH", "QUORVANE_REQUIRE_BASIC_AUTH", "QUORVANE_HOST"};
  // Any name the caller set is dropped from the unset list, so a test can pass QUORVANE_BASIC_AUTH
  // while the other names are still cleared from the inherited environment.
  for (auto it = options.unset_env.begin(); it != options.unset_env.end();) {
    if (options.env.count(*it)) {
      it = options.unset_env.erase(it);
    } else {
      ++it;
    }
  }
  process_ = platform::start_process(options);
  // Without a line within 30 seconds, port_ stays 0 and started() is false.
  auto line = process_->read_line(std::chrono::seconds(30));
  if (!line) return;
  first_line_ = *line;
  auto colon = line->rfind(':');
  if (line->find("listening on http://") != std::string::npos && colon != std::string::npos) {
    port_ = std::atoi(line->c_str() + colon + 1);
  }
}

ServiceProcess::~ServiceProcess() {
  if (process_) {
    process_->terminate();
    // The process gets 10 seconds to exit after terminate before it is killed.
    if (!process_->wait(std::chrono::seconds(10))) process_->kill();
  }
}

int thread_count_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The count follows the 8-character "Threads:" prefix; a missing file or line gives -1.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace quorvane::testing
