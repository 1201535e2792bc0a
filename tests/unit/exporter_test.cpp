/*
 * Checks the evidence workbook export by building xlsx bytes, writing them to a temporary file and
 * reading them back through the test workbook reader, which returns JSON with sheets and a value
 * and style for each cell. The first group calls build_evidence_workbook and link_text directly.
 * The second group sends requests through dispatch_request against a database filled by the
 * ExportRoutes fixture, and checks status, headers and the same workbook layout. The six platform
 * sheets have two header rows with data from row 3, and the comments sheet has one header row;
 * tests recognise a task header row by 10000 in column W.
 */
#include "output/exporter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"
#include "support/workbook_reader.hpp"

using namespace quorvane;
using output::build_evidence_workbook;
using output::CommentEntry;
using quorvane::testing::read_workbook;
using quorvane::testing::TempDir;
using quorvane::testing::workbook_cell;
using quorvane::testing::workbook_sheet;

namespace {

// The TempDir and its file are removed when this returns, so the workbook is read back inside the
// function and only the parsed JSON leaves it.
Json export_and_read(const Json& rows, const std::vector<CommentEntry>& comments = {}) {
  TempDir dir;
  auto path = dir.path() / "out.xlsx";
  // The workbook comes back as raw bytes; the stream is opened in binary mode so nothing is
  // translated on write.
  std::string bytes = build_evidence_workbook(rows, comments);
  std::ofstream(path, std::ios::binary) << bytes;
  return read_workbook(path);
}

// Returns null for a cell the reader did not record, so a cell that was never written is
// distinguishable from an empty string.
Json value(const Json& book, const std::string& sheet, const std::string& ref) {
  const Json& cell = workbook_cell(book, sheet, ref);
  return cell.is_null() ? Json() : cell["v"];
}

// Rows with task_header set are written as the task's summary row, using the target song, artist
// and version.
Json header_row(const std::string& platform, const std::string& song) {
  return Json{{"platform", platform}, {"task_header", true}, {"song_title", song}, {"target_artist", "歌手甲"},
              {"target_version", "原版"}, {"title", song}, {"artist", "歌手甲"}};
}

// Titles of the first nineteen columns, A to S, which are the same on all six platform sheets.
const std::vector<std::string> SHARED_HEADERS = {"负责人", "序号", "TMEid", "歌名", "歌手", "版本", "词作者",
                                                 "曲作者", "词状态", "曲状态", "录音状态", "词授权状态",
                                                 "曲授权状态", "录音授权状态", "歌曲星级/份额", "发行日期",
                                                 "发行公司", "上游版权公司", "外显公司"};

// Turns a zero-based column index into spreadsheet letters in bijective base 26. Index 0 gives A
// and 25 gives Z. Index 26 gives n=27, and (27-1)%26=0 gives A; then n=1 gives another A, so AA.
// Index 45 gives AT.
std::string letters(int index) {
  std::string s;
  for (int n = index + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

}  // namespace

TEST(Exporter, EmptyWorkbookHasSevenSheetsWithHeaders) {
  Json book = export_and_read(Json::array());
  std::vector<std::string> titles;
  for (const auto& s : book["sheets"]) titles.push_back(s["title"]);
  // Sheet order is fixed, with the comments sheet last.
  EXPECT_EQ(titles, (std::vector<std::string>{"汽水", "网易", "酷狗", "酷我", "QQ音乐", "抖音", "评论"}));

  // Expected layout of one platform sheet: column count, merged header ranges, two-row labels
  // keyed by column letter, and column widths.
  struct Expect {
    std::string sheet;
    int columns;
    std::vector<std::string> merged;
    std::map<std::string, std::pair<std::string, std::string>> labels;  // ref -> (row1, row2)
    std::map<std::string, double> widths;
  };
  std::vector<Expect> expects = {
      {"汽水", 31, {"AB1:AB2", "W1:Y1"}, {}, {}},
      {"网易", 30, {"W1:X1"}, {}, {}},
      {"酷狗", 30, {"W1:X1"}, {}, {}},
      {"酷我", 30, {"W1:X1"}, {}, {}},
      {"QQ音乐", 30, {"W1:X1"}, {}, {}},
      {"抖音", 46, {"AB1:AD1", "AE1:AG1", "AJ1:AL1", "AO1:AQ1", "W1:Z1"}, {}, {}},
  };
  expects[0].merged = {"W1:Y1"};
  expects[0].labels = {{"T", {"汽水在库状态\n（在库/不在库）", ""}}, {"U", {"汽水版本链接", ""}},
                       {"W", {"汽水平台", "收藏"}}, {"X", {"", "评论"}}, {"Y", {"", "转发"}},
                       {"AA", {"连续歌词雷同度", ""}}, {"AD", {"备注", ""}}, {"AE", {"历史对照", ""}},
                       {"I", {"词状态", "自有/代理"}}, {"N", {"录音授权状态", "重点/普通"}}};
  expects[0].widths = {{"B", 10}, {"F", 16}, {"T", 18}, {"U", 52}, {"AA", 16}, {"AE", 18}};
  expects[1].labels = {{"T", {"网易在库状态", "在库/不在库"}}, {"W", {"网易平台", "收藏量"}},
                       {"X", {"", "评论量"}}, {"Y", {"歌词状态", ""}}, {"AC", {"备注", ""}}, {"AD", {"历史对照", ""}}};
  expects[1].widths = {{"B", 10}, {"T", 16}, {"Z", 16}, {"AC", 18}};
  expects[2].labels = {{"T", {"酷狗在库状态", "在库/不在库"}}, {"U", {"酷狗版本链接", ""}},
                       {"W", {"酷狗平台", "平台热度"}}, {"X", {"", "评论量"}}};
  expects[2].widths = {{"B", 15}, {"F", 15}, {"Z", 15}, {"AA", 15}, {"AC", 20}};
  expects[3].labels = {{"T", {"酷我在库状态", "在库/不在库"}}, {"W", {"酷我平台", "平台热度"}}};
  expects[4].labels = {{"T", {"QQ音乐在库状态", "在库/不在库"}}, {"U", {"QQ音乐版本链接", ""}},
                       {"W", {"QQ音乐平台", "平台热度"}}};
  expects[5].labels = {{"T", {"抖音视频链接", ""}}, {"U", {"视频类型\n(原版/翻唱/衍生)", ""}},
                       {"W", {"抖音视频数据", "点赞量"}}, {"Z", {"", "转发量"}},
                       {"AA", {"视频原声\n对应汽水链接", ""}}, {"AB", {"视频挂链对应版本", "歌曲名"}},
                       {"AE", {"挂链版本的汽水数据", "收藏"}}, {"AH", {"汽水链接作品是否为\n此视频原声对应版本", ""}},
                       {"AJ", {"原版作品对应信息", "歌名"}}, {"AO", {"原版/推荐版本汽水作品数据", "点赞"}},
                       {"AR", {"", "备注"}}, {"AS", {"抖音发布日期", ""}}, {"AT", {"历史对照", ""}}};
  expects[5].widths = {{"B", 10}, {"T", 52}, {"AH", 24}, {"AR", 52}, {"AS", 20}};

  for (const auto& e : expects) {
    SCOPED_TRACE(e.sheet);
    const Json& sheet = workbook_sheet(book, e.sheet);
    EXPECT_EQ(sheet["max_row"], 2);
    EXPECT_EQ(sheet["max_column"], e.columns);
    EXPECT_EQ(sheet["freeze"], "A3");
    // The auto-filter covers the second header row across every column; 31 columns gives
    // letters(30), which is AE, so the filter is A2:AE2.
    EXPECT_EQ(sheet["filter"], "A2:" + letters(e.columns - 1) + "2");
    EXPECT_EQ(sheet["merged"].get<std::vector<std::string>>(), e.merged);
    EXPECT_EQ(sheet["heights"]["1"], 34);
    EXPECT_EQ(sheet["heights"]["2"], 24);
    for (size_t i = 0; i < SHARED_HEADERS.size(); ++i) EXPECT_EQ(value(book, e.sheet, letters(i) + "1"), SHARED_HEADERS[i]);
    for (const auto& [ref, labels] : e.labels) {
      SCOPED_TRACE(ref);
      Json top = value(book, e.sheet, ref + "1");
      Json bottom = value(book, e.sheet, ref + "2");
      EXPECT_EQ(top.is_null() ? "" : top.get<std::string>(), labels.first);
      EXPECT_EQ(bottom.is_null() ? "" : bottom.get<std::string>(), labels.second);
    }
    for (const auto& [ref, width] : e.widths) {
      // Readers report the stored width, which carries the font padding.
      EXPECT_NEAR(sheet["widths"][ref].get<double>(), width + 0.71, 0.01) << ref;
    }
    // Every cell in both header rows must exist, even under a merge; the header style is checked
    // only where row 1 holds a value.
    for (int c = 0; c < e.columns; ++c) {
      const Json& h = workbook_cell(book, e.sheet, letters(c) + "1");
      const Json& d = workbook_cell(book, e.sheet, letters(c) + "2");
      ASSERT_FALSE(h.is_null());
      ASSERT_FALSE(d.is_null());
      // Cells inside a merged range are covered by its first cell.
      if (!h["v"].is_null()) {
        EXPECT_EQ(h["fill"], "08756A");
        EXPECT_EQ(h["font"], "FFFFFF");
        EXPECT_TRUE(h["bold"].get<bool>());
        EXPECT_EQ(h["h"], "center");
        EXPECT_EQ(h["v_align"], "center");
        EXPECT_TRUE(h["wrap"].get<bool>());
      }
      // Row-2 cells carry their own centred bold style whether or not they hold a label.
      EXPECT_EQ(d["h"], "center");
      EXPECT_EQ(d["fill"], "DFF3EF");
      EXPECT_EQ(d["font"], "15564F");
      EXPECT_TRUE(d["bold"].get<bool>());
    }
  }
  const Json& comments = workbook_sheet(book, "评论");
  // The comments sheet has a single header row, hence the freeze at A2 and the filter on row 1
  // across thirteen columns, A to M.
  EXPECT_EQ(comments["max_row"], 1);
  EXPECT_EQ(comments["max_column"], 13);
  EXPECT_EQ(comments["freeze"], "A2");
  EXPECT_EQ(comments["filter"], "A1:M1");
  EXPECT_EQ(value(book, "评论", "K1"), "来源视频或歌曲 ID");
  EXPECT_EQ(workbook_cell(book, "评论", "M1")["fill"], "08756A");
}

TEST(Exporter, MusicSheetRowsAndTaskHeaders) {
  Json rows = Json::array();
  rows.push_back(header_row("汽水", "晴天"));
  rows.push_back(Json{{"platform", "汽水"}, {"title", "晴天 (DJ版)"}, {"display_title", "晴天 (DJ版)"},
                      {"artist", "某人"}, {"song_title", "晴天"}, {"target_artist", "歌手甲"},
                      {"target_version", "原版"}, {"url", "https://qishui.example/track/1"},
                      {"piracy_status", "是"}, {"collects", nullptr}, {"comments", 12}, {"shares", 3},
                      {"lyric_status", ""}, {"lyric_similarity_percent", 100}, {"lyric_longest_chars", 40},
                      {"lyric_reference_chars", 200}, {"novelty_label", ""}, {"history_label", "历史已收集"}});
  rows.push_back(Json{{"platform", "网易"}, {"title", "晴天"}, {"artist", "网易歌手"}, {"song_title", "晴天"},
                      {"target_artist", "歌手甲"}, {"target_version", "原版"},
                      {"url", "https://music.example/song?id=9"}, {"piracy_status", "否"}, {"collects", nullptr},
                      {"comments", 5}, {"lyric_status", "已核验"}, {"lyric_similarity_percent", 62.5},
                      {"novelty_label", "新增盗版"}, {"history_label", "历史已收集"}});
  rows.push_back(Json{{"platform", "QQ音乐"}, {"title", ""}, {"artist", "Q歌手"}, {"song_title", "晴天"},
                      {"target_version", "Live"}, {"url", "https://y.example/1"}, {"piracy_status", "待复核"},
                      {"collects", 880}, {"comments", nullptr}});
  rows.push_back(header_row("酷我", "晴天"));
  // Rows are routed to sheets by platform in input order, and each row takes the next free row of
  // its own sheet.
  Json book = export_and_read(rows);

  // Qishui: header row then the evidence row.
  EXPECT_EQ(value(book, "汽水", "D3"), "晴天");
  EXPECT_EQ(value(book, "汽水", "E3"), "歌手甲");
  EXPECT_EQ(value(book, "汽水", "F3"), "原版");
  // A header row puts 10000 in W and the target version in the 备注 column AD.
  EXPECT_EQ(value(book, "汽水", "W3"), 10000);
  EXPECT_EQ(value(book, "汽水", "AD3"), "原版");
  // Header rows leave the status and history columns empty.
  EXPECT_TRUE(value(book, "汽水", "T3").is_null());
  EXPECT_TRUE(value(book, "汽水", "AE3").is_null());
  EXPECT_EQ(value(book, "汽水", "D4"), "晴天 (DJ版)");
  EXPECT_EQ(value(book, "汽水", "E4"), "某人");
  EXPECT_EQ(value(book, "汽水", "T4"), "在库");
  // The link text is the title in 《》, then @ and the platform label, then the url; the url is also
  // the cell hyperlink, in font colour 08756A with a single underline.
  EXPECT_EQ(value(book, "汽水", "U4"), "《晴天 (DJ版)》@汽水音乐 https://qishui.example/track/1");
  EXPECT_EQ(workbook_cell(book, "汽水", "U4")["link"], "https://qishui.example/track/1");
  EXPECT_EQ(workbook_cell(book, "汽水", "U4")["font"], "08756A");
  EXPECT_EQ(workbook_cell(book, "汽水", "U4")["underline"], "single");
  EXPECT_EQ(workbook_cell(book, "汽水", "D4")["v_align"], "top");
  EXPECT_TRUE(workbook_cell(book, "汽水", "D4")["wrap"].get<bool>());
  // A piracy_status of 是 becomes 盗版, 否 becomes 授权版 on 网易, and 待复核 passes through unchanged on
  // QQ音乐.
  EXPECT_EQ(value(book, "汽水", "V4"), "盗版");
  EXPECT_EQ(value(book, "汽水", "W4"), 0);  // absent collects on Qishui
  EXPECT_EQ(value(book, "汽水", "X4"), 12);
  EXPECT_EQ(value(book, "汽水", "Y4"), 3);
  // An empty lyric_status on 汽水 is written as 未核验.
  EXPECT_EQ(value(book, "汽水", "Z4"), "未核验");
  // The similarity percent gets one decimal place and a percent sign: 100 gives 100.0%, and 62.5
  // gives 62.5%.
  EXPECT_EQ(value(book, "汽水", "AA4"), "100.0%");
  EXPECT_EQ(value(book, "汽水", "AB4"), 40);
  EXPECT_EQ(value(book, "汽水", "AC4"), 200);
  // novelty_label is empty here, so the history column takes history_label; on 网易 below, the
  // non-empty 新增盗版 takes its place.
  EXPECT_EQ(value(book, "汽水", "AE4"), "历史已收集");
  // The filter range grows down to the last data row, here row 4.
  EXPECT_EQ(workbook_sheet(book, "汽水")["filter"], "A2:AE4");

  // NetEase: absent collects stay empty.
  EXPECT_EQ(value(book, "网易", "E3"), "网易歌手");
  EXPECT_EQ(value(book, "网易", "U3"), "《晴天》@网易云音乐 https://music.example/song?id=9");
  EXPECT_EQ(value(book, "网易", "V3"), "授权版");
  EXPECT_TRUE(value(book, "网易", "W3").is_null());
  EXPECT_EQ(value(book, "网易", "X3"), 5);
  EXPECT_EQ(value(book, "网易", "Y3"), "已核验");
  EXPECT_EQ(value(book, "网易", "Z3"), "62.5%");
  EXPECT_TRUE(value(book, "网易", "AC3").is_null());
  EXPECT_EQ(value(book, "网易", "AD3"), "新增盗版");

  // QQ: empty title falls back to the song title; heat note; missing similarity.
  EXPECT_EQ(value(book, "QQ音乐", "U3"), "《晴天》@QQ音乐 https://y.example/1");
  EXPECT_EQ(value(book, "QQ音乐", "V3"), "待复核");
  EXPECT_EQ(value(book, "QQ音乐", "W3"), 880);
  EXPECT_EQ(value(book, "QQ音乐", "F3"), "Live");
  EXPECT_EQ(value(book, "QQ音乐", "Z3"), "—");
  // The QQ音乐 sheet writes a fixed text into its note column AC for evidence rows.
  EXPECT_EQ(value(book, "QQ音乐", "AC3"), "平台热度字段由官方公开详情返回");

  // Kuwo: only a task header.
  EXPECT_EQ(value(book, "酷我", "W3"), 10000);
  // On the 30-column sheets the 备注 column is AC, one left of 汽水's AD, so the header row's version
  // lands there.
  EXPECT_EQ(value(book, "酷我", "AC3"), "原版");
  EXPECT_TRUE(value(book, "酷我", "AD3").is_null());
  // 酷狗 received no rows, so it keeps only its two header rows.
  EXPECT_EQ(workbook_sheet(book, "酷狗")["max_row"], 2);
}

TEST(Exporter, DouyinRows) {
  Json rows = Json::array();
  rows.push_back(header_row("抖音", "晴天"));
  rows.push_back(Json{{"platform", "抖音"},
                      {"title", " 翻唱晴天 "},
                      {"url", "https://www.douyin.example/video/77"},
                      {"artist", "原声账号"},
                      {"song_title", "晴天"},
                      {"target_artist", "歌手甲"},
                      {"target_version", "原版"},
                      {"video_type", "翻唱"},
                      {"uses", 3000},
                      {"likes", 120},
                      {"comments", 7},
                      {"collects", 9},
                      {"shares", 2},
                      {"qishui_url", "https://qishui.example/track/5"},
                      {"anchor_title", "晴天 (Live)"},
                      {"anchor_artist", "挂链歌手"},
                      {"anchor_version", "Live"},
                      {"anchor_collects", 11},
                      {"anchor_comments", 22},
                      {"anchor_shares", 33},
                      {"anchor_matches_sound", " 是 "},
                      {"anchor_piracy_status", "是"},
                      {"original_qishui_url", "https://qishui.example/track/1"},
                      {"recommended_qishui_url", "https://qishui.example/track/2"},
                      {"recommended_qishui_likes", 1},
                      {"recommended_qishui_comments", 2},
                      {"recommended_qishui_shares", nullptr},
                      {"douyin_blogger_name", " 博主 "},
                      {"douyin_description", "文案内容"},
                      {"published_at", "2026-01-02 03:04:05"},
                      {"novelty_label", "不该出现"},
                      {"douyin_novelty_label", ""},
                      {"douyin_history_label", "历史已收集"}});
  rows.push_back(Json{{"platform", "抖音"}, {"title", ""}, {"url", "https://www.douyin.example/video/78"},
                      {"song_title", "晴天"}, {"target_artist", "歌手甲"}, {"qishui_url", ""},
                      {"anchor_title", "挂链标题"}, {"douyin_blogger_name", "  "}, {"douyin_description", "只有文案"},
                      {"douyin_novelty_label", "本次新增"}, {"douyin_history_label", "历史已收集"}});
  Json book = export_and_read(rows);
  // The header row puts 10000 in W and the version in the 备注 column AR, and leaves AT empty.
  EXPECT_EQ(value(book, "抖音", "D3"), "晴天");
  EXPECT_EQ(value(book, "抖音", "W3"), 10000);
  EXPECT_EQ(value(book, "抖音", "AR3"), "原版");
  EXPECT_TRUE(value(book, "抖音", "AT3").is_null());

  // E takes the task's target_artist, not the row's artist.
  EXPECT_EQ(value(book, "抖音", "E4"), "歌手甲");
  // The video title is trimmed; with an empty title, T holds only the url, as in row 5.
  EXPECT_EQ(value(book, "抖音", "T4"), "翻唱晴天 https://www.douyin.example/video/77");
  EXPECT_EQ(workbook_cell(book, "抖音", "T4")["link"], "https://www.douyin.example/video/77");
  EXPECT_EQ(value(book, "抖音", "U4"), "翻唱");
  const std::map<std::string, int> numbers = {{"V4", 3000}, {"W4", 120}, {"X4", 7},  {"Y4", 9},  {"Z4", 2},
                                              {"AE4", 11},  {"AF4", 22}, {"AG4", 33}, {"AO4", 1}, {"AP4", 2}};
  // V holds uses; W to Z hold likes, comments, collects and shares; AE to AG hold the anchor
  // counts; AO and AP hold the recommended counts.
  for (const auto& [ref, n] : numbers) EXPECT_EQ(value(book, "抖音", ref), n) << ref;
  // A null recommended share count stays empty instead of becoming 0.
  EXPECT_TRUE(value(book, "抖音", "AQ4").is_null());
  EXPECT_EQ(value(book, "抖音", "AA4"), "《晴天 (Live)》@汽水音乐 https://qishui.example/track/5");
  EXPECT_EQ(workbook_cell(book, "抖音", "AA4")["link"], "https://qishui.example/track/5");
  EXPECT_EQ(value(book, "抖音", "AB4"), "晴天 (Live)");
  EXPECT_EQ(value(book, "抖音", "AC4"), "挂链歌手");
  EXPECT_EQ(value(book, "抖音", "AD4"), "Live");
  // anchor_matches_sound is trimmed from " 是 " to 是; an anchor_piracy_status of 是 becomes 盗版, as
  // on the music sheets.
  EXPECT_EQ(value(book, "抖音", "AH4"), "是");
  EXPECT_EQ(value(book, "抖音", "AI4"), "盗版");
  // AJ to AL repeat the task's song title, target artist and target version.
  EXPECT_EQ(value(book, "抖音", "AJ4"), "晴天");
  EXPECT_EQ(value(book, "抖音", "AK4"), "歌手甲");
  EXPECT_EQ(value(book, "抖音", "AL4"), "原版");
  // AM links the original url using the task's song as title; AN carries the recommended url as
  // its hyperlink.
  EXPECT_EQ(value(book, "抖音", "AM4"), "《晴天》@汽水音乐 https://qishui.example/track/1");
  EXPECT_EQ(workbook_cell(book, "抖音", "AM4")["link"], "https://qishui.example/track/1");
  EXPECT_EQ(workbook_cell(book, "抖音", "AN4")["link"], "https://qishui.example/track/2");
  // The note joins the trimmed blogger name and the description behind the labels 昵称： and 文案： with
  // a ；between them; a blank name is left out, as row 5 shows.
  EXPECT_EQ(value(book, "抖音", "AR4"), "昵称：博主；文案：文案内容");
  EXPECT_EQ(value(book, "抖音", "AS4"), "2026-01-02 03:04:05");
  // douyin_novelty_label is empty, so douyin_history_label fills AT; the generic novelty_label is
  // not used on this sheet, and row 5's non-empty 本次新增 takes the column instead.
  EXPECT_EQ(value(book, "抖音", "AT4"), "历史已收集");

  // No verified Qishui link: AA empty without hyperlink even with an anchor title.
  EXPECT_TRUE(workbook_cell(book, "抖音", "AA5").is_null());
  EXPECT_EQ(value(book, "抖音", "T5"), "https://www.douyin.example/video/78");
  EXPECT_EQ(value(book, "抖音", "AR5"), "文案：只有文案");
  EXPECT_EQ(value(book, "抖音", "AT5"), "本次新增");
  // Without an original url, AM is not written either.
  EXPECT_TRUE(workbook_cell(book, "抖音", "AM5").is_null());
}

TEST(Exporter, CommentSheet) {
  std::vector<CommentEntry> entries(2);
  entries[0].id = 7;
  entries[0].song = "晴天";
  entries[0].artist = "歌手甲";
  entries[0].comments.push_back({"抖音", "好听\n第二行", "听众", 50, nullptr, "2026-01-01", "v1",
                                 "https://www.douyin.example/video/1", "", "2026-01-03"});
  entries[0].comments.push_back({"网易云", "一般", "路人", Json("12"), 3, "", "s2", "", "2026-01-04", "2026-01-02"});
  entries[1].id = 3;
  entries[1].song = "雨天";
  entries[1].artist = "歌手乙";
  entries[1].comments.push_back({"汽水", "第三条", "", nullptr, nullptr, "", "", "", "", ""});
  // Comment rows follow the order of the entries vector, not task id: task 7's two comments come
  // before task 3's.
  Json book = export_and_read(Json::array(), entries);
  const Json& sheet = workbook_sheet(book, "评论");
  EXPECT_EQ(sheet["max_row"], 4);
  EXPECT_EQ(sheet["filter"], "A1:M4");
  // Column A numbers the rows from 1 across all entries; column B holds the task id.
  EXPECT_EQ(value(book, "评论", "A2"), 1);
  EXPECT_EQ(value(book, "评论", "A4"), 3);
  EXPECT_EQ(value(book, "评论", "B2"), 7);
  EXPECT_EQ(value(book, "评论", "B4"), 3);
  EXPECT_EQ(value(book, "评论", "C3"), "网易云");
  EXPECT_EQ(value(book, "评论", "D4"), "雨天");
  EXPECT_EQ(value(book, "评论", "E2"), "歌手甲");
  EXPECT_EQ(value(book, "评论", "F2"), "好听\n第二行");
  EXPECT_TRUE(workbook_cell(book, "评论", "F2")["wrap"].get<bool>());
  EXPECT_EQ(workbook_cell(book, "评论", "F2")["v_align"], "top");
  EXPECT_EQ(value(book, "评论", "H2"), 50);
  // A null count is written as 0, and the string "12" becomes the number 12.
  EXPECT_EQ(value(book, "评论", "I2"), 0);
  EXPECT_EQ(value(book, "评论", "H3"), 12);
  EXPECT_EQ(value(book, "评论", "H4"), 0);
  EXPECT_EQ(value(book, "评论", "L2"), "https://www.douyin.example/video/1");
  EXPECT_EQ(workbook_cell(book, "评论", "L2")["link"], "https://www.douyin.example/video/1");
  EXPECT_EQ(workbook_cell(book, "评论", "L2")["underline"], "single");
  EXPECT_EQ(value(book, "评论", "M2"), "2026-01-03");  // created_at when updated_at is empty
  EXPECT_EQ(value(book, "评论", "M3"), "2026-01-04");
  // Stored widths include the 0.71 padding, so the set widths are 54 and 58.
  EXPECT_NEAR(sheet["widths"]["F"].get<double>(), 54.71, 0.01);
  EXPECT_NEAR(sheet["widths"]["L"].get<double>(), 58.71, 0.01);
}

TEST(Exporter, LinkText) {
  struct Case {
    const char* url;
    const char* title;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"", "标题", "歌名", ""},
      {"https://a/1", " 标题 ", "歌名", "《标题》@汽水音乐 https://a/1"},
      {"https://a/1", "  ", "歌名", "《歌名》@汽水音乐 https://a/1"},
      {"https://a/1", "", "", "汽水音乐 https://a/1"},
  };
  // An empty url gives empty text even when there is a title. A title is trimmed, and a blank one
  // falls back to the fallback name. With neither, the text is just the platform label and the
  // url.
  for (const auto& c : cases) EXPECT_EQ(output::link_text(c.url, c.title, c.fallback, "汽水音乐"), c.want) << c.url;
}

TEST(Exporter, BadInputStillGivesAReadableWorkbook) {
  Json rows = Json::array();
  rows.push_back("not an object");
  rows.push_back(Json{{"platform", "未知平台"}, {"title", "x"}});
  std::string long_text(40000, 'a');
  rows.push_back(Json{{"platform", "网易"}, {"title", std::string("坏\xff\xfe字节")}, {"url", "not a url at all"},
                      {"artist", long_text}, {"collects", "12万"}, {"lyric_similarity_percent", "abc"}});
  rows.push_back(Json{{"platform", "网易"}, {"title", "长链接"}, {"url", "https://x.example/" + std::string(3000, 'q')}});
  Json book = export_and_read(rows);
  // The string row and the unknown-platform row are dropped, and the two 网易 rows fill rows 3 and
  // 4.
  EXPECT_EQ(workbook_sheet(book, "网易")["max_row"], 4);
  // Non-numeric collects and similarity values are kept as their original text.
  EXPECT_EQ(value(book, "网易", "W3"), "12万");
  EXPECT_EQ(value(book, "网易", "Z3"), "abc");
  // The 40000-character artist is cut to 32767 characters, the cell text limit of the xlsx format.
  EXPECT_EQ(value(book, "网易", "E3").get<std::string>().size(), 32767u);
  // The invalid bytes do not cost the readable characters around them.
  EXPECT_NE(value(book, "网易", "D3").get<std::string>().find("坏"), std::string::npos);
  // Too long for a hyperlink: the text stays, without a link.
  EXPECT_TRUE(workbook_cell(book, "网易", "U4")["link"].is_null());
  EXPECT_NE(value(book, "网易", "U4").get<std::string>().find("长链接"), std::string::npos);
  // Not an array at all: still seven sheets.
  Json empty = export_and_read(Json::object());
  EXPECT_EQ(empty["sheets"].size(), 7u);
}

// ---- the export routes over a real database --------------------------------

#include "host/routes.hpp"
#include "host/services.hpp"
#include "store/db.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"
#include "support/store_env.hpp"

namespace {

// Builds a GET request whose target is path?query, runs it through dispatch_request with a fresh
// Services, and returns the finished response, so each call is independent.
host::Response get(const std::string& path, const std::string& query = "") {
  host::Request request;
  request.method = "GET";
  request.path = path;
  request.query = query;
  request.target = query.empty() ? path : path + "?" + query;
  request.version = "HTTP/1.1";
  host::Exchange exchange(request);
  host::Services services;
  host::dispatch_request(exchange, services);
  return exchange.response();
}

// Exact, case-sensitive name match; the first match wins, and a missing header gives an empty
// string.
std::string header(const host::Response& response, const std::string& name) {
  for (const auto& [k, v] : response.headers) {
    if (k == name) return v;
  }
  return "";
}

// The same file round trip as export_and_read, applied to a response body.
Json workbook_of(const host::Response& response) {
  TempDir dir;
  auto path = dir.path() / "r.xlsx";
  std::ofstream(path, std::ios::binary) << response.body;
  return read_workbook(path);
}

// Two tasks: the first on 网易 only, the second on 网易 and 抖音. Each has one 网易 evidence record, and
// the first task also has two comments.
class ExportRoutes : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so env already exists when the store calls below are
  // made.
  void SetUp() override {
    first = store::create_tasks({{"晴天", "歌手甲", "原版"}}, {"网易"}).front();
    // Created after the first task, so it is the newest and exports first.
    second = store::create_tasks({{"雨天", "歌手乙", ""}}, {"网易", "抖音"}).front();
    store::upsert_evidence(first, quorvane::testing::make_evidence("网易", "n1", "晴天", "别人"), "");
    store::upsert_evidence(second, quorvane::testing::make_evidence("网易", "n2", "雨天", "别人"), "");
    auto conn = store::connect();
    // INSERT ... SELECT copies the task id and song id from monitor_tasks, so each comment row
    // matches an existing task; an unknown id inserts nothing.
    auto add = conn.prepare(
        "INSERT INTO comment_records (task_id, song_id, source, comment_id, content, likes, replies, url, "
        "created_at, updated_at) SELECT id, song_id, ?, ?, ?, ?, ?, ?, '2026-01-01', '' FROM monitor_tasks WHERE id = ?");
    // Likes of 1 and 9; the export tests expect the 9-like comment 多赞 in the first comment row.
    add.bind_all("网易云", "c1", "少赞", 1, 0, "", first.task_id).run();
    add.reset();
    add.bind_all("网易云", "c2", "多赞", 9, 0, "https://music.example/c2", first.task_id).run();
  }
  quorvane::testing::StoreEnv env;
  store::MonitorInput first, second;
};

}  // namespace

TEST_F(ExportRoutes, AllTasksWithHeadersAndComments) {
  // The .csv path still answers with an xlsx workbook and the same headers.
  for (const char* path : {"/api/export.xlsx", "/api/export.csv"}) {
    SCOPED_TRACE(path);
    auto response = get(path);
    ASSERT_EQ(response.status, 200) << response.body.substr(0, 200);
    EXPECT_EQ(header(response, "Content-Type"), output::XLSX_MEDIA_TYPE);
    EXPECT_EQ(header(response, "Content-Disposition"), "attachment; filename=quorvane.xlsx");
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(response.body.size()));
    Json book = workbook_of(response);
    // Newest task first: its header, its record, then the older task's block.
    EXPECT_EQ(value(book, "网易", "D3"), "雨天");
    EXPECT_EQ(value(book, "网易", "W3"), 10000);
    EXPECT_EQ(value(book, "网易", "D5"), "晴天");
    EXPECT_EQ(workbook_sheet(book, "网易")["max_row"], 6);
    EXPECT_EQ(value(book, "抖音", "D3"), "雨天");
    // The second task was created with an empty version, yet its header row shows 原版.
    EXPECT_EQ(value(book, "抖音", "AR3"), "原版");
    EXPECT_EQ(value(book, "评论", "F2"), "多赞");
    EXPECT_EQ(workbook_cell(book, "评论", "L2")["link"], "https://music.example/c2");
    EXPECT_EQ(value(book, "评论", "F3"), "少赞");
    // The first comment row belongs to the first task.
    EXPECT_EQ(value(book, "评论", "B2"), first.task_id);
  }
}

TEST_F(ExportRoutes, SelectionsNamesAndErrors) {
  std::string first_id = std::to_string(first.task_id);
  std::string many;
  // 201 ids, one over the 200 limit that both export routes enforce.
  for (int i = 1; i <= 201; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  // On /api/export.xlsx, invalid and duplicate entries in task_ids are dropped, and only an empty
  // result is an error; once task_ids is present, task_id is not used, and an unparsable task_id
  // alone falls back to all tasks. The comments route rejects any invalid id but skips blank
  // entries.
  struct Case {
    std::string path;
    std::string query;
    int status;
    std::string answer;  // error text, or the download name
  } cases[] = {
      {"/api/export.xlsx", "task_ids=" + first_id + ",abc,-1," + first_id, 200, "quorvane-multi.xlsx"},
      {"/api/export.xlsx", "task_ids=", 400, "至少选择一个有效任务"},
      {"/api/export.xlsx", "task_ids=abc&task_id=" + first_id, 400, "至少选择一个有效任务"},
      {"/api/export.xlsx", "task_ids=" + many, 400, "一次最多导出 200 首歌曲"},
      {"/api/export.xlsx", "task_id=" + first_id, 200, "quorvane-task-" + first_id + ".xlsx"},
      {"/api/export.xlsx", "task_id=zz", 200, "quorvane.xlsx"},
      {"/api/comments/export.xlsx", "task_ids=" + first_id + ",abc", 400, "任务编号无效"},
      {"/api/comments/export.xlsx", "task_ids=" + first_id + ",-1", 400, "任务编号无效"},
      {"/api/comments/export.xlsx", "task_ids=,%20,", 400, "至少选择一首歌曲"},
      {"/api/comments/export.xlsx", "task_ids=" + many, 400, "一次最多导出 200 首歌曲的链接和评论"},
      {"/api/comments/export.xlsx", "task_ids=" + first_id + ",,", 200, "quorvane-multi.xlsx"},
      {"/api/tasks/999/comments.xlsx", "", 404, "任务不存在"},
      {"/api/tasks/" + first_id + "/comments.xlsx", "", 200, "quorvane-task-" + first_id + ".xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    auto response = get(c.path, c.query);
    ASSERT_EQ(response.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(Json::parse(response.body), (Json{{"error", c.answer}}));
      continue;
    }
    EXPECT_EQ(header(response, "Content-Disposition"), "attachment; filename=" + c.answer);
    Json book = workbook_of(response);
    // Each 200 case except the full export selects only the first task, whose header and record
    // give max_row 4; the full export puts the second task's block first. The comments sheet
    // always holds the first task's two comments.
    bool only_first = c.answer != "quorvane.xlsx";
    EXPECT_EQ(value(book, "网易", "D3"), only_first ? "晴天" : "雨天");
    EXPECT_EQ(workbook_sheet(book, "网易")["max_row"], only_first ? 4 : 6);
    EXPECT_EQ(workbook_sheet(book, "评论")["max_row"], 3);
  }
}

TEST_F(ExportRoutes, HistoryFilterDropsHeadersAndIgnoredReviewExportsNothing) {
  // This review-status filter exports no rows, so both sheets keep only their two header rows.
  auto ignored = get("/api/export.xlsx", "review_status=%E5%B7%B2%E5%BF%BD%E7%95%A5");
  ASSERT_EQ(ignored.status, 200);
  Json book = workbook_of(ignored);
  for (const char* sheet : {"网易", "抖音"}) EXPECT_EQ(workbook_sheet(book, sheet)["max_row"], 2) << sheet;
  // An unknown history status drops the task header rows, while evidence rows may remain.
  auto history = get("/api/export.xlsx", "history_status=unknown");
  ASSERT_EQ(history.status, 200);
  Json hbook = workbook_of(history);
  EXPECT_EQ(workbook_sheet(hbook, "抖音")["max_row"], 2);  // only header rows there, and they drop out
  // No remaining 网易 row may be a header row, which is recognised by 10000 in W.
  for (int r = 3; r <= workbook_sheet(hbook, "网易")["max_row"].get<int>(); ++r) {
    EXPECT_NE(value(hbook, "网易", "W" + std::to_string(r)), 10000);
  }
}
