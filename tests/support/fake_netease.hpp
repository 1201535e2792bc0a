// A fake NetEase Cloud Music web interface on a FakeHttpServer: a small song
// catalogue (tests/fixtures/netease/*.json) answered through the search,
// lyric, collection-count, comment-total and top-comment endpoints.
//
// Catalogue file: {"songs": [{"id", "name", "alia", "ar", "al", "lyric",
// "red_count" (number, or null to fail that request), "comment_total",
// "hot_comments"}]}. Search type 1 returns the songs with a query word in
// their name, alias or artist; type 1006 the songs whose lyric contains the
// query (with a "lyrics" excerpt). Pages follow offset/limit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "fake_http_server.hpp"

namespace quorvane::testing {

class FakeNetease {
 public:
  FakeNetease(FakeHttpServer& server, Json catalogue);
  static Json load_catalogue(const std::filesystem::path& file);
  // The fixtures folder of the source tree.
  static std::filesystem::path fixtures_dir();

  // Added latency of the detail endpoints only (lyric, count, comments).
  void set_detail_delay(std::chrono::milliseconds delay) { detail_delay_ms_ = static_cast<int>(delay.count()); }
  // Every request answers HTTP 503 while on.
  void set_fail_all(bool on) { fail_all_ = on; }
  // Adds many generated songs named after `name` (ids from 900000) for paging
  // and load runs.
  void add_generated(const std::string& name, const std::string& artist, int count, long long red_count);

 private:
  Json catalogue_copy() const;
  void register_comments(const std::string& id);
  FakeHttpServer& server_;
  FakeResponse maybe(const FakeRequest& req);
  mutable std::mutex mutex_;
  Json catalogue_;
  std::atomic<int> detail_delay_ms_{0};
  std::atomic<bool> fail_all_{false};
};

}  // namespace quorvane::testing
