// A stand-in for NetEase Cloud Music's public web interface, to watch a
// NetEase run from the page without the real platform.
//
//   fake_platform_server [--catalogue FILE] [--detail-delay-ms N] [--fail]
//                        [--generate N --generate-name TITLE]
//
// It prints its base URL; start the application with
//   QUORVANE_HOST_NETEASE_WEB=<url> QUORVANE_HOST_NETEASE_MOBILE=<url>
// and create a task for a song of the catalogue (default:
// tests/fixtures/netease/catalogue.json). While it runs,
//   GET <url>/__control?fail=1         every request answers HTTP 503
//   GET <url>/__control?fail=0         back to normal
//   GET <url>/__control?delay_ms=500   added latency of the detail requests
// Stop it with Ctrl-C.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/fake_netease.hpp"

using quorvane::Json;
using namespace quorvane::testing;

int main(int argc, char** argv) {
  std::string catalogue = (FakeNetease::fixtures_dir() / "catalogue.json").string();
  int delay_ms = 0;
  bool fail = false;
  int generate = 0;
  std::string generate_name = "远方的灯塔";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--catalogue") {
        catalogue = next();
      } else if (arg == "--detail-delay-ms") {
        delay_ms = std::stoi(next());
      } else if (arg == "--fail") {
        fail = true;
      } else if (arg == "--generate") {
        generate = std::stoi(next());
      } else if (arg == "--generate-name") {
        generate_name = next();
      } else {
        std::cerr << "unknown option " << arg << "\n";
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "invalid value for " << arg << "\n";
      return 2;
    }
  }
  Json data;
  try {
    data = FakeNetease::load_catalogue(catalogue);
  } catch (const std::exception& e) {
    std::cerr << "cannot load the catalogue " << catalogue << ": " << e.what() << "\n";
    return 1;
  }
  FakeHttpServer server;
  FakeNetease fake(server, data);
  fake.set_detail_delay(std::chrono::milliseconds(delay_ms));
  fake.set_fail_all(fail);
  if (generate > 0) fake.add_generated(generate_name, "生成歌手", generate, 2000);
  server.on("GET", "/__control", [&](const FakeRequest& req) {
    if (req.query.count("fail")) fake.set_fail_all(req.query.at("fail") == "1");
    if (req.query.count("delay_ms")) {
      try {
        fake.set_detail_delay(std::chrono::milliseconds(std::stoi(req.query.at("delay_ms"))));
      } catch (const std::exception&) {
        return FakeResponse::json(R"({"ok":false,"error":"delay_ms must be an integer"})", 400);
      }
    }
    return FakeResponse::json(R"({"ok":true})");
  });
  std::cout << "fake platform server listening on " << server.base_url() << "\n"
            << "QUORVANE_HOST_NETEASE_WEB=" << server.base_url() << " QUORVANE_HOST_NETEASE_MOBILE="
            << server.base_url() << "\n"
            << std::flush;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
