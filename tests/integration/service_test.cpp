// The real quorvane-service on a loopback port.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "store/db.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
namespace qt = quorvane::testing;
using quorvane::testing::HttpResult;
using quorvane::testing::ServiceProcess;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Parses leniently, so a body that is not JSON gives a discarded value rather than an exception.
Json body_json(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// Holds a listening socket on a port so that the service cannot bind it.
struct PortBlocker {
  asio::io_context ioc;
  // Each acceptor holds one bound, listening port for as long as the blocker lives; a test may
  // close one of them on its own.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  // The lowest held port, or 0 if no run of count free ports was found in 50 attempts.
  int first = 0;
  explicit PortBlocker(int count) {
    // Each attempt asks the OS for an ephemeral port, releases it, and then tries to bind count
    // consecutive ports starting there; the loop ends as soon as acceptors is non-empty.
    for (int attempt = 0; attempt < 50 && acceptors.empty(); ++attempt) {
      asio::ip::tcp::acceptor probe(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      int base = probe.local_endpoint().port();
      probe.close();
      // Skips a base whose run would pass 65000; for example, base 64990 with count 20 reaches
      // 65010 and the attempt is retried.
      if (base + count > 65000) continue;
      bool all = true;
      for (int i = 0; i < count && all; ++i) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(ioc);
        boost::system::error_code ec;
        a->open(asio::ip::tcp::v4(), ec);
        // Errors go into ec instead of throwing, so a taken port only marks this attempt as
        // failed.
        a->bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + i)), ec);
        if (!ec) a->listen(16, ec);
        if (ec) {
          all = false;
        } else {
          acceptors.push_back(std::move(a));
        }
      }
      // A partial run is released entirely, so the next attempt starts with no ports held and the
      // loop condition stays true.
      if (!all) acceptors.clear();
      else first = base;
    }
  }
};

// One service process and one temp dir are shared by every Service test: they are started once for
// the suite, so tests see each other's requests, log lines and database.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static raw pointers because the objects must outlive each test. TearDownTestSuite deletes
    // the service before the dir, so the process stops before its data folder goes away.
    dir_ = new quorvane::testing::TempDir("quorvane-service");
    service_ = new ServiceProcess(dir_->path(), 0);
    // On failure, the message carries the service's first output line and its stderr.
    ASSERT_TRUE(service_->started()) << service_->first_line() << service_->process().read_stderr();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }
  static int port() { return service_->port(); }
  static quorvane::testing::TempDir* dir_;
  static ServiceProcess* service_;
};
quorvane::testing::TempDir* Service::dir_ = nullptr;
ServiceProcess* Service::service_ = nullptr;

}  // namespace

// The health body, the full header set and the start-up line are checked exactly, including a
// content-length that matches the body and the listening URL with the real port.
TEST_F(Service, HealthAnswersWithProductHeaders) {
  auto r = qt::http_get(port(), "/api/health");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"version":"2.3.107","name":"Quorvane 2.3.107"})");
  // Seventeen characters cover the status line "HTTP/1.0 200 OK" and its CRLF.
  EXPECT_EQ(r.raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(r.headers["server"], "Quorvane/2.3.107");
  EXPECT_FALSE(r.headers["date"].empty());
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r.headers["access-control-allow-headers"], "Content-Type, Authorization");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(service_->first_line(), "Quorvane 2.3.107 listening on http://127.0.0.1:" + std::to_string(port()) + "/");
}

// Every template placeholder in the page must be filled, the page carries no CORS header, and the
// release notes are embedded as JSON inside a script element.
TEST_F(Service, PageHasPlaceholdersFilled) {
  auto page = qt::http_get(port(), "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(page.body.find("__APP_"), std::string::npos);
  EXPECT_EQ(page.body.find("__BROWSER_NAME__"), std::string::npos);
  EXPECT_EQ(page.body.find("__RELEASE_NOTES_JSON__"), std::string::npos);
  EXPECT_NE(page.body.find("Quorvane 2.3.107"), std::string::npos);
  // The notes JSON is found by its leading key and cut at the next </script>.
  auto start = page.body.find("{\"current_version\"");
  ASSERT_NE(start, std::string::npos);
  auto end = page.body.find("</script>", start);
  auto notes = Json::parse(page.body.substr(start, end - start), nullptr, false);
  ASSERT_FALSE(notes.is_discarded());
  EXPECT_EQ(notes["current_version"], "2.3.107");
  EXPECT_EQ(notes["releases"][0]["version"], "2.3.107");

  // /index.html must serve the same bytes as /.
  EXPECT_EQ(qt::http_get(port(), "/index.html").body, page.body);
  auto js = qt::http_get(port(), "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(qt::http_get(port(), "/style.css").headers["content-type"], "text/css; charset=utf-8");
  // A query string does not change which static file is served.
  EXPECT_EQ(qt::http_get(port(), "/app.js?v=1").status, 200);
}

// Dot segments, percent-encoded dots and slashes, a double leading slash, a missing file and an
// unknown API path all get the same 404 body, so a refused path reads exactly like a missing file.
TEST_F(Service, PathsLeavingTheStaticFolderAreRefused) {
  for (const char* target : {"/../monitor.db", "/../../app/monitor.db", "/assets/../../monitor.db", "/%2e%2e/monitor.db",
                             "/..%2fmonitor.db", "/missing.js", "/api/unknown", "//etc/passwd", "/../../../../../etc/passwd"}) {
    auto r = qt::http_get(port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"not_found"})") << target;
  }
}

// With valid JSON an unknown route gives 404, but broken JSON gives 400 even on an unknown route,
// so the body is parsed before routing.
TEST_F(Service, PostBodiesAndRouting) {
  auto unknown = qt::http_post(port(), "/api/nothing-here", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_json(unknown)["error"], "not_found");

  auto broken = qt::http_post(port(), "/api/nothing-here", "{broken");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(body_json(broken)["error"], "请求 JSON 无效");

  auto array = qt::http_post(port(), "/api/open-external", "[1, 2]");
  EXPECT_EQ(array.status, 400);
  EXPECT_EQ(body_json(array)["error"], "请求体必须是对象");

  // Invalid UTF-8 inside a string is reported as invalid JSON, not as a bad URL.
  auto not_utf8 = qt::http_post(port(), "/api/open-external", "{\"url\": \"\xff\xfe\"}");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(body_json(not_utf8)["error"], "请求 JSON 无效");

  // No body: the route is reached with an empty object.
  auto empty = qt::raw_http(port(), "POST /api/open-external HTTP/1.0\r\n\r\n");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_json(empty)["error"], "官方链接地址无效");
  // A non-numeric Content-Length is read as no body.
  auto odd = qt::raw_http(port(), "POST /api/open-external HTTP/1.0\r\nContent-Length: ten\r\n\r\n");
  EXPECT_EQ(body_json(odd)["error"], "官方链接地址无效");

  // A task id that is not a number is reported as a missing task rather than as an unknown route.
  auto task = qt::http_get(port(), "/api/tasks/abc");
  EXPECT_EQ(task.status, 404);
  EXPECT_EQ(body_json(task)["error"], "任务不存在");

  // The settings route exists but answers 501.
  auto later = qt::http_get(port(), "/api/settings");
  EXPECT_EQ(later.status, 501);
  EXPECT_EQ(body_json(later)["error"], "功能尚未提供");
}

// OPTIONS gets a 204 preflight with CORS headers and an empty body; PUT, DELETE, HEAD and PATCH
// each get 501.
TEST_F(Service, PreflightAndOtherMethods) {
  auto pre = qt::raw_http(port(), "OPTIONS /api/tasks HTTP/1.0\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers["content-length"], "0");
  EXPECT_EQ(pre.body, "");
  for (const char* method : {"PUT", "DELETE", "HEAD", "PATCH"}) {
    auto r = qt::raw_http(port(), std::string(method) + " /api/health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 501) << method;
  }
}

TEST_F(Service, OversizedTruncatedAndBrokenRequests) {
  // An announced body over 64 MiB is refused before it is sent.
  auto big = qt::raw_http(port(), "POST /api/tasks HTTP/1.0\r\nContent-Length: 70000000\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(body_json(big)["error"].get<std::string>().empty());

  // A body cut short: the client stops sending and closes its side.
  {
    // Headers promise 100 bytes but only the 9 bytes of {"songs": follow; the half-close makes the
    // service see end of stream while it waits for the rest.
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())});
    asio::write(s, asio::buffer(std::string("POST /api/tasks HTTP/1.0\r\nContent-Length: 100\r\n\r\n{\"songs\":")));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    std::array<char, 4096> buf;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      // read_some may return data together with an error, so the bytes are kept before the loop
      // ends on the error, which is normally end of stream.
      answer.append(buf.data(), n);
      if (ec) break;
    }
    // Matches "400" anywhere in the raw reply, not only in the status line.
    EXPECT_NE(answer.find("400"), std::string::npos) << answer;
  }
  // A request line with no method, path or version gives 400.
  auto garbage = qt::raw_http(port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  // A header line without a colon gives 400.
  auto bad_header = qt::raw_http(port(), "GET / HTTP/1.0\r\nno colon here\r\n\r\n");
  EXPECT_EQ(bad_header.status, 400);
  // A request line of over 70000 bytes gives 431.
  auto long_head = qt::raw_http(port(), "GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(long_head.status, 431);
  // The service must still answer normally after the broken requests.
  EXPECT_EQ(qt::http_get(port(), "/api/health").status, 200);
}

// Four client threads each send 250 malformed requests of five kinds in turn; afterwards the
// health route must answer and the service's thread count must fall back to its value before the
// storm.
TEST_F(Service, StormOfMalformedRequestsLeavesServerHealthy) {
  int resting = quorvane::testing::thread_count_of(service_->pid());
  ASSERT_GT(resting, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([c] {
      for (int i = 0; i < 250; ++i) {
        // Adding c shifts each thread's rotation: at i = 0, thread 0 sends kind 0, thread 1 kind
        // 1, and so on, so different kinds arrive at once.
        switch ((i + c) % 5) {
          case 0: qt::raw_http(port(), "\x16\x03\x01garbage\r\n\r\n"); break;
          case 1:
            // Content-Length says 5 but only one byte is sent, with a 10 second client timeout and
            // the extra flag.
            qt::raw_http(port(), "POST /api/tasks HTTP/1.0\r\nContent-Length: 5\r\n\r\n{", std::chrono::seconds(10), true);
            break;
          case 2: qt::raw_http(port(), "GET /%%%% HTTP/9.9\r\n\r\n"); break;
          // An announced length far above the body limit, refused without reading.
          case 3: qt::raw_http(port(), "POST /x HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n"); break;
          // The head never ends with a blank line and the client gives up after 50 ms, leaving the
          // service holding a cut-off connection.
          default: qt::raw_http(port(), "GET / HTTP/1.0\r\n", std::chrono::milliseconds(50)); break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(qt::http_get(port(), "/api/health").status, 200);
  // Threads of cut-off connections end with their time-outs; the rest at once.
  int now = 0;
  // Polls up to 400 times 100 ms, 40 seconds in all; now keeps the last reading for the check
  // below.
  for (int i = 0; i < 400; ++i) {
    now = quorvane::testing::thread_count_of(service_->pid());
    if (now <= resting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(now, resting);
}

// The diagnostics archive is sent as a zip attachment without a CORS header, and the body starts
// with the zip signature "PK".
TEST_F(Service, DiagnosticsArchiveDownload) {
  auto r = qt::http_get(port(), "/api/diagnostics.zip");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  // Forty-three characters cover the fixed part of the filename header up to the final hyphen.
  EXPECT_EQ(r.headers["content-disposition"].substr(0, 43), "attachment; filename=\"quorvane-diagnostics-");
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(r.body.substr(0, 2), "PK");
}

TEST_F(Service, AccessLogLine) {
  qt::http_get(port(), "/api/health?probe=access-log");
  std::string log;
  // The log line may be written after the reply, so the file is reread every 20 ms, up to 50
  // times, until the unique query string shows up.
  for (int i = 0; i < 50 && log.find("probe=access-log") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = core::read_file(dir_->path() / "logs" / "runtime.log").value_or("");
  }
  EXPECT_NE(log.find(" INFO http-"), std::string::npos);
  EXPECT_NE(log.find("http 127.0.0.1 - \"GET /api/health?probe=access-log HTTP/1.0\" 200 -"), std::string::npos) << log;
  // The start-up line from the suite's service must also be in the same log.
  EXPECT_NE(log.find("application starting version=2.3.107 frozen=False"), std::string::npos);
}

// With basic auth set, health, the page, static files and unbuilt routes stay open, while tasks
// and diagnostics need credentials. The configured value is admin:密码:x, and only the full value,
// base64-encoded after the exact scheme "Basic", is accepted.
TEST(ServiceStart, BasicAuthentication) {
  quorvane::testing::TempDir dir;
  ServiceProcess service(dir.path(), 0, {{"QUORVANE_BASIC_AUTH", "admin:密码:x"}});
  ASSERT_TRUE(service.started());
  int port = service.port();
  EXPECT_EQ(qt::http_get(port, "/api/health").status, 200);
  EXPECT_EQ(qt::http_get(port, "/api/updates/check").status, 501);  // open, not built yet
  EXPECT_EQ(qt::http_get(port, "/").status, 200);
  EXPECT_EQ(qt::http_get(port, "/app.js").status, 200);
  auto refused = qt::http_get(port, "/api/tasks");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Authentication required");
  EXPECT_EQ(refused.headers["www-authenticate"], "Basic realm=\"Quorvane\", charset=\"UTF-8\"");
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(qt::http_get(port, "/api/diagnostics.zip").status, 401);
  std::string good = "Basic " + core::base64_encode("admin:密码:x");
  EXPECT_EQ(qt::http_get(port, "/api/diagnostics.zip", {{"Authorization", good}}).status, 200);
  // Refused in turn: the value without ":x", a lower-case scheme, text that is not base64, and the
  // Bearer scheme.
  for (std::string bad : {"Basic " + core::base64_encode("admin:密码"), "basic " + core::base64_encode("admin:密码:x"),
                          std::string("Basic !!!!"), "Bearer " + core::base64_encode("admin:密码:x")}) {
    EXPECT_EQ(qt::http_get(port, "/api/tasks", {{"Authorization", bad}}).status, 401) << bad;
  }
  // A broken body is refused before the credentials are looked at.
  EXPECT_EQ(qt::http_post(port, "/api/tasks", "{oops").status, 400);
  // A valid body without credentials gets 401.
  EXPECT_EQ(qt::http_post(port, "/api/tasks", "{}").status, 401);
}

// Each misconfiguration must make the process exit non-zero, with its message on stderr, before
// any database is created in the data dir.
TEST(ServiceStart, ConfigurationErrorsStopStartUp) {
  quorvane::testing::TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"QUORVANE_REQUIRE_BASIC_AUTH", " yes "}}, "QUORVANE_BASIC_AUTH is required for this deployment"},
      {{{"QUORVANE_BASIC_AUTH", "nocolon"}}, "QUORVANE_BASIC_AUTH must use username:password format"},
      {{{"QUORVANE_PORT", "eighty"}}, "QUORVANE_PORT must be a whole number from 0 to 65535"},
      {{{"QUORVANE_HOST_NETEASE_WEB", "not a url"}}, "QUORVANE_HOST_NETEASE_WEB must be a base URL"},
  };
  for (auto& c : cases) {
    platform::ProcessOptions options;
    options.argv = {quorvane::testing::service_binary()};
    options.env = c.env;
    // The data dir is always set, but emplace adds port 0 only when the case gives no port, so the
    // "eighty" case keeps its bad value.
    options.env["QUORVANE_DATA_DIR"] = dir.path().string();
    options.env.emplace("QUORVANE_PORT", "0");
    auto p = platform::start_process(options);
    // Waits up to 20 seconds; an empty result would mean the process is still running.
    auto code = p->wait(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(p->read_stderr().find(c.message), std::string::npos) << p->read_stderr();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "monitor.db"));  // nothing was started
}

TEST(ServiceStart, TakenPortsAreSkippedAndExhaustionReported) {
  // Hold two neighbouring ports and free the second just before the start,
  // so that nothing else on the machine is likely to hold it.
  PortBlocker one(2);
  ASSERT_GT(one.first, 0);
  // Frees the second port so that it is the one the service lands on.
  one.acceptors[1]->close();
  quorvane::testing::TempDir dir;
  {
    ServiceProcess service(dir.path(), one.first);
    ASSERT_TRUE(service.started());
    // The requested port is held, so the service moves to the next one.
    EXPECT_EQ(service.port(), one.first + 1);
  }
  // Twenty consecutive ports are held, so every port the service tries is taken; it must exit with
  // code 1 and name the range, for example 40000-40019 for a first port of 40000.
  PortBlocker twenty(20);
  ASSERT_GT(twenty.first, 0);
  platform::ProcessOptions options;
  options.argv = {quorvane::testing::service_binary()};
  options.env = {{"QUORVANE_DATA_DIR", dir.path().string()}, {"QUORVANE_PORT", std::to_string(twenty.first)}};
  auto p = platform::start_process(options);
  auto code = p->wait(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string expected =
      "无法启动服务 127.0.0.1:" + std::to_string(twenty.first) + "-" + std::to_string(twenty.first + 19);
  EXPECT_NE(p->read_stderr().find(expected), std::string::npos) << p->read_stderr();
}

// A crash during a task is simulated by writing a running task and its runs straight into the
// database of a live service and then killing it. The next start must pause the running task and
// its running platform run, and the expected progress is 50 with one of the two runs completed.
TEST(ServiceStart, CrashWhileATaskRunsPausesItAtNextStart) {
  quorvane::testing::TempDir dir;
  {
    ServiceProcess first(dir.path(), 0);
    ASSERT_TRUE(first.started());
    // Work in progress, as the task manager leaves it while collecting.
    store::Connection conn(dir.path() / "monitor.db");
    conn.exec("INSERT INTO monitor_tasks (id, run_id, song_id, song, artist, status, created_at, started_at) "
              "VALUES (1, 'abcdef012345', 1, '夜航船', '周予安', 'running', 't', 't')");
    conn.exec("INSERT INTO platform_runs (task_id, platform, status, stage) VALUES "
              "(1, '网易', 'completed', '完成'), (1, '酷狗', 'running', '搜索酷狗')");
    first.process().kill();
    // The kill is awaited, so the second service starts only after the first is gone.
    ASSERT_TRUE(first.process().wait(std::chrono::seconds(10)).has_value());
  }
  ServiceProcess second(dir.path(), 0);
  ASSERT_TRUE(second.started());
  store::Connection conn(dir.path() / "monitor.db");
  // The integrity check confirms that the file came through the kill undamaged.
  auto check = conn.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
  auto task = conn.prepare("SELECT status, progress FROM monitor_tasks WHERE id = 1");
  ASSERT_TRUE(task.step());
  EXPECT_EQ(task.text(0), "paused");
  EXPECT_EQ(task.int64(1), 50);
  auto run = conn.prepare("SELECT status, stage FROM platform_runs WHERE task_id = 1 AND platform = '酷狗'");
  ASSERT_TRUE(run.step());
  EXPECT_EQ(run.text(0), "paused");
  EXPECT_EQ(run.text(1), "服务已重启，已暂停");
}

// The opener script writes its argument count and then each argument, one per line, to opened.txt,
// showing exactly how the URL arrived.
TEST(ServiceStart, OpenExternalUsesTheSystemBrowserWithoutAShell) {
  quorvane::testing::TempDir dir;
  auto record = dir.path() / "opened.txt";
  auto opener = dir.path() / "opener.sh";
  core::atomic_write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\n");
  // owner_all gives the owner read, write and execute and clears the other bits, which makes the
  // script runnable.
  fs::permissions(opener, fs::perms::owner_all);
  // The data dir is a subfolder, so the script and its record file sit beside it.
  ServiceProcess service(dir.path() / "data", 0, {{"QUORVANE_URL_OPENER", opener.string()}});
  ASSERT_TRUE(service.started());
  int port = service.port();

  struct Case {
    Json body;
    int status;
    std::string error;
  } refused[] = {
      {{{"url", "http://www.kugou.com/song/"}, {"platform", "酷狗"}}, 400, "官方链接地址无效"},
      {{{"url", "https://evil.example/"}, {"platform", "酷狗"}}, 400, "官方链接地址无效"},
      {{{"url", "https://www.kugou.com/a b"}, {"platform", "酷狗"}}, 400, "官方链接地址无效"},
      {{{"url", "https://m.kuwo.cn/newh5app/play_detail/1"}, {"platform", "酷狗"}}, 400, "官方链接与平台不匹配"},
      {{{"url", "https://www.kugou.com/x"}, {"platform", "酷我"}}, 400, "官方链接与平台不匹配"},
  };
  // An http scheme, a foreign host, a space in the URL, another platform's host and a mismatched
  // platform must each be refused before the opener runs.
  for (const auto& c : refused) {
    auto r = qt::http_post(port, "/api/open-external", core::dump_json(c.body));
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(body_json(r)["error"], c.error) << c.body.dump();
  }
  // No record file means the opener was never started.
  EXPECT_FALSE(fs::exists(record));

  // An upper-case host, a query with semicolons and shell syntax, and a fragment must all be kept
  // and reach the opener as a single literal argument.
  std::string url = "https://WWW.KUGOU.COM/mixsong/abc.html?x=1;$(touch${IFS}/tmp/pwned)#hash=Z";
  // Surrounding spaces are trimmed and the reply echoes the URL without them; the platform 其他 is
  // accepted with this host.
  auto ok = qt::http_post(port, "/api/open-external", core::dump_json(Json{{"url", "  " + url + " "}, {"platform", "其他"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_json(ok), (Json{{"ok", true}, {"url", "https://WWW.KUGOU.COM/mixsong/abc.html?x=1;$(touch${IFS}/tmp/pwned)#hash=Z"}}));
  std::string recorded;
  // The opener runs as its own process, so the record is polled every 20 ms, up to 100 times.
  for (int i = 0; i < 100 && recorded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recorded = core::read_file(record).value_or("");
  }
  EXPECT_EQ(recorded, "1\n" + url + "\n");  // one argument, passed as it is
}

TEST(ServiceStart, OpenExternalReportsABrowserThatCannotStart) {
  quorvane::testing::TempDir dir;
  // The configured opener path does not exist, so starting the browser must fail.
  ServiceProcess service(dir.path(), 0, {{"QUORVANE_URL_OPENER", (dir.path() / "no-such-opener").string()}});
  ASSERT_TRUE(service.started());
  auto r = qt::http_post(service.port(), "/api/open-external",
                              R"({"url": "https://m.kuwo.cn/newh5app/play_detail/7", "platform": "酷我"})");
  EXPECT_EQ(r.status, 500);
  std::string error = body_json(r)["error"];
  // rfind with position 0 checks that the error starts with the prefix.
  EXPECT_EQ(error.rfind("系统浏览器启动失败：", 0), 0u) << error;
  auto log = core::read_file(dir.path() / "logs" / "runtime.log").value_or("");
  EXPECT_NE(log.find("failed to open official source"), std::string::npos);
}

TEST(ServiceStart, AFailureARouteDoesNotCatchAnswers500AndServingGoesOn) {
  quorvane::testing::TempDir dir;
  ServiceProcess service(dir.path(), 0);
  ASSERT_TRUE(service.started());
  // The database file is replaced by bytes that are no database at all.
  for (const char* name : {"monitor.db", "monitor.db-wal", "monitor.db-shm"}) fs::remove(dir.path() / name);
  // 8192 bytes of 'x' stand where the database file was.
  core::atomic_write_file(dir.path() / "monitor.db", std::string(8192, 'x'));
  auto failed = qt::http_get(service.port(), "/api/tasks");
  // The failure inside the route is answered with a generic 500 message, and the health route
  // still answers afterwards.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body_json(failed)["error"], "服务内部错误，请重试");
  EXPECT_EQ(qt::http_get(service.port(), "/api/health").status, 200);
  auto log = core::read_file(dir.path() / "logs" / "runtime.log").value_or("");
  auto at = log.find("ERROR");
  ASSERT_NE(at, std::string::npos) << log;
  // The request-failed line must come after the first ERROR, with a traceback header on the next
  // line.
  EXPECT_NE(log.find("request failed method=GET path=/api/tasks\nTraceback (most recent call last):", at), std::string::npos)
      << log;
}
