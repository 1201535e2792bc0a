/*
 * Builds an xlsx evidence workbook from exported JSON rows. Each row goes to one of six fixed
 * sheet templates by exact match on its "platform" field, and rows that match none are dropped.
 * Each kept row becomes a vector of typed Cell values placed by spreadsheet column letter. Every
 * template has the same columns A to S, then columns for its own platform, a header row 1 with
 * merged groups and a detail row 2. Writer streams the cells through libxlsxwriter into a
 * temporary file. Calls must go in order: the platform sheets, then the comment sheet, then
 * finish, which returns the file's bytes.
 */
#include "output/exporter.hpp"

#include <xlsxwriter.h>

#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quorvane::output {

namespace {

namespace fs = std::filesystem;

// Column indexes by spreadsheet letter.
constexpr int col(const char* letters) {
  // Reads the letters as a base-26 number with A=1, then subtracts one. For example, "AB" gives 1,
  // then 1*26+2 = 28, so the result is index 27, and "A" gives 0.
  int n = 0;
  for (const char* p = letters; *p; ++p) n = n * 26 + (*p - 'A' + 1);
  return n - 1;
}

// One column of a template: its label in header row 1, its label in detail row 2, and its width in
// the units that worksheet_set_column takes.
struct Column {
  const char* header;
  const char* detail;
  double width;
};

// A to S, shared by all platform sheets.
std::vector<Column> shared_columns(bool narrow) {
  // Nineteen entries, columns A to S. The narrow flag changes only the widths of B and F.
  return {
      {"负责人", "", 14},         {"序号", "", narrow ? 15.0 : 10.0},
      {"TMEid", "", 16},          {"歌名", "", 22},
      {"歌手", "", 18},           {"版本", "", narrow ? 15.0 : 16.0},
      {"词作者", "", 15},         {"曲作者", "", 15},
      {"词状态", "自有/代理", 15}, {"曲状态", "自有/代理", 15},
      {"录音状态", "自有/代理", 15}, {"词授权状态", "重点/普通", 15},
      {"曲授权状态", "重点/普通", 15}, {"录音授权状态", "重点/普通", 15},
      {"歌曲星级/份额", "", 15},  {"发行日期", "", 15},
      {"发行公司", "", 15},       {"上游版权公司", "", 15},
      {"外显公司", "", 15},
  };
}

// The three column vectors stay parallel, one entry per column. The title is the platform name,
// and the merge strings are kept as given for Writer::merge to parse.
SheetTemplate make_template(const std::string& platform, std::vector<Column> columns, std::vector<std::string> merges) {
  SheetTemplate t;
  t.platform = platform;
  t.title = platform;
  for (const auto& c : columns) {
    t.header_row.emplace_back(c.header);
    t.detail_row.emplace_back(c.detail);
    t.widths.push_back(c.width);
  }
  t.merged_ranges = std::move(merges);
  return t;
}

// Twelve extra columns, T to AE, 31 in all. W1:Y1 joins the group heading over the three heat
// columns, whose X and Y headers are empty.
SheetTemplate qishui_template() {
  auto cols = shared_columns(false);
  std::vector<Column> extra = {
      {"汽水在库状态\n（在库/不在库）", "", 18}, {"汽水版本链接", "", 52}, {"是否盗版", "", 14},
      {"汽水平台", "收藏", 14}, {"", "评论", 14}, {"", "转发", 14},
      {"歌词状态", "", 14}, {"连续歌词雷同度", "", 16}, {"最长连续字数", "", 14},
      {"参考歌词字数", "", 14}, {"备注", "", 18}, {"历史对照", "", 18},
  };
  cols.insert(cols.end(), extra.begin(), extra.end());
  return make_template("汽水", cols, {"W1:Y1"});
}

// Eleven extra columns, T to AD, 30 in all. W1:X1 joins the heading over the collect and comment
// columns.
SheetTemplate netease_template() {
  auto cols = shared_columns(false);
  std::vector<Column> extra = {
      {"网易在库状态", "在库/不在库", 16}, {"网易版本链接", "", 52}, {"是否盗版", "", 14},
      {"网易平台", "收藏量", 14}, {"", "评论量", 14}, {"歌词状态", "", 14},
      {"连续歌词雷同度", "", 16}, {"最长连续字数", "", 14}, {"参考歌词字数", "", 14},
      {"备注", "", 18}, {"历史对照", "", 18},
  };
  cols.insert(cols.end(), extra.begin(), extra.end());
  return make_template("网易", cols, {"W1:X1"});
}

// Same layout as the NetEase sheet, T to AD, but the first three labels are built from the
// platform name and the shared columns use their narrow widths.
SheetTemplate heat_template(const std::string& platform) {
  auto cols = shared_columns(true);
  // The labels outlive the template only through the copies in make_template.
  std::string status = platform + "在库状态";
  std::string link = platform + "版本链接";
  std::string heat = platform + "平台";
  std::vector<Column> extra = {
      {status.c_str(), "在库/不在库", 16}, {link.c_str(), "", 52}, {"是否盗版", "", 14},
      {heat.c_str(), "平台热度", 14}, {"", "评论量", 14}, {"歌词状态", "", 14},
      {"连续歌词雷同度", "", 15}, {"最长连续字数", "", 15}, {"参考歌词字数", "", 15},
      {"备注", "", 20}, {"历史对照", "", 18},
  };
  cols.insert(cols.end(), extra.begin(), extra.end());
  return make_template(platform, cols, {"W1:X1"});
}

// Twenty-seven extra columns, T to AT, 46 in all. The merges join each group heading, such as the
// four video counts W to Z, over the empty headers that follow it.
SheetTemplate douyin_template() {
  auto cols = shared_columns(false);
  std::vector<Column> extra = {
      {"抖音视频链接", "", 52},
      {"视频类型\n(原版/翻唱/衍生)", "", 18},
      {"视频原声使用量", "", 16},
      {"抖音视频数据", "点赞量", 14},
      {"", "评论量", 14},
      {"", "收藏量", 14},
      {"", "转发量", 14},
      {"视频原声\n对应汽水链接", "", 52},
      {"视频挂链对应版本", "歌曲名", 22},
      {"", "歌手", 18},
      {"", "版本", 16},
      {"挂链版本的汽水数据", "收藏", 14},
      {"", "评论量", 14},
      {"", "转发量", 14},
      {"汽水链接作品是否为\n此视频原声对应版本", "", 24},
      {"汽水链接作品是否盗版", "", 18},
      {"原版作品对应信息", "歌名", 22},
      {"", "歌手", 18},
      {"", "版本", 16},
      {"原版汽水链接", "", 52},
      {"推荐汽水版本链接", "", 52},
      {"原版/推荐版本汽水作品数据", "点赞", 14},
      {"", "评论", 14},
      {"", "转发", 14},
      {"", "备注", 52},
      {"抖音发布日期", "", 20},
      {"历史对照", "", 18},
  };
  cols.insert(cols.end(), extra.begin(), extra.end());
  return make_template("抖音", cols, {"W1:Z1", "AB1:AD1", "AE1:AG1", "AJ1:AL1", "AO1:AQ1"});
}

// ---- cell values -------------------------------------------------------

struct Cell {
  // Kind decides what is written: Empty writes a blank cell that still carries the format, Number
  // uses number, and Text uses text.
  enum Kind { Empty, Number, Text } kind = Empty;
  double number = 0;
  std::string text;
  std::string link;  // hyperlink target; only in link columns
};

// Turns any JSON value into text. Missing or null gives "", a boolean gives "1" or "0", and an
// integer is written exactly. Other numbers use fmt's shortest form, so 2.5 gives "2.5", and
// arrays or objects are dumped as JSON.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (it->is_number()) return fmt::format("{}", it->get<double>());
  return core::dump_json(*it);
}

// Any nonzero number counts as true, a string is judged by core::is_truthy, and arrays or objects
// are false.
bool flag_of(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return core::is_truthy(it->get<std::string>());
  return false;
}

// Empty text gives an Empty cell, so the writer puts a formatted blank there rather than an empty
// string.
Cell text_cell(std::string text) {
  Cell c;
  if (!text.empty()) {
    c.kind = Cell::Text;
    c.text = std::move(text);
  }
  return c;
}

Cell number_cell(double value) {
  Cell c;
  c.kind = Cell::Number;
  c.number = value;
  return c;
}

// A numeric field: a number when the row holds one, its text when it holds
// text, empty when absent.
Cell numeric(const Json& row, const char* key, bool zero_when_absent = false) {
  // A string of only whitespace counts as absent, just like a missing key or null.
  auto it = row.find(key);
  if (it == row.end() || it->is_null() || (it->is_string() && core::strip(it->get<std::string>()).empty())) {
    return zero_when_absent ? number_cell(0) : Cell{};
  }
  if (it->is_boolean()) return number_cell(it->get<bool>() ? 1 : 0);
  if (it->is_number()) {
    double v = it->get<double>();
    // NaN and infinity give an Empty cell even when zero_when_absent is set.
    if (std::isfinite(v)) return number_cell(v);
    return Cell{};
  }
  // Any other string stays text as given. For example, "12" is written as the text "12", not as a
  // number.
  return text_cell(text_of(row, key));
}

// The two yes/no values get their labels, and any other value passes through unchanged.
std::string piracy_label(const std::string& status) {
  if (status == "是") return "盗版";
  if (status == "否") return "授权版";
  return status;
}

std::string lyric_status(const Json& row) {
  std::string s = text_of(row, "lyric_status");
  // Only a blank value is replaced by the placeholder; any other value is returned unstripped.
  return core::strip(s).empty() ? "未核验" : s;
}

// Shows a number with one decimal and a percent sign, so 87.26 gives "87.3%". A string counts as a
// number only if std::stod uses all of it: "42" gives "42.0%", but "42abc" stops after 2 of 5
// characters and is returned as it is.
std::string lyric_similarity(const Json& row) {
  auto it = row.find("lyric_similarity_percent");
  if (it == row.end() || it->is_null()) return "—";
  if (it->is_number()) return fmt::format("{:.1f}%", it->get<double>());
  if (it->is_string()) {
    std::string s = core::strip(it->get<std::string>());
    if (s.empty()) return "—";
    try {
      size_t used = 0;
      double v = std::stod(s, &used);
      if (used == s.size() && std::isfinite(v)) return fmt::format("{:.1f}%", v);
    } catch (const std::exception&) {
    }
    return s;
  }
  return "—";
}

// Falls back to b only when a gives empty text, so a value of only whitespace in a still wins.
std::string first_nonempty(const Json& row, const char* a, const char* b) {
  std::string v = text_of(row, a);
  return v.empty() ? text_of(row, b) : v;
}

std::string display_title(const Json& row) {
  std::string d = text_of(row, "display_title");
  return d.empty() ? text_of(row, "title") : d;
}

// The hyperlink is set only when there is display text, which link_text leaves empty for a blank
// url, and the target is not blank.
Cell link_cell(const std::string& url, const std::string& title, const std::string& fallback, const std::string& label,
               const std::string& target) {
  Cell c = text_cell(link_text(url, title, fallback, label));
  if (c.kind == Cell::Text && !core::strip(target).empty()) c.link = target;
  return c;
}

const char* app_label(const std::string& platform) {
  if (platform == "汽水") return "汽水音乐";
  if (platform == "网易") return "网易云音乐";
  if (platform == "酷狗") return "酷狗音乐";
  if (platform == "酷我") return "酷我音乐";
  // Any platform not named above, the QQ one included, gets this last label.
  return "QQ音乐";
}

std::string history_mark(const Json& row) { return first_nonempty(row, "novelty_label", "history_label"); }

// The cells must already be sized to the template. T always reads as in the library.
void fill_music_row(const std::string& platform, const Json& row, std::vector<Cell>& cells) {
  std::string url = text_of(row, "url");
  cells[col("T")] = text_cell("在库");
  cells[col("U")] = link_cell(url, text_of(row, "title"), text_of(row, "song_title"), app_label(platform), url);
  cells[col("V")] = text_cell(piracy_label(text_of(row, "piracy_status")));
  if (platform == "汽水") {
    // Only the Qishui collect count turns into 0 when absent; every other count stays blank.
    cells[col("W")] = numeric(row, "collects", true);
    cells[col("X")] = numeric(row, "comments");
    cells[col("Y")] = numeric(row, "shares");
    cells[col("Z")] = text_cell(lyric_status(row));
    cells[col("AA")] = text_cell(lyric_similarity(row));
    cells[col("AB")] = numeric(row, "lyric_longest_chars");
    cells[col("AC")] = numeric(row, "lyric_reference_chars");
    // Qishui leaves AD, its notes column, empty and puts the history mark one column further right
    // than the other music sheets.
    cells[col("AE")] = text_cell(history_mark(row));
    return;
  }
  cells[col("W")] = numeric(row, "collects");
  cells[col("X")] = numeric(row, "comments");
  cells[col("Y")] = text_cell(lyric_status(row));
  cells[col("Z")] = text_cell(lyric_similarity(row));
  cells[col("AA")] = numeric(row, "lyric_longest_chars");
  cells[col("AB")] = numeric(row, "lyric_reference_chars");
  // Only KuGou, Kuwo and QQ get this note in AC, their notes column; NetEase leaves AC empty.
  if (platform != "网易") cells[col("AC")] = text_cell("平台热度字段由官方公开详情返回");
  cells[col("AD")] = text_cell(history_mark(row));
}

std::string douyin_note(const Json& row) {
  std::vector<std::string> parts;
  std::string name = core::strip(text_of(row, "douyin_blogger_name"));
  std::string desc = core::strip(text_of(row, "douyin_description"));
  if (!name.empty()) parts.push_back("昵称：" + name);
  if (!desc.empty()) parts.push_back("文案：" + desc);
  // Joined with a full-width semicolon. When both name and caption are blank the result is empty,
  // which makes an Empty cell.
  return core::join(parts, "；");
}

void fill_douyin_row(const Json& row, std::vector<Cell>& cells) {
  std::string url = text_of(row, "url");
  std::string song = text_of(row, "song_title");
  // The video text is the title, a space and the url, stripped, so a missing title leaves just the
  // url.
  std::string video = core::strip(core::strip(text_of(row, "title")) + " " + url);
  cells[col("T")] = text_cell(video);
  if (!video.empty() && !core::strip(url).empty()) cells[col("T")].link = url;
  cells[col("U")] = text_cell(text_of(row, "video_type"));
  cells[col("V")] = numeric(row, "uses");
  cells[col("W")] = numeric(row, "likes");
  cells[col("X")] = numeric(row, "comments");
  cells[col("Y")] = numeric(row, "collects");
  cells[col("Z")] = numeric(row, "shares");
  std::string qishui = text_of(row, "qishui_url");
  // Without a Qishui url, AA stays Empty rather than showing a bare label.
  if (!core::strip(qishui).empty()) {
    cells[col("AA")] = link_cell(qishui, text_of(row, "anchor_title"), song, "汽水音乐", qishui);
  }
  cells[col("AB")] = text_cell(text_of(row, "anchor_title"));
  cells[col("AC")] = text_cell(text_of(row, "anchor_artist"));
  cells[col("AD")] = text_cell(text_of(row, "anchor_version"));
  cells[col("AE")] = numeric(row, "anchor_collects");
  cells[col("AF")] = numeric(row, "anchor_comments");
  cells[col("AG")] = numeric(row, "anchor_shares");
  cells[col("AH")] = text_cell(core::strip(text_of(row, "anchor_matches_sound")));
  cells[col("AI")] = text_cell(piracy_label(text_of(row, "anchor_piracy_status")));
  cells[col("AJ")] = text_cell(song);
  cells[col("AK")] = text_cell(text_of(row, "target_artist"));
  cells[col("AL")] = text_cell(text_of(row, "target_version"));
  std::string original = text_of(row, "original_qishui_url");
  std::string recommended = text_of(row, "recommended_qishui_url");
  // Both links use the song name as title and as fallback, so each reads "《song》@label url", or
  // "label url" when the song is blank.
  cells[col("AM")] = link_cell(original, song, song, "汽水音乐", original);
  cells[col("AN")] = link_cell(recommended, song, song, "汽水音乐", recommended);
  cells[col("AO")] = numeric(row, "recommended_qishui_likes");
  cells[col("AP")] = numeric(row, "recommended_qishui_comments");
  cells[col("AQ")] = numeric(row, "recommended_qishui_shares");
  cells[col("AR")] = text_cell(douyin_note(row));
  cells[col("AS")] = text_cell(text_of(row, "published_at"));
  cells[col("AT")] = text_cell(first_nonempty(row, "douyin_novelty_label", "douyin_history_label"));
}

std::vector<Cell> row_cells(const SheetTemplate& t, const Json& row) {
  std::vector<Cell> cells(t.header_row.size());
  bool douyin = t.platform == "抖音";
  // A task-header row marks the target song. It fills only D to F, a fixed 10000 in W and an "原版"
  // mark in each layout's notes column: AR for Douyin, AD for Qishui, AC for the rest.
  if (flag_of(row, "task_header")) {
    cells[col("D")] = text_cell(text_of(row, "song_title"));
    cells[col("E")] = text_cell(text_of(row, "target_artist"));
    cells[col("F")] = text_cell(text_of(row, "target_version"));
    cells[col("W")] = number_cell(10000);
    int note = douyin ? col("AR") : (t.platform == "汽水" ? col("AD") : col("AC"));
    cells[note] = text_cell("原版");
    return cells;
  }
  cells[col("D")] = text_cell(display_title(row));
  // Douyin rows take the artist from target_artist; music rows take it from artist.
  cells[col("E")] = text_cell(text_of(row, douyin ? "target_artist" : "artist"));
  cells[col("F")] = text_cell(text_of(row, "target_version"));
  if (douyin) {
    fill_douyin_row(row, cells);
  } else {
    fill_music_row(t.platform, row, cells);
  }
  return cells;
}

// ---- writing -----------------------------------------------------------

constexpr size_t MAX_CELL_CHARS = 32767;
constexpr size_t MAX_URL_CHARS = 2079;

// Text as a cell can hold it: valid UTF-8, within the cell limit.
std::string cell_text(const std::string& text) {
  // Invalid UTF-8 is repaired with core::utf8_lossy before the length check.
  std::string clean = core::is_valid_utf8(text) ? text : core::utf8_lossy(text);
  // The limit is compared with bytes, so text in 3-byte characters reaches it at about 10922
  // characters.
  if (clean.size() > MAX_CELL_CHARS) {
    size_t cut = MAX_CELL_CHARS;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

// Owns the workbook handle and its temporary file. The five formats are made once and used by
// every sheet. Copying is deleted, so only one object ever closes the handle and removes the file.
class Writer {
 public:
  Writer() {
    path_ = fs::temp_directory_path() / ("quorvane-export-" + core::random_hex(12) + ".xlsx");
    lxw_workbook_options options{};
    // In libxlsxwriter's constant_memory mode, rows must be written in increasing order. That is
    // why platform_sheet finishes row 0, merges included, before it writes row 1.
    options.constant_memory = LXW_TRUE;
    book_ = workbook_new_opt(path_.string().c_str(), &options);
    // Throws before any format is made, and the destructor then skips workbook_close because book_
    // is null.
    if (!book_) throw std::runtime_error("工作簿创建失败");
    header_ = workbook_add_format(book_);
    format_set_bg_color(header_, 0x08756A);
    format_set_pattern(header_, LXW_PATTERN_SOLID);
    format_set_font_color(header_, 0xFFFFFF);
    format_set_bold(header_);
    centred(header_);
    detail_ = workbook_add_format(book_);
    format_set_bg_color(detail_, 0xDFF3EF);
    format_set_pattern(detail_, LXW_PATTERN_SOLID);
    format_set_font_color(detail_, 0x15564F);
    format_set_bold(detail_);
    centred(detail_);
    body_ = workbook_add_format(book_);
    format_set_align(body_, LXW_ALIGN_VERTICAL_TOP);
    format_set_text_wrap(body_);
    link_ = workbook_add_format(book_);
    format_set_align(link_, LXW_ALIGN_VERTICAL_TOP);
    format_set_text_wrap(link_);
    format_set_font_color(link_, 0x08756A);
    format_set_underline(link_, LXW_UNDERLINE_SINGLE);
    plain_ = workbook_add_format(book_);
  }
  ~Writer() {
    if (book_) workbook_close(book_);  // unfinished: still releases the library's state
    std::error_code ec;
    // Errors are collected in ec and ignored, so the file is removed on success and on failure
    // alike, and a missing file does not throw.
    fs::remove(path_, ec);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void platform_sheet(const SheetTemplate& t, const std::vector<const Json*>& rows) {
    lxw_worksheet* ws = add_sheet(t.title);
    // Freezes the header and detail rows. Data starts at row index 2.
    worksheet_freeze_panes(ws, 2, 0);
    // Index of the last column. The templates always have at least 19 columns, so the subtraction
    // cannot wrap.
    auto last = static_cast<lxw_col_t>(t.header_row.size() - 1);
    for (lxw_col_t c = 0; c <= last; ++c) worksheet_set_column(ws, c, c, t.widths[c], nullptr);
    worksheet_set_row(ws, 0, 34, nullptr);
    for (lxw_col_t c = 0; c <= last; ++c) write_text(ws, 0, c, t.header_row[c], header_);
    for (const auto& range : t.merged_ranges) merge(ws, range, t.header_row);
    worksheet_set_row(ws, 1, 24, nullptr);
    for (lxw_col_t c = 0; c <= last; ++c) write_text(ws, 1, c, t.detail_row[c], detail_);
    lxw_row_t r = 2;
    for (const Json* row : rows) {
      auto cells = row_cells(t, *row);
      // row_cells returns exactly header_row.size() cells, so each index up to last exists.
      for (lxw_col_t c = 0; c <= last; ++c) write_cell(ws, r, c, cells[c]);
      ++r;
    }
    // The filter sits on the detail row and runs to the last data row. With three rows r ends at 5
    // and the filter covers rows 1 to 4; with none it covers row 1 only.
    check(worksheet_autofilter(ws, 1, 0, r > 2 ? r - 1 : 1, last), "筛选");
  }

  // Writes one row per comment across all entries, numbered from 1 in order. A header row is
  // written first, and it is the only frozen row.
  void comment_sheet(const std::vector<CommentEntry>& entries) {
    static const std::vector<std::pair<const char*, double>> columns = {
        {"序号", 8},      {"任务编号", 12}, {"来源", 12},         {"歌名", 24},       {"歌手", 20},
        {"评论正文", 54}, {"作者", 18},     {"点赞", 12},         {"回复", 12},       {"发布时间", 20},
        {"来源视频或歌曲 ID", 24}, {"来源链接", 58}, {"采集时间", 20},
    };
    lxw_worksheet* ws = add_sheet("评论");
    worksheet_freeze_panes(ws, 1, 0);
    for (lxw_col_t c = 0; c < columns.size(); ++c) worksheet_set_column(ws, c, c, columns[c].second, nullptr);
    for (lxw_col_t c = 0; c < columns.size(); ++c) write_text(ws, 0, c, columns[c].first, header_);
    lxw_row_t r = 1;
    long long number = 0;
    // Numbers are kept and integer strings are parsed. Null and any other value become 0, unlike
    // numeric(), which leaves a missing count blank.
    auto count = [](const Json& v) {
      if (v.is_number()) return number_cell(v.get<double>());
      if (v.is_string()) {
        if (auto n = core::parse_integer(core::strip(v.get<std::string>()))) return number_cell(static_cast<double>(*n));
      }
      return number_cell(0);
    };
    for (const auto& entry : entries) {
      for (const auto& comment : entry.comments) {
        std::vector<Cell> cells(columns.size());
        cells[0] = number_cell(static_cast<double>(++number));
        cells[1] = number_cell(static_cast<double>(entry.id));
        cells[2] = text_cell(comment.source);
        cells[3] = text_cell(entry.song);
        cells[4] = text_cell(entry.artist);
        cells[5] = text_cell(comment.content);
        cells[6] = text_cell(comment.author);
        cells[7] = count(comment.likes);
        cells[8] = count(comment.replies);
        cells[9] = text_cell(comment.published_at);
        cells[10] = text_cell(comment.source_id);
        cells[11] = text_cell(comment.url);
        if (!core::strip(comment.url).empty()) cells[11].link = comment.url;
        // Uses the update time and falls back to the creation time only when the update time is
        // empty.
        cells[12] = text_cell(comment.updated_at.empty() ? comment.created_at : comment.updated_at);
        for (lxw_col_t c = 0; c < cells.size(); ++c) {
          // Only the comment text (5) and the link (11) get a wrapping format, with link_ only
          // when a link is set. Every other column uses plain_.
          lxw_format* f = (c == 5 || c == 11) ? (cells[c].link.empty() ? body_ : link_) : plain_;
          write_cell(ws, r, c, cells[c], f);
        }
        ++r;
      }
    }
    // With no comments r stays 1, so the filter covers just the header row.
    check(worksheet_autofilter(ws, 0, 0, r - 1, static_cast<lxw_col_t>(columns.size() - 1)), "筛选");
  }

  // Clears book_ before checking the error, so the destructor never closes the workbook twice. It
  // then reads the whole temporary file, which the destructor still removes.
  std::string finish() {
    lxw_error err = workbook_close(book_);
    book_ = nullptr;
    if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("工作簿写入失败：") + lxw_strerror(err));
    auto bytes = core::read_file(path_);
    if (!bytes) throw std::runtime_error("工作簿读取失败");
    return std::move(*bytes);
  }

 private:
  static void centred(lxw_format* f) {
    format_set_align(f, LXW_ALIGN_CENTER);
    // Both alignment calls add to the same format, giving horizontal and vertical centring
    // together.
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(f);
  }

  static void check(lxw_error err, const char* what) {
    if (err != LXW_NO_ERROR) throw std::runtime_error(fmt::format("工作簿{}写入失败：{}", what, lxw_strerror(err)));
  }

  // libxlsxwriter returns null for a name it rejects, such as a duplicate. That becomes an
  // exception naming the sheet.
  lxw_worksheet* add_sheet(const std::string& name) {
    lxw_worksheet* ws = workbook_add_worksheet(book_, name.c_str());
    if (!ws) throw std::runtime_error("工作表创建失败：" + name);
    return ws;
  }

  // Only the uppercase letters of each reference are kept, so the row digits are ignored and the
  // merge always falls on row 0. For example, "AB1:AD1" gives columns 27 to 29, labelled with the
  // header of column 27.
  void merge(lxw_worksheet* ws, const std::string& range, const std::vector<std::string>& labels) {
    auto colon = range.find(':');
    auto letters = [](const std::string& ref) {
      std::string l;
      for (char ch : ref) {
        if (ch >= 'A' && ch <= 'Z') l += ch;
      }
      return l;
    };
    int first = col(letters(range.substr(0, colon)).c_str());
    int last = col(letters(range.substr(colon + 1)).c_str());
    check(worksheet_merge_range(ws, 0, static_cast<lxw_col_t>(first), 0, static_cast<lxw_col_t>(last),
                                labels[first].c_str(), header_),
          "合并");
  }

  void write_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& text, lxw_format* f) {
    // An empty label is still written as a formatted blank, so header fills reach empty cells.
    if (text.empty()) {
      check(worksheet_write_blank(ws, r, c, f), "单元格");
    } else {
      check(worksheet_write_string(ws, r, c, cell_text(text).c_str(), f), "单元格");
    }
  }

  void write_cell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const Cell& cell, lxw_format* f = nullptr) {
    // With no format given, the choice depends only on whether a link is set.
    if (!f) f = cell.link.empty() ? body_ : link_;
    switch (cell.kind) {
      case Cell::Empty:
        check(worksheet_write_blank(ws, r, c, f), "单元格");
        return;
      case Cell::Number:
        check(worksheet_write_number(ws, r, c, cell.number, f), "单元格");
        return;
      case Cell::Text:
        break;
    }
    std::string text = cell_text(cell.text);
    // A hyperlink is written only when the target is at most MAX_URL_CHARS, is valid UTF-8, and
    // the library accepts it. In every other case control goes on to the plain write.
    if (!cell.link.empty() && cell.link.size() <= MAX_URL_CHARS && core::is_valid_utf8(cell.link) &&
        worksheet_write_url_opt(ws, r, c, cell.link.c_str(), f, text.c_str(), nullptr) == LXW_NO_ERROR) {
      return;
    }
    // A target the package cannot hold as a hyperlink keeps its text.
    check(worksheet_write_string(ws, r, c, text.c_str(), f), "单元格");
  }

  fs::path path_;
  // Null after finish or after a failed constructor.
  lxw_workbook* book_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* detail_ = nullptr;
  lxw_format* body_ = nullptr;
  lxw_format* link_ = nullptr;
  lxw_format* plain_ = nullptr;
};

}  // namespace

const std::vector<SheetTemplate>& sheet_templates() {
  // Built once on first use. Function-local static initialization is thread-safe in C++. The order
  // here sets both the sheet order and the order of the platform search.
  static const std::vector<SheetTemplate> templates = {
      qishui_template(),       netease_template(),    heat_template("酷狗"),
      heat_template("酷我"),   heat_template("QQ音乐"), douyin_template(),
  };
  return templates;
}

std::string link_text(const std::string& url, const std::string& title, const std::string& fallback_title,
                      const std::string& label) {
  // A blank url gives "". A url that is not blank appears unstripped in the result.
  if (core::strip(url).empty()) return "";
  std::string t = core::strip(title);
  if (t.empty()) t = core::strip(fallback_title);
  // For example, url "u", title " ", fallback "Song" and label "L" give "《Song》@L u".
  if (t.empty()) return label + " " + url;
  return "《" + t + "》@" + label + " " + url;
}

std::string build_evidence_workbook(const Json& rows, const std::vector<CommentEntry>& comment_entries) {
  const auto& templates = sheet_templates();
  // by_sheet holds pointers into rows, which the caller keeps alive for the whole call.
  std::vector<std::vector<const Json*>> by_sheet(templates.size());
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      std::string platform = text_of(row, "platform");
      for (size_t i = 0; i < templates.size(); ++i) {
        // The platform must match exactly. The first matching template takes the row, and a row
        // that matches none is dropped.
        if (templates[i].platform == platform) {
          by_sheet[i].push_back(&row);
          break;
        }
      }
    }
  }
  Writer writer;
  // All six sheets are always written, even when empty, and the comment sheet follows them.
  for (size_t i = 0; i < templates.size(); ++i) writer.platform_sheet(templates[i], by_sheet[i]);
  writer.comment_sheet(comment_entries);
  return writer.finish();
}

}  // namespace quorvane::output
