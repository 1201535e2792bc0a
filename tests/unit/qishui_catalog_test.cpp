/*
 * Tests loading the version catalog from the active sheet of a workbook and matching songs against
 * it. Each kept row takes its id from column B and its title and other fields from D to H. Its
 * link is C's cached value, or else the prefix in hidden column A joined to the id. Rows with no
 * id, no title or no web link are dropped. Loads are cached per path, so the fixture clears the
 * cache around each test, and every recommendation runs through that same cached catalog.
 */
#include "matching/qishui_catalog.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"
#include "unit/xlsx_test_util.hpp"

using namespace quorvane::matching;
using quorvane::testing::TempDir;

namespace {

// Link prefix placed in hidden column A; a row whose C formula has no cached value is expected to
// get PREFIX followed by its id as its url.
const char* const PREFIX = "https://qishui.example/qishui/share/track?track_id=";

// The text goes into the XML unescaped, so callers must pass already escaped text, as the "&amp;"
// in the Recommendation rows shows.
std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// One catalog row as written to the sheet; an empty field means its cell is left out entirely
// rather than written empty.
struct Row {
  std::string prefix, id, link, title, artist, album, playable, duration;
};

// A sheet laid out like the installed catalog: a declared dimension of "A1",
// a hidden column A with the link prefix, and in C a link formula stored
// without a cached value (unless `link` is given).
std::string catalog_sheet(const std::vector<Row>& rows) {
  // Row 1 holds the header labels in B to H while the declared dimension covers only A1, so the
  // loader has to read cells beyond the declared range.
  std::string body =
      "<dimension ref=\"A1\"/><cols><col min=\"1\" max=\"1\" width=\"0\" hidden=\"1\" customWidth=\"1\"/></cols>"
      "<sheetData><row r=\"1\">" +
      inline_cell("B1", "Meta Song ID") + inline_cell("C1", "汽水链接") + inline_cell("D1", "歌曲名") +
      inline_cell("E1", "展示艺人名") + inline_cell("F1", "专辑名") + inline_cell("G1", "luna_playable_flag") +
      inline_cell("H1", "音频时长") + "</row>";
  // Data rows start at sheet row 2: for i = 0 the cells are A2, B2 and so on.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string n = std::to_string(i + 2);
    body += "<row r=\"" + n + "\">";
    if (!r.prefix.empty()) body += inline_cell("A" + n, r.prefix);
    // The id has no type attribute, so the loader must turn a numeric cell into text such as
    // "7001".
    if (!r.id.empty()) body += "<c r=\"B" + n + "\"><v>" + r.id + "</v></c>";  // a number cell
    // Without a given link only the formula is stored, which makes the loader build the url
    // itself; with one, the cached <v> is what the loader should use.
    if (r.link.empty()) {
      body += "<c r=\"C" + n + "\" t=\"str\"><f>HYPERLINK(A" + n + "&amp;B" + n + ")</f></c>";
    } else {
      body += "<c r=\"C" + n + "\" t=\"str\"><f>HYPERLINK(A" + n + "&amp;B" + n + ")</f><v>" + r.link + "</v></c>";
    }
    // Each remaining field is paired by position with its column letter, so both arrays must keep
    // the same order and length five.
    const std::string* rest[] = {&r.title, &r.artist, &r.album, &r.playable, &r.duration};
    const char* cols[] = {"D", "E", "F", "G", "H"};
    for (int k = 0; k < 5; ++k) {
      if (!rest[k]->empty()) body += inline_cell(cols[k] + n, *rest[k]);
    }
    body += "</row>";
  }
  return body + "</sheetData>";
}

// Clearing the cache before and after each test keeps a catalog loaded by one test from being
// returned in another.
class QishuiCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { drop_qishui_catalog_cache(); }
  void TearDown() override { drop_qishui_catalog_cache(); }

  // Writes the workbook under the fixture's temporary directory and returns its path; the final 1
  // selects the catalog sheet as active.
  std::filesystem::path write(const std::string& name, const std::vector<Row>& rows) {
    auto path = dir.path() / name;
    // A second, inactive sheet first: the catalog is the active sheet.
    quorvane::testing::write_raw_workbook(
        path, {{"说明", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>", ""},
               {"版本表", catalog_sheet(rows), ""}},
        {}, 1);
    return path;
  }

  TempDir dir;
};

}  // namespace

TEST_F(QishuiCatalogTest, LoadsRowsPresentWhateverTheDeclaredDimension) {
  // Six rows go in and three are kept (7001, 7002, 7006); the first title is padded with blanks to
  // show it is trimmed.
  auto path = write("catalog.xlsx",
                    {
                        {PREFIX, "7001", "", " 灯塔 ", "许可馨", "灯塔", "可播", "03:41"},
                        {PREFIX, "7002", "https://other.example/t/7002", "灯塔", "许可馨", "", "不可播", ""},
                        {PREFIX, "", "", "无编号", "某人", "", "可播", ""},        // no id: skipped
                        {PREFIX, "7004", "", "", "某人", "", "可播", ""},          // no title: skipped
                        {"ftp://x/", "7005", "", "无链接", "某人", "", "可播", ""},  // no web link: skipped
                        {PREFIX, "7006", "", "短行", "", "", "", ""},              // short row, padded
                    });
  auto entries = load_qishui_version_catalog(path);
  ASSERT_EQ(entries->size(), 3u);
  const auto& first = (*entries)[0];
  EXPECT_EQ(first.id, "7001");
  EXPECT_EQ(first.title, "灯塔");
  EXPECT_EQ(first.artist, "许可馨");
  EXPECT_EQ(first.album, "灯塔");
  EXPECT_EQ(first.playable, "可播");
  EXPECT_EQ(first.duration, "03:41");
  EXPECT_EQ(first.url, std::string(PREFIX) + "7001");  // the formula had no cached value
  // A cached formula value wins over the prefix and id, even when it points at another host.
  EXPECT_EQ((*entries)[1].url, "https://other.example/t/7002");
  EXPECT_EQ((*entries)[2].title, "短行");
  // The short row lacks an artist cell, which reads as an empty string rather than dropping the
  // row.
  EXPECT_EQ((*entries)[2].artist, "");
  // Cached per path.
  EXPECT_EQ(load_qishui_version_catalog(path).get(), entries.get());

  auto index = load_qishui_version_catalog_index(path);
  // The lookup key ignores the blank and the "!", so it finds both rows titled 灯塔, in file order.
  auto found = index->lookup(catalog_lookup_key("灯 塔!"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->id, "7001");
  EXPECT_EQ(found[1]->id, "7002");
  EXPECT_TRUE(index->lookup("不存在").empty());
}

// Neither a missing file nor a file holding only a zip signature throws; both load as an empty
// catalog, and the recommendation then reports that no song was found.
TEST_F(QishuiCatalogTest, MissingOrDamagedFileGivesNoEntries) {
  EXPECT_TRUE(load_qishui_version_catalog(dir.path() / "missing.xlsx")->empty());
  auto damaged = dir.path() / "damaged.xlsx";
  quorvane::core::atomic_write_file(damaged, "PK\x03\x04 not really");
  EXPECT_TRUE(load_qishui_version_catalog(damaged)->empty());
  auto rec = find_qishui_catalog_recommendation(damaged, "灯塔", "许可馨");
  EXPECT_FALSE(rec.entry.has_value());
  EXPECT_EQ(rec.note, "推荐汽水：版本表未找到对应歌曲，AN留空");
}

TEST_F(QishuiCatalogTest, Recommendation) {
  auto path = write("rec.xlsx",
                    {
                        {PREFIX, "1", "", "灯塔", "许可馨", "", "不可播", ""},
                        {PREFIX, "2", "", "灯塔", "许可馨 &amp; 萧明哲", "", "可播", ""},
                        {PREFIX, "3", "", "灯塔", "许可馨", "", "可播", ""},
                        {PREFIX, "4", "", "伴奏曲", "甲", "", "可播", ""},
                        {PREFIX, "5", "", "伴奏曲", "乙", "", "可播", ""},
                        {PREFIX, "6", "", "孤城", "Echo Band", "", "不可播", ""},
                    });
  // One expected outcome per title and artist pair; id is the expected entry's id, and note is the
  // exact message.
  struct Case {
    const char* song;
    const char* artist;
    const char* id;  // "" = none
    const char* note;
  } cases[] = {
      // Playable before not playable; then file order.
      {"灯塔", "许可馨", "2", "推荐汽水：来自版本表精确歌曲/歌手匹配"},
      // Loose artist comparison: blanks and case ignored, containment either way.
      {"灯塔", "萧 明哲", "2", "推荐汽水：来自版本表精确歌曲/歌手匹配"},
      {"孤城", "echoband", "6", "推荐汽水：来自版本表精确歌曲/歌手匹配"},
      {"灯塔", "路人", "", "推荐汽水：版本表有同名歌曲但无对应歌手，AN留空"},
      {"孤城", "", "6", "推荐汽水：来自版本表精确歌曲匹配"},
      {"伴奏曲", "", "", "推荐汽水：版本表存在多个同名歌曲且目标歌手为空，AN留空"},
      {"不存在", "许可馨", "", "推荐汽水：版本表未找到对应歌曲，AN留空"},
      {"  ", "许可馨", "", "推荐汽水：版本表缺少目标歌名，AN留空"},
  };
  // Every case reads the same path, so the catalog is loaded once and then served from the cache.
  for (const auto& c : cases) {
    auto rec = find_qishui_catalog_recommendation(path, c.song, c.artist);
    EXPECT_EQ(rec.note, c.note) << c.song << " / " << c.artist;
    EXPECT_EQ(rec.entry ? rec.entry->id : "", c.id) << c.song << " / " << c.artist;
  }
}
