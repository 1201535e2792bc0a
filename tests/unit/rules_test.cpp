/*
 * Unit tests for the filter-settings rules: lenient count parsing through as_int, thousands
 * formatting, validation of settings JSON with its exact error messages, and the save, load and
 * reset cycle on the data directory's filter_settings.json. RulesTest points the global config at
 * a fresh temporary data directory before each test, so file-based tests start with no settings
 * file and get the default settings. Later tests check that saved thresholds reach the rule labels
 * and the qualify functions, and that readers running alongside saves only ever load complete
 * settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/threads.hpp"
#include "matching/rules.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::matching;
namespace fs = std::filesystem;

namespace {

class RulesTest : public ::testing::Test {
 protected:
  // set_config runs before any load or save, so that settings_file() and the code under test
  // resolve to the same file under this test's own directory.
  void SetUp() override {
    Config cfg;
    cfg.data_dir = dir.path() / "data";
    set_config(cfg);
  }
  fs::path settings_file() const { return dir.path() / "data" / "filter_settings.json"; }
  quorvane::testing::TempDir dir;
};

// Returns the FilterSettingsError message, or an empty string when validation accepts the value,
// so table rows compare one string; any other exception type escapes and fails the test.
std::string error_of(const Json& value) {
  try {
    validate_filter_settings(value);
  } catch (const FilterSettingsError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Suffixes scale the number (1.5 with the ten-thousand suffix gives 15000, 3.5k gives 3500).
// Commas and outer spaces are dropped, and full-width digits are read. JSON numbers truncate
// toward zero (-12.9 gives -12) and true counts as 1. A sign in text, trailing or leading words, a
// bare trailing dot, doubled suffixes, false, null, arrays and objects all give nullopt.
TEST(Rules, AsIntTable) {
  struct Case {
    Json in;
    std::optional<long long> out;
  } cases[] = {
      {"1.5万", 15000},
      {"3K", 3000},
      {"3.5k", 3500},
      {"2w", 20000},
      {"2千", 2000},
      {"1,234,567", 1234567},
      {" 42 ", 42},
      {"1.2 万 ", 12000},
      {12.9, 12},
      {-12.9, -12},
      {7, 7},
      {true, 1},
      {false, std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"10万+", std::nullopt},
      {"约1万", std::nullopt},
      {"1.", std::nullopt},
      {"1万万", std::nullopt},
      {"１２", 12},  // full-width digits
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  // The input's dump goes into the failure message so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(as_int(c.in), c.out) << c.in.dump();
}

// as_int also takes plain text types directly; a null const char* gives nullopt rather than
// crashing.
TEST(Rules, AsIntOnPlainTexts) {
  EXPECT_EQ(as_int("1.2万"), 12000);
  EXPECT_EQ(as_int(std::string("3.5k")), 3500);
  EXPECT_EQ(as_int(std::string_view("")), std::nullopt);
  EXPECT_EQ(as_int(static_cast<const char*>(nullptr)), std::nullopt);
}

// Digits are grouped by threes from the right, and the minus sign stays in front of the first
// group: -1234 gives -1,234.
TEST(Rules, FormatThousands) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(100000000), "100,000,000");
  EXPECT_EQ(format_thousands(-1234), "-1,234");
}

// Text values are parsed as counts (" 2000 " gives 2000), unknown keys are ignored, true becomes 1
// and 99.9 becomes 99. A leading plus in text is accepted here, although as_int rejects "-5".
TEST(Rules, ValidationConversionsAndMessages) {
  FilterSettings s = validate_filter_settings({{"music_collects_min", " 2000 "}, {"extra", "ignored"}});
  EXPECT_EQ(s.music_collects_min, 2000);
  EXPECT_EQ(s.douyin_recent_days, 183);  // missing keys take their defaults
  EXPECT_EQ(s.douyin_all_likes_min, 30000);
  EXPECT_EQ(validate_filter_settings({{"music_collects_min", true}}).music_collects_min, 1);
  EXPECT_EQ(validate_filter_settings({{"music_collects_min", 99.9}}).music_collects_min, 99);
  EXPECT_EQ(validate_filter_settings({{"douyin_recent_days", "+7"}}).douyin_recent_days, 7);

  // Each message names the key and its inclusive allowed range. "1,000" and "10.5" are rejected as
  // non-integers, even though as_int accepts commas. A 23-digit string gets the range message
  // rather than the integer message.
  struct Case {
    Json in;
    const char* message;
  } cases[] = {
      {Json::array(), "筛选配置必须是对象"},
      {"x", "筛选配置必须是对象"},
      {{{"douyin_recent_days", 0}}, "筛选值 douyin_recent_days 超出允许范围 1-3650"},
      {{{"music_collects_min", 100000001}}, "筛选值 music_collects_min 超出允许范围 0-100000000"},
      {{{"douyin_all_likes_min", -1}}, "筛选值 douyin_all_likes_min 超出允许范围 0-1000000000"},
      {{{"douyin_recent_likes_min", "1,000"}}, "筛选值 douyin_recent_likes_min 必须是整数"},
      {{{"douyin_recent_likes_min", "10.5"}}, "筛选值 douyin_recent_likes_min 必须是整数"},
      {{{"music_collects_min", nullptr}}, "筛选值 music_collects_min 必须是整数"},
      {{{"music_collects_min", Json::object()}}, "筛选值 music_collects_min 必须是整数"},
      {{{"music_collects_min", "99999999999999999999999"}}, "筛选值 music_collects_min 超出允许范围 0-100000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.in), c.message) << c.in.dump();
}

// The save returns the validated settings and writes all four keys, defaults included, in a fixed
// order with two-space indent and a trailing newline. Reset deletes the file and returns the
// defaults, and repeating it with no file present still succeeds.
TEST_F(RulesTest, SaveWritesExactFileAndLoadReadsIt) {
  EXPECT_EQ(load_filter_settings(), DEFAULT_FILTER_SETTINGS);  // no file: defaults
  FilterSettings saved = save_filter_settings({{"douyin_all_likes_min", 50000}, {"music_collects_min", "2000"}});
  EXPECT_EQ(saved.music_collects_min, 2000);
  auto text = core::read_file(settings_file());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"music_collects_min\": 2000,\n"
            "  \"douyin_recent_days\": 183,\n"
            "  \"douyin_recent_likes_min\": 10000,\n"
            "  \"douyin_all_likes_min\": 50000\n"
            "}\n");
  EXPECT_FALSE(fs::exists(settings_file().string() + ".tmp"));
  EXPECT_EQ(load_filter_settings(), saved);  // the cache was dropped by the save

  EXPECT_EQ(reset_filter_settings(), DEFAULT_FILTER_SETTINGS);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(load_filter_settings(), DEFAULT_FILTER_SETTINGS);
  EXPECT_EQ(reset_filter_settings(), DEFAULT_FILTER_SETTINGS);  // no file: still fine
}

// The rejected save throws before anything is written, so the earlier value 5 is still what loads.
TEST_F(RulesTest, SaveRejectsInvalidValuesAndKeepsTheFile) {
  save_filter_settings({{"music_collects_min", 5}});
  EXPECT_THROW(save_filter_settings({{"douyin_recent_days", 0}}), FilterSettingsError);
  EXPECT_EQ(load_filter_settings().music_collects_min, 5);
}

// A file with a single out-of-range value yields the full defaults, not a mix that keeps the valid
// 5.
TEST_F(RulesTest, DamagedFileFallsBackToDefaultsAsAWhole) {
  const char* damaged[] = {
      "{\"music_collects_min\": 5, \"douyin_recent_days\": 0}",  // one invalid value
      "{not json",
      "[1,2]",
      "\xFF\xFE",
  };
  // The text is written, then reset drops both the cache and the file, then the text is written
  // again. This makes the next load read this iteration's file instead of a value cached by the
  // previous one.
  for (const char* text : damaged) {
    core::atomic_write_file(settings_file(), text);
    reset_filter_settings();  // drops the cache (and the file)
    core::atomic_write_file(settings_file(), text);
    EXPECT_EQ(load_filter_settings(), DEFAULT_FILTER_SETTINGS) << text;
  }
}

// Labels use strict > for the music bars. The like label joins the recent rule (>) and the
// all-time rule (>=) with a full-width semicolon. Keys come out with the music platforms first and
// the like-rule platform last.
TEST_F(RulesTest, RuleLabelsWithThousandsSeparators) {
  Json labels = filter_rule_labels();
  EXPECT_EQ(labels["网易"], "收藏量 > 1,000");
  EXPECT_EQ(labels["汽水"], "收藏量 > 1,000");
  EXPECT_EQ(labels["酷狗"], "平台热度 > 1,000");
  EXPECT_EQ(labels["酷我"], "平台热度 > 1,000");
  EXPECT_EQ(labels["QQ音乐"], "平台热度 > 1,000");
  EXPECT_EQ(labels["抖音"], "183 天内点赞 > 10,000；不限时间点赞 >= 30,000");
  std::vector<std::string> order;
  for (auto it = labels.begin(); it != labels.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"网易", "汽水", "酷狗", "酷我", "QQ音乐", "抖音"}));

  // A save takes effect on the labels at once: 1234567 shows as 1,234,567.
  save_filter_settings({{"music_collects_min", 1234567}});
  EXPECT_EQ(filter_rule_labels()["网易"], "收藏量 > 1,234,567");
}

TEST_F(RulesTest, QualifyMusicThreshold) {
  struct Case {
    const char* platform;
    Json collects;
    bool passed;
    const char* rule;
    const char* reason;
  } cases[] = {
      {"网易", 1000, false, "收藏量 > 1,000", "未达到收藏阈值"},  // equal is not enough
      {"网易", 1001, true, "收藏量 > 1,000", "达到收藏阈值"},
      {"汽水", "1.2万", true, "收藏量 > 1,000", "达到收藏阈值"},
      {"酷狗", nullptr, false, "平台热度 > 1,000", "官方收藏量缺失"},
      {"QQ音乐", "abc", false, "平台热度 > 1,000", "官方收藏量缺失"},
  };
  for (const auto& c : cases) {
    Qualification q = qualify(c.platform, nullptr, c.collects);
    EXPECT_EQ(q.passed, c.passed) << c.platform << c.collects.dump();
    EXPECT_EQ(q.rule, c.rule);
    EXPECT_EQ(q.reason, c.reason);
  }
}

// qualify_on takes the reference day first. The recent window is inclusive at 183 days, and a
// date-time string is accepted. An empty, unparsable or impossible date skips the recent rule, so
// 30000 still passes the all-time >= bar while 20000 fails. A pass reports the single rule that
// passed; a failure reports the combined label.
TEST_F(RulesTest, QualifyDouyinRecentAndAllTime) {
  const std::string label = "183 天内点赞 > 10,000；不限时间点赞 >= 30,000";
  const std::string recent_rule = "183 天内点赞 > 10,000";
  const std::string all_rule = "不限时间点赞 >= 30,000";
  // 2026-12-15 minus 183 days is 2026-06-15.
  struct Case {
    Json likes;
    const char* published;
    bool passed;
    std::string rule;
    const char* reason;
  } cases[] = {
      {10001, "2026-06-15", true, recent_rule, "达到近期点赞阈值"},  // exactly 183 days ago: recent
      {10001, "2026-06-14T10:00:00", false, label, "未达到点赞阈值"},  // one day older
      {10000, "2026-12-01", false, label, "未达到点赞阈值"},        // equal fails the recent rule
      {30000, "2025-01-01", true, all_rule, "达到全量点赞阈值"},     // old: all-time rule
      {30000, "", true, all_rule, "达到全量点赞阈值"},               // no date: all-time rule only
      {20000, "", false, label, "未达到点赞阈值"},
      {20000, "not a date", false, label, "未达到点赞阈值"},
      {20000, "2026-02-30", false, label, "未达到点赞阈值"},
      {nullptr, "2026-12-01", false, label, "官方点赞数缺失"},
      {"2.5万", "2026-12-10", true, recent_rule, "达到近期点赞阈值"},
  };
  for (const auto& c : cases) {
    Qualification q = qualify_on("2026-12-15", "抖音", c.likes, nullptr, c.published);
    EXPECT_EQ(q.passed, c.passed) << c.likes.dump() << " " << c.published;
    EXPECT_EQ(q.rule, c.rule) << c.likes.dump() << " " << c.published;
    EXPECT_EQ(q.reason, c.reason) << c.likes.dump() << " " << c.published;
  }
  // A recent video at exactly the recent bar falls through to the all-time rule.
  FilterSettings same;
  same.douyin_recent_likes_min = 30000;
  Qualification q = qualify_on("2026-12-15", "抖音", 30000, nullptr, "2026-12-01", same);
  EXPECT_TRUE(q.passed);
  EXPECT_EQ(q.rule, all_rule);
  EXPECT_FALSE(qualify_on("2026-12-15", "抖音", 29999, nullptr, "2026-12-01", same).passed);
  // Any label outside the music platforms is judged by the like rule.
  EXPECT_EQ(qualify_on("2026-12-15", "其他", 40000, 5, "").reason, std::string("达到全量点赞阈值"));
}

// qualify_counts takes optional counts directly. For a music platform only collects matter: 11 >
// 10 passes with no likes, while 99999 likes with no collects fails. The custom 1000-day window
// appears in the rule text. Settings passed in explicitly are validated too, so days 0 throws.
TEST_F(RulesTest, QualifyWithGivenSettingsAndOptionalCounts) {
  FilterSettings s;
  s.music_collects_min = 10;
  s.douyin_recent_days = 1000;
  s.douyin_recent_likes_min = 1234567;
  EXPECT_TRUE(qualify_counts("网易", std::nullopt, 11, "", s).passed);
  EXPECT_FALSE(qualify_counts("网易", 99999, std::nullopt, "", s).passed);
  Qualification q = qualify_on("2026-12-15", "抖音", 1234568, nullptr, "2026-01-01", s);
  EXPECT_TRUE(q.passed);
  EXPECT_EQ(q.rule, "1000 天内点赞 > 1,234,567");
  FilterSettings bad;
  bad.douyin_recent_days = 0;
  EXPECT_THROW(qualify("抖音", 1, nullptr, "", bad), FilterSettingsError);
}

// Each state has all four fields equal, so a loaded settings object with unequal fields would
// combine parts of two saves.
TEST_F(RulesTest, ReadersSeeWholeSettingsWhileSavesReplaceThem) {
  // Two consistent states; readers must only ever see one or the other.
  const Json a = {{"music_collects_min", 1}, {"douyin_recent_days", 1},
                  {"douyin_recent_likes_min", 1}, {"douyin_all_likes_min", 1}};
  const Json b = {{"music_collects_min", 2}, {"douyin_recent_days", 2},
                  {"douyin_recent_likes_min", 2}, {"douyin_all_likes_min", 2}};
  save_filter_settings(a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  // Three reader threads load in a loop while the main thread alternates 200 saves, starting with
  // b because i is 0.
  for (int i = 0; i < 3; ++i) {
    readers.push_back(core::start_named_thread("rules-reader-" + std::to_string(i), [&] {
      while (!done) {
        FilterSettings s = load_filter_settings();
        if (!(s.music_collects_min == s.douyin_recent_days && s.douyin_recent_days == s.douyin_recent_likes_min &&
              s.douyin_recent_likes_min == s.douyin_all_likes_min))
          ++torn;
        ++reads;
      }
    }));
  }
  for (int i = 0; i < 200; ++i) save_filter_settings(i % 2 ? a : b);
  // done is set only after all saves finish; the threads are joined before the counters are read,
  // and reads > 0 proves the readers actually ran.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}
