#include "matching/piracy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/threads.hpp"
#include "matching/qishui_catalog.hpp"
#include "matching/titles.hpp"
#include "support/temp_dir.hpp"
#include "unit/xlsx_test_util.hpp"

using namespace quorvane;
using namespace quorvane::matching;
using quorvane::testing::Table;
using quorvane::testing::TempDir;
using quorvane::testing::write_table_xlsx;

namespace {

const std::vector<std::string> MAIN_HEADER = {"歌曲ID", "歌曲名", "艺人", "专辑", "版本", "版权公司", "词作者", "曲作者"};

Table main_rows() {
  return {
      MAIN_HEADER,
      {"1", "星河回响", "林知夏", "星河回响", "完整版", "星河文化", "甲", "乙"},
      {"2", "星河回响", "林知夏", "星河回响（DJ版）", "DJ版", "星河文化", "甲", "乙"},
      {"3", "夜航船", "周予安、沈一白", "夜航船", "完整版", "", "", ""},
      {"4", "晚风信笺", "陈嘉乐", "晚风信笺", "完整版", "", "", ""},
      {"5", "晚风信笺", "王子轩", "另一张专辑", "原版", "", "", ""},
      {"6", "南方小巷", "李雨桐（Rainy）", "南方小巷", "", "", "", ""},
      {"7", "月光海岸", "周予安 / 林知夏", "月光海岸", "完整版", "", "", ""},
      {"8", "春雨", "张三、李四", "春雨", "完整版", "", "", ""},
      {"9", "春雨", "李四 & 张三", "春雨", "完整版", "", "", ""},
      {"10", "", "无名", "", "", "", "", ""},          // no title: not counted
      {"11", "无人唱", "", "无人唱", "", "", "", ""},  // no artist: not counted
      {"12", "星河回响", "林知夏", "星河回响", "完整版", "", "", ""},  // repeat of row 1
  };
}

Table update_rows() {
  return {
      {"歌曲id", "歌曲名", "歌手", "词作者", "曲作者", "版本", "反馈表版权公司", "发行日期", "付费类型", "词授权",
       "词版权", "曲授权", "曲版权", "邻接权授权", "邻接权版权"},
      {"901", "远方", "马可", "", "", "Live版", "", "45000", "付费", "", "", "", "", "", ""},
      {"902", "Midnight Drive", "Echo Band", "", "", "", "", "", "", "", "", "", "", "", ""},
  };
}

// A claim list that must never be read: its headers would make every row a
// catalogued release by "盗版者".
Table claim_rows() { return {{"歌曲名", "艺人"}, {"星河回响", "盗版者"}}; }

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "app";
    data = dir.path() / "data";
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(data);
    Config cfg;
    cfg.app_dir = app;
    cfg.data_dir = data;
    set_config(cfg);
    drop_authorized_catalog_cache();
    drop_qishui_catalog_cache();
    write_table_xlsx(app / "authorized_catalog.xlsx", "歌单", main_rows());
    write_table_xlsx(app / "authorized_catalog_20260807.xlsx", "Sheet2", claim_rows(), {{"Sheet1", update_rows()}});
    write_qishui_catalog();
  }
  void TearDown() override {
    drop_authorized_catalog_cache();
    drop_qishui_catalog_cache();
  }

  void write_qishui_catalog() {
    std::string prefix = "https://qishui.example/qishui/share/track?track_id=";
    auto row = [&](int r, const std::string& id, const std::string& title, const std::string& artist) {
      std::string n = std::to_string(r);
      return "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>" + prefix +
             "</t></is></c><c r=\"B" + n + "\" t=\"inlineStr\"><is><t>" + id + "</t></is></c><c r=\"C" + n +
             "\" t=\"str\"><f>HYPERLINK(A" + n + "&amp;B" + n + ")</f></c><c r=\"D" + n +
             "\" t=\"inlineStr\"><is><t>" + title + "</t></is></c><c r=\"E" + n + "\" t=\"inlineStr\"><is><t>" +
             artist + "</t></is></c><c r=\"G" + n + "\" t=\"inlineStr\"><is><t>可播</t></is></c></row>";
    };
    quorvane::testing::write_raw_workbook(
        app / "qishui_version_catalog.xlsx",
        {{"Sheet1",
          "<dimension ref=\"A1\"/><sheetData><row r=\"1\"><c r=\"B1\" t=\"inlineStr\"><is><t>Meta Song "
          "ID</t></is></c></row>" +
              row(2, "7001", "孤城少年", "萧明哲") + row(3, "7002", "远方（Live版）", "别人") + "</sheetData>",
          ""}});
  }

  TempDir dir;
  std::filesystem::path app;
  std::filesystem::path data;
};

}  // namespace

TEST(PiracyKeys, NormalizeName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ｈｅｌｌｏ　World!", "helloworld"},  // full-width letters folded, spaces and punctuation gone
      {"星河_回响 (DJ版)", "星河回响dj版"},
      {"Café", "café"},                     // letters of every script are kept
      {"Cafe\xCC\x81", "café"},             // composed by NFKC
      {"\xCC\x81x", "x"},                   // a lone combining mark is removed
      {"Straße", "strasse"},                // case folding, not lower-casing
      {"①２3", "123"},                      // compatibility digits
      {"", ""},
      {"——", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.in), c.out) << c.in;
  for (const auto& key : FULL_VERSION_KEYS) EXPECT_EQ(normalize_name(key), key);
}

TEST(PiracyKeys, SplitVersionSuffix) {
  struct Case {
    const char* title;
    const char* base;
    const char* version;
  } cases[] = {
      {"星河回响", "星河回响", ""},
      {"  星河回响（DJ版） ", "星河回响", "DJ版"},
      {"星河回响 (DJ版|Live版)", "星河回响", "DJ版|Live版"},
      {"星河回响【DJ版】 (Live)", "星河回响", "DJ版 Live"},
      {"星河回响（ DJ版 ]", "星河回响", "DJ版"},  // mixed bracket kinds, inner blanks ignored
      {"星河回响()", "星河回响()", ""},             // an empty label is no label
      {"(DJ版)", "", "DJ版"},
      {"歌 (a(b)", "歌", "a(b"},
      {"星河回响 (DJ版) 现场", "星河回响 (DJ版) 现场", ""},  // not at the end
  };
  for (const auto& c : cases) {
    auto split = split_version_suffix(c.title);
    EXPECT_EQ(split.base, c.base) << c.title;
    EXPECT_EQ(split.version, c.version) << c.title;
  }
  std::string long_label(49, 'x');
  EXPECT_EQ(split_version_suffix("歌(" + long_label + ")").version, "");
  EXPECT_EQ(split_version_suffix("歌(" + long_label.substr(1) + ")").version, long_label.substr(1));
}

TEST(PiracyKeys, ArtistKeysGroupsAndComparisons) {
  EXPECT_EQ(artist_keys("李雨桐（Rainy）"), (std::vector<std::string>{"李雨桐rainy", "李雨桐"}));
  EXPECT_EQ(artist_keys("Rainy (Li) "), (std::vector<std::string>{"rainyli", "rainy"}));
  EXPECT_EQ(artist_keys("林知夏"), (std::vector<std::string>{"林知夏"}));
  EXPECT_TRUE(artist_keys("!!").empty());

  auto groups = artist_groups("@周予安、沈一白 feat. Echo");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (ArtistGroup{"周予安"}));
  EXPECT_EQ(groups[2], (ArtistGroup{"echo"}));

  auto ab = artist_groups("甲、乙");
  auto a = artist_groups("甲");
  auto ac = artist_groups("甲、丙");
  EXPECT_TRUE(same_artists(artist_groups("乙 & 甲"), ab));
  EXPECT_FALSE(same_artists(a, ab));
  EXPECT_TRUE(authorized_subset(a, ab));
  EXPECT_FALSE(authorized_subset(ac, ab));
  EXPECT_FALSE(authorized_subset({}, ab));
  EXPECT_FALSE(authorized_subset(a, {}));
  // Greedy one-to-one pairing: two platform names cannot share one catalog name.
  EXPECT_FALSE(same_artists(artist_groups("甲、甲（乙）"), artist_groups("甲、丁")));
  EXPECT_TRUE(artist_groups_match(a, ab));
  EXPECT_FALSE(artist_groups_match(ac, ab));
}

TEST(PiracyKeys, Labels) {
  EXPECT_EQ(piracy_label("否"), "授权版");
  EXPECT_EQ(piracy_label(" 是 "), "盗版");
  EXPECT_EQ(piracy_label("待复核"), "待复核");
  EXPECT_EQ(piracy_label("其他"), "其他");
}

TEST_F(CatalogTest, LoadsBothShippedFilesIntoOneCatalog) {
  auto catalog = load_authorized_catalog();
  // 10 rows with title and artist in the first file, 2 in the second.
  EXPECT_EQ(catalog->row_count, 12);
  ASSERT_TRUE(catalog->versions_by_song.count("星河回响"));
  // Row 12 repeats row 1: one release and one variant less.
  EXPECT_EQ(catalog->versions_by_song.at("星河回响").size(), 2u);
  EXPECT_EQ(catalog->search_variants_by_song.at("星河回响").size(), 2u);
  // The claim list in "Sheet2" is never read.
  EXPECT_FALSE(catalog->artists_by_song.at("星河回响").count("盗版者"));
  // The DJ row authorizes only the versioned title; the full version the plain one.
  const auto& dj = catalog->versions_by_song.at("星河回响")[1];
  EXPECT_EQ(dj.title_keys, (std::vector<std::string>{"星河回响dj版"}));
  EXPECT_EQ(catalog->versions_by_song.at("远方")[0].title_keys, (std::vector<std::string>{"远方live版"}));
  EXPECT_TRUE(catalog->artists_by_song.at("南方小巷").count("李雨桐"));
  EXPECT_TRUE(catalog->artists_by_song.at("南方小巷").count("李雨桐rainy"));
  // Cached: the same object until dropped.
  EXPECT_EQ(load_authorized_catalog().get(), catalog.get());
}

TEST_F(CatalogTest, ClassifiesEveryBranch) {
  struct Case {
    const char* song;
    const char* artist;
    const char* title;
    const char* source;
    const char* status;
    const char* basis;
  } cases[] = {
      // A catalogued version with the catalog artist, and with another artist.
      {"星河回响", "林知夏", "星河回响 (DJ版)", "", "否", "全版本歌单：星河回响 · DJ版 已授权"},
      {"星河回响", "别人", "星河回响 (DJ版)", "", "是", "全版本歌单：版本未授权《星河回响 (DJ版)》"},
      // A version no row carries, for a catalogued song.
      {"星河回响", "林知夏", "星河回响（钢琴版）", "", "待复核",
       "授权库未收录《星河回响（钢琴版）》的版本记录，先补授权数据，不作为盗版对外"},
      // The monitored version is used when the platform gives no title.
      {"星河回响（DJ版）", "林知夏", "", "", "否", "全版本歌单：星河回响 · DJ版 已授权"},
      // An unversioned item is judged as the plain release.
      {"星河回响（DJ版）", "林知夏", "星河回响", "", "否", "全版本歌单：歌曲与平台所列歌手均在授权名单"},
      // A versioned song absent from the catalog.
      {"无此歌（DJ版）", "林知夏", "", "", "待复核", "授权库未收录《无此歌》，先补授权数据"},
      // One member of an authorized collaboration.
      {"夜航船", "沈一白", "夜航船", "", "否", "全版本歌单：歌曲与平台所列歌手均在授权名单"},
      // Each artist is authorized for some release, but never together.
      {"晚风信笺", "陈嘉乐、王子轩", "晚风信笺", "", "是", "全版本歌单：未授权歌手 "},
      {"晚风信笺", "陈嘉乐、路人甲", "", "", "是", "全版本歌单：未授权歌手 路人甲"},
      {"夜航船", "", "夜航船", "", "待复核", "平台歌手为空，先补歌手"},
      {"夜航船", " @ ", "", "", "待复核", "平台歌手为空，先补歌手"},
      // A catalog artist with a second name in parentheses, written either way.
      {"南方小巷", "李雨桐", "", "", "否", "全版本歌单：歌曲与平台所列歌手均在授权名单"},
      {"南方小巷", "李雨桐（Rainy）", "", "", "否", "全版本歌单：歌曲与平台所列歌手均在授权名单"},
      // Absent from the catalog, listed in the Qishui version catalog.
      {"孤城少年", "萧明哲", "孤城少年", "汽水", "否", "汽水版本表：孤城少年 · 萧明哲（7001）"},
      {"孤城少年", "萧明哲", "孤城少年", "抖音", "待复核", "授权库未收录《孤城少年》，先补授权数据"},
      {"孤城少年", "别人", "孤城少年", "汽水", "待复核", "授权库未收录《孤城少年》，先补授权数据"},
      // A Qishui entry authorizes a version the catalog gives to someone else.
      {"远方", "别人", "远方（Live版）", "汽水", "否", "汽水版本表：远方（Live版） · 别人（7002）"},
      {"远方", "别人", "远方（Live版）", "", "是", "全版本歌单：版本未授权《远方（Live版）》"},
      {"远方", "马可", "远方 (Live版)", "", "否", "全版本歌单：远方 · Live版 已授权"},
      // Latin titles and artists compare case-insensitively.
      {"midnight drive", "ECHO BAND", "", "", "否", "全版本歌单：歌曲与平台所列歌手均在授权名单"},
  };
  for (const auto& c : cases) {
    auto decision = classify_piracy(c.song, c.artist, c.title, c.source);
    EXPECT_EQ(decision.status, c.status) << c.song << " / " << c.artist << " / " << c.title;
    EXPECT_EQ(decision.basis, c.basis) << c.song << " / " << c.artist << " / " << c.title;
  }
}

TEST_F(CatalogTest, UnreadableCatalogNeverStopsClassification) {
  core::atomic_write_file(data / "authorized_catalog.xlsx", "not a workbook");
  drop_authorized_catalog_cache();
  auto decision = classify_piracy("星河回响", "林知夏");
  EXPECT_EQ(decision.status, "待复核");
  EXPECT_EQ(decision.basis.rfind("授权歌单不可用：", 0), 0u) << decision.basis;
  EXPECT_GT(decision.basis.size(), std::string("授权歌单不可用：").size());
  EXPECT_TRUE(authorized_catalog_search_terms("星河回响", "林知夏").empty());
  EXPECT_EQ(repair_misaligned_catalog_input(" 月光海岸 林知夏 ", "周予安"),
            (std::pair<std::string, std::string>{"月光海岸 林知夏", "周予安"}));
  EXPECT_THROW(authorized_catalog_status(), std::exception);
}

TEST_F(CatalogTest, CustomCatalogReplacesBothAndCacheIsDroppedOnDemand) {
  auto before = load_authorized_catalog();
  write_table_xlsx(data / "authorized_catalog.xlsx", "Sheet1", {{"歌曲名", "表演者"}, {"新歌", "新人"}});
  EXPECT_EQ(authorized_catalog_paths(), std::vector<std::filesystem::path>{data / "authorized_catalog.xlsx"});
  // Until the cache is dropped the old catalog stays in use.
  EXPECT_EQ(load_authorized_catalog().get(), before.get());
  EXPECT_EQ(classify_piracy("新歌", "新人").status, "待复核");
  drop_authorized_catalog_cache();
  EXPECT_EQ(classify_piracy("新歌", "新人").status, "否");
  EXPECT_EQ(classify_piracy("星河回响", "林知夏").status, "待复核");
  auto status = authorized_catalog_status();
  EXPECT_EQ(status["source"], "custom");
  EXPECT_EQ(status["name"], "authorized_catalog.xlsx");
  EXPECT_EQ(status["row_count"], 1);
  EXPECT_GT(status["updated_at"].get<double>(), 1e9);
  // A holder of the old catalog keeps a usable copy.
  EXPECT_EQ(before->row_count, 12);
}

TEST_F(CatalogTest, BundledStatusUsesTheNewerFile) {
  auto older = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  auto newer = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(app / "authorized_catalog.xlsx", older);
  std::filesystem::last_write_time(app / "authorized_catalog_20260807.xlsx", newer);
  auto status = authorized_catalog_status();
  EXPECT_EQ(status["source"], "bundled");
  EXPECT_EQ(status["name"], "内置合并授权歌单");
  EXPECT_EQ(status["row_count"], 12);
  auto expected = std::chrono::duration<double>(
                      std::chrono::file_clock::to_sys(newer).time_since_epoch())
                      .count();
  EXPECT_NEAR(status["updated_at"].get<double>(), expected, 1e-3);
}

TEST_F(CatalogTest, ValidateAcceptsPerformerHeaderAndRefusesMissingColumns) {
  auto ok = data / "ok.xlsx";
  write_table_xlsx(ok, "任意", {{" 歌曲名 ", "表演者", "专辑"}, {"新歌", "新人", "新专辑"}});
  EXPECT_EQ(validate_authorized_catalog(ok).row_count, 1);

  struct Case {
    const char* name;
    Table rows;
    const char* message;
  } cases[] = {
      {"no_artist.xlsx", {{"歌曲名", "作者"}, {"新歌", "新人"}}, "歌曲名"},
      {"no_title.xlsx", {{"歌名", "艺人"}, {"新歌", "新人"}}, "歌曲名"},
      {"no_rows.xlsx", {{"歌曲名", "艺人"}, {"新歌", ""}}, "授权歌单没有有效的歌曲和歌手记录"},
      {"empty.xlsx", {}, "表头"},
  };
  for (const auto& c : cases) {
    auto path = data / c.name;
    write_table_xlsx(path, "Sheet1", c.rows);
    try {
      validate_authorized_catalog(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const CatalogError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  auto broken = data / "broken.xlsx";
  core::atomic_write_file(broken, "PK\x03\x04 broken");
  EXPECT_THROW(validate_authorized_catalog(broken), std::exception);
}

TEST_F(CatalogTest, SearchTermsAndQueries) {
  using Terms = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(authorized_catalog_search_terms("星河回响", "林知夏"), (Terms{{"星河回响", "林知夏"}}));
  EXPECT_EQ(authorized_catalog_search_terms("夜航船", "沈一白"), (Terms{{"夜航船", "周予安、沈一白"}}));
  // The task lists more artists than the catalog: the catalog's are a subset.
  EXPECT_EQ(authorized_catalog_search_terms("夜航船", "沈一白、周予安、外人"), (Terms{{"夜航船", "周予安、沈一白"}}));
  EXPECT_EQ(authorized_catalog_search_terms("月光海岸", "林知夏 / 外人 / 周予安"),
            (Terms{{"月光海岸", "周予安 / 林知夏"}}));
  EXPECT_EQ(authorized_catalog_search_terms("夜航船", "外人"), (Terms{}));
  // Without a task artist every variant counts.
  EXPECT_EQ(authorized_catalog_search_terms("春雨", ""), (Terms{{"春雨", "张三、李四"}, {"春雨", "李四 & 张三"}}));
  EXPECT_TRUE(authorized_catalog_search_terms("不存在", "").empty());

  EXPECT_EQ(authorized_catalog_search_queries("夜航船", "沈一白"),
            (std::vector<std::string>{"夜航船 周予安", "夜航船 沈一白"}));
  EXPECT_EQ(authorized_catalog_search_queries("春雨", ""), (std::vector<std::string>{"春雨 张三", "春雨 李四"}));
}

TEST_F(CatalogTest, PasteRepair) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(repair_misaligned_catalog_input(" 月光海岸 林知夏 ", "周予安"), (Pair{"月光海岸", "周予安 / 林知夏"}));
  // Two catalog rows fit: left alone.
  EXPECT_EQ(repair_misaligned_catalog_input("春雨 张三", "李四"), (Pair{"春雨 张三", "李四"}));
  // A catalogued title, an empty artist, a non-matching collaborator: left alone.
  EXPECT_EQ(repair_misaligned_catalog_input("星河回响", "林知夏"), (Pair{"星河回响", "林知夏"}));
  EXPECT_EQ(repair_misaligned_catalog_input("月光海岸 林知夏", ""), (Pair{"月光海岸 林知夏", ""}));
  EXPECT_EQ(repair_misaligned_catalog_input("月光海岸 路人", "周予安"), (Pair{"月光海岸 路人", "周予安"}));
}

TEST_F(CatalogTest, ConcurrentFirstUseLoadsOnce) {
  std::vector<std::shared_ptr<const AuthorizedCatalog>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.push_back(core::start_named_thread("catalog-" + std::to_string(i), [&, i] {
      seen[i] = load_authorized_catalog();
    }));
  }
  for (auto& t : threads) t.join();
  for (const auto& c : seen) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c.get(), seen[0].get());
  }
}

TEST(PiracyKeys, ArtistGroupsAgreeWithSplitArtists) {
  // Plain single names take a shortcut; every text must still give one group
  // per artist of split_artists.
  const char* texts[] = {"林知夏",      "Echo",          "林知夏(Rainy)", "A.B.",         "林知夏、沈一白", "甲|乙",
                         "Echo feat. B", "@林知夏",       " 林知夏 ",      "ｅｃｈｏ",     "A/B",            "A / B",
                         "李雨桐（Rainy）", "x\xF0\x9F\x8E\xB5", "ft",      "甲；乙",       "",               "——"};
  for (const char* text : texts) {
    ArtistGroups expected;
    for (const auto& name : split_artists(text)) {
      auto keys = artist_keys(name);
      if (!keys.empty()) expected.push_back(keys);
    }
    EXPECT_EQ(artist_groups(text), expected) << text;
  }
}
