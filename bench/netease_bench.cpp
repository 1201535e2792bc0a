// A NetEase run over N search rows whose detail requests the fake server
// answers with 50 ms of added latency. Reports wall time, the ideal for four
// detail workers under the transport's pacing, and requests per verified
// track.
//
// Args: rows, min_interval in ms (0 shows the workers' parallelism alone;
// 200 is the task manager's pacing).
#include <benchmark/benchmark.h>

#include <chrono>

#include "collectors/netease.hpp"
#include "core/config.hpp"
#include "execution/transport.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_netease.hpp"

using namespace quorvane;

static void BM_NeteaseRun(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const double interval = static_cast<double>(state.range(1)) / 1000.0;
  const double latency = 0.050;
  testing::FakeHttpServer server;
  testing::FakeNetease fake(server, Json{{"songs", Json::array()}});
  fake.add_generated("基准歌曲", "基准歌手", rows, 5000);
  fake.set_detail_delay(std::chrono::milliseconds(50));
  Config c = config();
  c.hosts["NETEASE_WEB"] = server.base_url();
  c.hosts["NETEASE_MOBILE"] = server.base_url();
  set_config(c);
  execution::MonitorInput task;
  task.task_id = 1;
  task.run_id = "0123456789ab";
  task.song = "基准歌曲";
  task.artist = "基准歌手";
  task.douyin_search_mode = "song_only";
  int verified = 0;
  size_t requests = 0;
  for (auto _ : state) {
    server.clear_requests();
    execution::CollectorContext ctx;
    ctx.task = task;
    ctx.transport = std::make_shared<execution::PlatformTransport>(12, 2, interval);
    collectors::NeteaseCollector collector(ctx);
    auto result = collector.collect();
    verified = result.verified_count;
    requests = server.request_count();
  }
  // Detail requests per verified track: count, comment total, top comments.
  const double detail_requests = verified * 3.0;
  const double search_requests = static_cast<double>(requests) - detail_requests;
  // Each detail worker waits one pacing interval after the last response
  // before its next request, then the request takes the added latency; the
  // four workers overlap. Search pages run one after another.
  const double ideal = search_requests * interval + detail_requests * (interval + latency) / 4.0;
  state.counters["verified"] = verified;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["requests_per_verified"] = verified ? static_cast<double>(requests) / verified : 0;
  state.counters["ideal_s"] = ideal;
}
BENCHMARK(BM_NeteaseRun)->Args({1000, 0})->Args({1000, 200})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
