// Cost of one loopback request through PlatformTransport compared with the
// same request sent by a minimal client on a kept-alive socket (which
// measures the server's own time plus the least a client can spend) and by a
// bare reused libcurl handle. Transport overhead = transport - raw socket.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/config.hpp"
#include "execution/transport.hpp"
#include "support/fake_http_server.hpp"

using namespace quorvane;
using quorvane::testing::FakeHttpServer;
using quorvane::testing::FakeRequest;
using quorvane::testing::FakeResponse;

namespace {

FakeHttpServer& server() {
  // Created once, on first use, after the config is reset to defaults; it is allocated with new
  // and never deleted, so it lasts until exit. Its one route answers GET /ok with a small JSON
  // body.
  static FakeHttpServer* s = [] {
    set_config(Config{});
    auto* srv = new FakeHttpServer();
    srv->on("GET", "/ok", [](const FakeRequest&) { return FakeResponse::json("{\"ok\": true}"); });
    return srv;
  }();
  return *s;
}

void BM_PlatformTransportGet(benchmark::State& state) {
  std::string url = server().url("/ok");
  // The interval argument is 0, the value the NetEase benchmark uses to remove pacing.
  execution::PlatformTransport transport(12, 2, 0);
  for (auto _ : state) {
    auto r = transport.get(url);
    benchmark::DoNotOptimize(r.body.data());
  }
  // Empties the server's recorded requests after each benchmark.
  server().clear_requests();
}

void BM_PlatformTransportGetJson(benchmark::State& state) {
  std::string url = server().url("/ok");
  execution::PlatformTransport transport(12, 2, 0);
  for (auto _ : state) {
    auto j = transport.get_json(url);
    benchmark::DoNotOptimize(j);
  }
  server().clear_requests();
}

// Claims every byte and discards the body; returning fewer bytes would make libcurl abort the
// transfer.
size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BareCurlReusedHandle(benchmark::State& state) {
  std::string url = server().url("/ok");
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  // An empty proxy string stops libcurl from taking a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The same handle serves every pass, so libcurl can reuse its connection.
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_easy_cleanup(c);
  server().clear_requests();
}

void BM_RawKeptAliveSocket(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // One connection serves all passes.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server().port())});
  // HTTP/1.1 without a Connection: close header, so the connection stays open for the next pass.
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Kept outside the loop because the reader may take in bytes past one response, and those must
  // carry over to the next read.
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    asio::write(socket, asio::buffer(request));
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    benchmark::DoNotOptimize(response.body().data());
  }
  server().clear_requests();
}

}  // namespace

// Benchmarks run in the order registered here: the raw socket baseline first, then libcurl, then
// the transport.
BENCHMARK(BM_RawKeptAliveSocket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlReusedHandle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlatformTransportGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlatformTransportGetJson)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
