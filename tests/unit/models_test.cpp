/*
 * Covers the execution models: raw payload storage under the evidence folder, platform label to
 * folder mapping, the verified anchor URL, cancellation in the collector context, the collector
 * registry and record defaults. Before each fixture test, the fixture points the global config at
 * a temporary data directory, so expected paths are built from that directory. Tests declared with
 * TEST do not get this config. CountingCollector loops three times, calling the context's
 * cancellation check before each count, so its count shows how far a run got before a stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "execution/models.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::execution;
namespace fs = std::filesystem;

namespace {

class ModelsTest : public ::testing::Test {
 protected:
  // set_config is global, so this must run before any code that reads data_dir. ContextDefaults
  // later expects the profile folder name to appear under data_dir.
  void SetUp() override {
    Config cfg;
    cfg.data_dir = dir.path() / "data";
    cfg.browser_profile_dir_name = "douyin-profile";
    set_config(cfg);
  }
  quorvane::testing::TempDir dir;
};

class CountingCollector : public BaseCollector {
 public:
  using BaseCollector::BaseCollector;
  std::string platform() const override { return "测试"; }
  CollectionResult collect() override {
    // The status is STATUS_EMPTY, which the registry test reads back as "empty".
    CollectionResult result{STATUS_EMPTY, "未找到", 0, 0, 0, {}, "", ""};
    for (int i = 0; i < 3; ++i) {
      // The check comes before the count, so a stop raised here means this step's request is never
      // counted.
      context_.check_cancelled();
      ++requests;
    }
    return result;
  }
  int requests = 0;
};

}  // namespace

TEST_F(ModelsTest, RawPayloadFileNamesAndContent) {
  Json payload = {{"detail", {{"name", "星河回响"}}}, {"lyric_status", "有歌词"}};
  // The label maps to its platform folder. In the id, each run of slashes, colons and spaces
  // collapses to a single underscore, so "id/with: many  chars" becomes id_with_many_chars.
  std::string path = store_raw_payload("a1b2c3d4e5f6", "QQ音乐", "id/with: many  chars", payload);
  fs::path expected = dir.path() / "data" / "evidence" / "a1b2c3d4e5f6" / "qqmusic" / "id_with_many_chars.json";
  EXPECT_EQ(fs::path(path), expected);
  auto text = core::read_file(expected);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"星河回响\""), std::string::npos);  // non-ASCII written as is
  EXPECT_NE(text->find("\n  \"detail\": {"), std::string::npos);  // two-space indent
  // Parsing the written text gives back the exact payload, so nothing is dropped in the round
  // trip.
  EXPECT_EQ(core::parse_json(*text), payload);

  // Stored again in the same task: the file is replaced.
  Json second = {{"detail", nullptr}};
  // The same run id, label and id give the same path, and the second write replaces the first file
  // rather than creating a new name.
  EXPECT_EQ(store_raw_payload("a1b2c3d4e5f6", "QQ音乐", "id/with: many  chars", second), path);
  EXPECT_EQ(core::parse_json(*core::read_file(expected)), second);
}

TEST_F(ModelsTest, PlatformFolders) {
  struct Case {
    const char* label;
    const char* folder;
  } cases[] = {{"网易", "netease"}, {"汽水", "qishui"}, {"酷狗", "kugou"}, {"酷我", "kuwo"},
               {"QQ音乐", "qqmusic"}, {"抖音", "douyin"}, {"新 平台/x", "_x"}, {"Other-1", "Other-1"}};
  // Unknown labels go through the same sanitizing as file parts: in "新 平台/x" the non-ASCII
  // characters, space and slash collapse into one leading underscore, while an ASCII label with a
  // hyphen and digits is kept unchanged.
  for (const auto& c : cases) EXPECT_EQ(platform_folder_name(c.label), c.folder) << c.label;
  // The leading "../../" collapses to one underscore, so no parent-directory segment survives.
  EXPECT_EQ(safe_file_part("../../etc/passwd"), "_etc_passwd");
  EXPECT_EQ(safe_file_part("MUSIC_123-x"), "MUSIC_123-x");
}

TEST_F(ModelsTest, RawPayloadNeverLeavesTheEvidenceFolder) {
  // Both the run id and the item id are hostile here. The test checks only that the resolved path
  // stays under the evidence root and that a file was written.
  std::string path = store_raw_payload("../../x", "网易", "..", Json::object());
  fs::path p = fs::weakly_canonical(path);
  fs::path root = fs::weakly_canonical(dir.path() / "data" / "evidence");
  // rfind with position 0 tests for a prefix: it returns 0 only when p starts with the root.
  EXPECT_EQ(p.string().rfind(root.string(), 0), 0u) << p;
  EXPECT_TRUE(fs::exists(p));
}

TEST(Models, VerifiedQishuiAnchorUrl) {
  struct Case {
    Json record;
    const char* out;
  } cases[] = {
      {{{"platform", "汽水"}, {"qishui_url", "https://q/track/1"}}, ""},
      {{{"platform", "抖音"}, {"qishui_url", "  https://q/track/2 "}}, "https://q/track/2"},
      {{{"platform", ""}, {"qishui_url", "https://q/track/3"}}, "https://q/track/3"},
      {{{"qishui_url", "https://q/track/4"}}, "https://q/track/4"},
      {{{"platform", "抖音"}, {"qishui_url", nullptr}}, ""},
      {{{"platform", "网易"}}, ""},
      {Json::array(), ""},
  };
  // A record from the target platform itself gives an empty URL. A different, empty or missing
  // platform gives the trimmed URL. A null URL, no URL or a non-object record gives an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(verified_qishui_anchor_url(c.record), c.out) << c.record.dump();
}

TEST_F(ModelsTest, CheckCancelledWaitsThenRaises) {
  std::atomic<bool> stop{false};
  int waits = 0;
  CollectorContext ctx;
  ctx.task.run_id = "a1b2c3d4e5f6";
  ctx.cancel_requested = [&] { return stop.load(); };
  // The pause ends with a stop: the wait returns and the check raises.
  ctx.wait_for_resume = [&] {
    ++waits;
    if (waits == 2) stop = true;
  };
  CountingCollector collector(ctx);
  // Trace: on the first check waits becomes 1 and there is no stop, so requests becomes 1. On the
  // second check the wait sets stop, and the check throws before the second count.
  try {
    collector.collect();
    FAIL() << "expected CollectionCancelled";
  } catch (const CollectionCancelled& e) {
    EXPECT_STREQ(e.what(), "用户停止当前歌曲");
  }
  EXPECT_EQ(collector.requests, 1);  // no request after the stop
  EXPECT_EQ(waits, 2);
}

TEST_F(ModelsTest, ContextDefaults) {
  CollectorContext ctx;
  // With no hooks set, the check neither waits nor throws.
  EXPECT_NO_THROW(ctx.check_cancelled());
  EXPECT_FALSE(ctx.manual_discovery_complete());
  EXPECT_FALSE(static_cast<bool>(ctx.on_evidence));
  // The default profile directory comes from the config set in SetUp.
  EXPECT_EQ(ctx.browser_profile_dir, (dir.path() / "data" / "douyin-profile").string());
  EXPECT_NO_THROW(ctx.report("搜索", "x"));  // no progress hook: nothing happens
}

TEST(Models, RegistryCreatesFreshCollectors) {
  // An unknown label yields nullptr rather than an exception.
  EXPECT_EQ(COLLECTORS().create("不存在", CollectorContext{}), nullptr);
  COLLECTORS().add("测试", [](CollectorContext c) { return std::make_unique<CountingCollector>(std::move(c)); });
  COLLECTORS().add("网易", [](CollectorContext c) { return std::make_unique<CountingCollector>(std::move(c)); });
  auto a = COLLECTORS().create("测试", CollectorContext{});
  auto b = COLLECTORS().create("测试", CollectorContext{});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each create calls the factory again, so the two collectors are separate objects.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->collect().status, "empty");
  auto labels = COLLECTORS().platforms();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], "网易");  // known platforms first, in display order
  EXPECT_EQ(labels[1], "测试");
}

TEST(Models, RecordDefaultsAndStages) {
  Evidence e;
  EXPECT_EQ(e.evidence_level, "中证据");
  EXPECT_EQ(e.lyric_status, "未核验");
  EXPECT_TRUE(e.raw_payload.is_object());
  e.likes = 12;
  Json j = evidence_to_json(e);
  EXPECT_EQ(j["likes"], 12);
  EXPECT_TRUE(j["collects"].is_null());
  // Unset optional fields are written as null rather than left out, so the key count stays fixed
  // at 41 and the first key is platform.
  EXPECT_EQ(j.begin().key(), "platform");
  EXPECT_EQ(j.size(), 41u);

  MonitorInput in;
  EXPECT_EQ(in.douyin_target_count, 300);
  EXPECT_EQ(in.douyin_search_mode, "auto");
  EXPECT_EQ(in.douyin_discovery_source, "chrome");

  // Completed, filtered and empty runs map to one finished stage; failed and partial runs need
  // attention.
  EXPECT_EQ(finished_run_stage("completed"), "完成");
  EXPECT_EQ(finished_run_stage("filtered"), "完成");
  EXPECT_EQ(finished_run_stage("empty"), "完成");
  EXPECT_EQ(finished_run_stage("failed"), "需要处理");
  EXPECT_EQ(finished_run_stage("partial"), "需要处理");
}
