/*
 * Builds diagnostics archives in memory and unpacks them with libzip to check what they hold: a
 * metadata JSON, a task snapshot JSON, and the redacted tails of runtime logs. The filter-settings
 * reader is a global hook. The first test stubs it with fixed JSON, and the last test resets it to
 * nullptr so the settings file under the configured data directory is read. That last test then
 * restores a default config so later tests start clean.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <regex>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "host/diagnostics.hpp"
#include "store/db.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Reads every entry of a zip archive in order, checking CRCs.
std::vector<std::pair<std::string, std::string>> unzip_all(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  // freep is 0, so libzip does not take ownership of the buffer; bytes must stay alive until
  // zip_close below, which also releases the source.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS makes opening fail on an inconsistent archive, so a malformed build shows up as
  // the null check failing rather than as bad entry data.
  zip_t* archive = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // Every entry must be deflated, not stored; the entry name goes into the failure message so
    // the offending file is named.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    // A short read would leave trailing zero bytes in data, so the count is checked against the
    // uncompressed size taken from the stat.
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_close(archive);
  return out;
}

}  // namespace

TEST(Diagnostics, ArchiveWithoutDatabase) {
  quorvane::testing::TempDir dir;
  // Stubbing the reader keeps the filters section independent of any filter_settings.json on disk;
  // the filters check below sees exactly this value.
  host::set_diagnostics_filter_reader([] { return Json{{"music_collects_min", 1000}}; });
  // The database path does not exist and the logs directory is never created, so only the two JSON
  // entries can appear.
  auto archive = host::build_diagnostics_archive(dir.path(), dir.path() / "monitor.db", dir.path() / "logs");
  EXPECT_TRUE(std::regex_match(archive.filename, std::regex(R"(quorvane-diagnostics-\d{8}-\d{6}\.zip)")));
  EXPECT_FALSE(fs::exists(dir.path() / "monitor.db"));  // nothing created
  auto entries = unzip_all(archive.bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "diagnostics.json");
  EXPECT_EQ(entries[1].first, "tasks.json");
  auto meta = Json::parse(entries[0].second);
  EXPECT_EQ(meta["application"], "Quorvane 2.3.107");
  EXPECT_EQ(meta["version"], "2.3.107");
  // The timestamp carries six fractional digits and a fixed +00:00 offset.
  EXPECT_TRUE(std::regex_match(meta["generated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
  EXPECT_EQ(meta["system"]["frozen"], false);
  EXPECT_EQ(meta["settings"]["filters"]["music_collects_min"], 1000);
  EXPECT_EQ(meta["settings"]["authorized_catalog_source"], "built_in");
  EXPECT_EQ(meta["excluded"].size(), 3u);
  EXPECT_EQ(meta["excluded"][1], "browser profiles and cookies");
  EXPECT_EQ(entries[0].second.substr(0, 4), "{\n  ");  // indented by two blanks
  EXPECT_EQ(entries[0].second.back(), '\n');
  auto tasks = Json::parse(entries[1].second);
  // Without a database the snapshot still has both arrays, empty, and available is false.
  EXPECT_EQ(tasks, (Json{{"available", false}, {"tasks", Json::array()}, {"platform_runs", Json::array()}}));
}

TEST(Diagnostics, NewestHundredTasksLogTailsAndRedaction) {
  quorvane::testing::TempDir dir;
  auto db = dir.path() / "monitor.db";
  // init_db creates the schema, so the inserts below find their tables.
  store::init_db(db);
  {
    store::Connection conn(db);
    // All 101 inserts share one transaction and become visible only at commit.
    store::Transaction tx(conn);
    auto insert = conn.prepare(
        "INSERT INTO monitor_tasks (id, run_id, song_id, song, artist, created_at) VALUES (?, ?, 1, ?, '歌手', 't')");
    for (int i = 1; i <= 101; ++i) {
      // The prepared statement is reused, so it is reset before each new binding.
      insert.reset();
      insert.bind_all(i, "run" + std::to_string(i), "歌" + std::to_string(i));
      insert.run();
    }
    // Task 1 gets a run so the test can see that runs of tasks outside the newest hundred are
    // dropped; task 101 gets two so their order within one task is checked.
    conn.exec("INSERT INTO platform_runs (task_id, platform) VALUES (101, '网易'), (101, '酷狗'), (50, '网易'), (1, '网易')");
    tx.commit();
  }
  fs::create_directories(dir.path() / "logs");
  // A 3 MiB log with the secret in its last bytes: only a tail is kept, and the secret must still
  // be found in that tail.
  std::string big(3 * 1024 * 1024, 'a');
  std::string tail_marker = "cookie=sessionid123 end";
  big.replace(big.size() - tail_marker.size(), tail_marker.size(), tail_marker);
  core::atomic_write_file(dir.path() / "logs" / "runtime.log", big);
  core::atomic_write_file(dir.path() / "logs" / "runtime.log.1", "older Authorization: Bearer t0k3n\n");
  // other.txt has no log name and is not archived, so the four entries are the two JSON files plus
  // the two runtime logs.
  core::atomic_write_file(dir.path() / "logs" / "other.txt", "not a log");
  // Only the presence of this file matters; it turns the reported catalog source from built_in to
  // custom.
  core::atomic_write_file(dir.path() / "authorized_catalog.xlsx", "x");

  auto entries = unzip_all(host::build_diagnostics_archive(dir.path(), db, dir.path() / "logs").bytes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].first, "logs/runtime.log");
  EXPECT_EQ(entries[3].first, "logs/runtime.log.1");
  // The kept tail is 2 MiB, 2097152 bytes; replacing the 12-byte value with the 10-byte
  // placeholder gives 2097150.
  EXPECT_EQ(entries[2].second.size(), 2u * 1024 * 1024 - std::string("sessionid123").size() + std::string("[REDACTED]").size());
  EXPECT_NE(entries[2].second.find("cookie=[REDACTED] end"), std::string::npos);
  EXPECT_EQ(entries[3].second, "older Authorization: [REDACTED] [REDACTED]\n");

  auto meta = Json::parse(entries[0].second);
  EXPECT_EQ(meta["settings"]["authorized_catalog_source"], "custom");
  auto tasks = Json::parse(entries[1].second);
  EXPECT_EQ(tasks["available"], true);
  ASSERT_EQ(tasks["tasks"].size(), 100u);
  // Tasks come newest first by id, so ids 101 down to 2 fill the hundred slots.
  EXPECT_EQ(tasks["tasks"][0]["id"], 101);
  EXPECT_EQ(tasks["tasks"][99]["id"], 2);  // the 101st newest is left out
  EXPECT_EQ(tasks["tasks"][0]["song"], "歌101");
  // Each task row has exactly twelve fields.
  EXPECT_EQ(tasks["tasks"][0].size(), 12u);
  // Task 1's run drops out with its task; the remaining runs follow task order, and within task
  // 101 they match insertion order.
  ASSERT_EQ(tasks["platform_runs"].size(), 3u);
  EXPECT_EQ(tasks["platform_runs"][0]["task_id"], 101);
  EXPECT_EQ(tasks["platform_runs"][0]["platform"], "网易");
  EXPECT_EQ(tasks["platform_runs"][1]["platform"], "酷狗");
  EXPECT_EQ(tasks["platform_runs"][2]["task_id"], 50);
}

TEST(Diagnostics, UnreadableDatabaseReportsError) {
  quorvane::testing::TempDir dir;
  auto db = dir.path() / "monitor.db";
  // 4096 bytes of 'z' cannot be opened as a database; the snapshot must report that in its result
  // rather than throw.
  core::atomic_write_file(db, std::string(4096, 'z'));  // not a database
  auto snapshot = host::diagnostics_database_snapshot(db);
  EXPECT_EQ(snapshot["available"], false);
  EXPECT_FALSE(snapshot["error"].get<std::string>().empty());
  EXPECT_TRUE(snapshot["tasks"].empty());
}

TEST(Diagnostics, ReportsStoredFilterSettings) {
  quorvane::testing::TempDir dir;
  Config c;
  c.data_dir = dir.path();
  set_config(c);
  // nullptr removes the stub set by the first test, so the filters are read from
  // filter_settings.json in c.data_dir.
  host::set_diagnostics_filter_reader(nullptr);
  core::atomic_write_file(dir.path() / "filter_settings.json",
                          "{\n  \"music_collects_min\": 5,\n  \"douyin_recent_days\": 30,\n"
                          "  \"douyin_recent_likes_min\": 6,\n  \"douyin_all_likes_min\": 7\n}\n");
  // none.db is never created; only the metadata entry is inspected.
  auto entries = unzip_all(host::build_diagnostics_archive(dir.path(), dir.path() / "none.db", dir.path() / "logs").bytes);
  auto meta = Json::parse(entries.at(0).second);
  EXPECT_EQ(meta["settings"]["filters"],
            (Json{{"music_collects_min", 5}, {"douyin_recent_days", 30}, {"douyin_recent_likes_min", 6},
                  {"douyin_all_likes_min", 7}}));
  // Restores a default config so later tests do not see this temporary directory as data_dir.
  set_config(Config{});
}
