// Writes synthetic stand-ins for the three catalog workbooks that ship with
// the application, in their exact layouts and at their real sizes:
//
//   authorized_catalog.xlsx           sheet "歌单", 8 columns, ~40,000 rows
//   authorized_catalog_20260807.xlsx  sheet "Sheet1", 15 columns, ~15,000 rows,
//                                     plus "Sheet2" with lookup formulas
//   qishui_version_catalog.xlsx       one sheet declaring dimension "A1",
//                                     hidden column A, link formulas stored
//                                     without cached values, ~40,000 rows
//
// The rows are made up from fixed pools with a fixed seed, so every run writes
// the same files. Usage:
//   generate_catalogs <output folder> [--rows MAIN,UPDATE,QISHUI]
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;

// --- deterministic pseudo-random numbers (splitmix64) ----------------------------

class Rng {
 public:
  // The same seed always gives the same sequence, and the generated catalogs rely on this to
  // repeat byte for byte.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Each call advances the state by a fixed odd constant. The multiply and xor-shift steps then
    // mix that state into the output.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero, since it is used as a modulus. The result lies in [0, n).
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True for below(100) in [0, percent), so chance(8) holds for 8 of the 100 values.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// Splits a UTF-8 text into its characters.
std::vector<std::string> utf8_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: under 0x80 is one byte, up to 0xDF two, up to 0xEF
    // three, otherwise four. A CJK character starts with a byte in 0xE0–0xEF and takes three. The
    // input is assumed to be well-formed UTF-8.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

const std::vector<std::string>& title_chars() {
  // Built once on the first call as a function-local static. Later calls return the same vector.
  static const std::vector<std::string> chars = utf8_chars(
      "星河回响夜航船晚风信笺南方小巷春雨落花月光海岸山川故乡远方心跳时光旅人梦境"
      "孤城少年青春雪夜烟火灯塔樱桃白鸽蓝色天空微光彩虹森林雨季秋叶冬日夏至城市"
      "归途往事离人相逢告别等待思念温柔倔强勇气自由飞翔流浪晴天阴天黄昏黎明深夜"
      "红尘江湖明月清风长安西楼北岛东风桃花酒杯琴声旧梦新歌");
  return chars;
}

const std::vector<std::string>& surnames() {
  static const std::vector<std::string> s = utf8_chars("林周沈陈王李张刘杨赵黄吴徐孙胡朱高何郭马罗梁宋郑谢韩唐冯于董萧程曹袁邓许傅");
  return s;
}

const std::vector<std::string>& given_chars() {
  static const std::vector<std::string> s =
      utf8_chars("知夏予安一白嘉乐子轩雨桐思远若溪明哲欣怡浩然梓涵晨曦可馨俊杰语嫣天佑书瑶嘉怡文博");
  return s;
}

const std::vector<std::string> LATIN_WORDS = {"Midnight", "Drive", "Echo",  "Dream", "Blue",  "Summer", "River",
                                              "Light",    "Rain",  "Heart", "Wild",  "Star",  "Ocean",  "Road"};
// Four of the twelve entries are the same value, which weights that version to 4 in 12 draws. The
// empty entry (1 in 12) becomes an empty cell in the catalogs.
const std::vector<std::string> VERSIONS = {"完整版", "完整版", "完整版", "完整版", "",       "DJ版",
                                           "伴奏",   "Live版", "车载版", "粤语版", "0.8x降速版", "Beat氛围版"};
const std::vector<std::string> COMPANIES = {"星河文化", "夜航唱片", "晚风音乐", "南方娱乐", "远方传媒"};

struct Song {
  std::string title;
  std::string artist;
  std::string album;
};

// A surname followed by one or two given characters, so a name has two or three characters.
std::string make_name(Rng& rng) {
  std::string name = surnames()[rng.below(surnames().size())];
  size_t n = 1 + rng.below(2);
  for (size_t i = 0; i < n; ++i) name += given_chars()[rng.below(given_chars().size())];
  return name;
}

std::string make_title(Rng& rng, size_t serial) {
  // 8% of titles are two Latin words, chosen independently, so they may repeat.
  if (rng.chance(8)) {
    return LATIN_WORDS[rng.below(LATIN_WORDS.size())] + " " + LATIN_WORDS[rng.below(LATIN_WORDS.size())];
  }
  std::string title;
  // Otherwise the title has 2 to 5 characters.
  size_t n = 2 + rng.below(4);
  for (size_t i = 0; i < n; ++i) title += title_chars()[rng.below(title_chars().size())];
  // A few one- and two-character titles, as real catalogs have.
  if (serial % 97 == 0) title = title_chars()[rng.below(title_chars().size())];
  return title;
}

// people must not be empty. kind 0–79 (80%) gives one name, 80–87 joins two with 、, 88–92 with &,
// 93–96 with " / ", and 97–99 puts the second name in full-width brackets. The two names may be
// the same.
std::string make_artist(Rng& rng, const std::vector<std::string>& people) {
  const std::string& first = people[rng.below(people.size())];
  unsigned kind = static_cast<unsigned>(rng.below(100));
  if (kind < 80) return first;
  const std::string& second = people[rng.below(people.size())];
  if (kind < 88) return first + "、" + second;
  if (kind < 93) return first + "&" + second;
  if (kind < 97) return first + " / " + second;
  return first + "（" + second + "）";
}

std::vector<Song> make_songs(size_t count) {
  // The fixed seed makes every run produce the same songs. Reordering any draw below changes every
  // later song.
  Rng rng(20260807);
  std::vector<std::string> people;
  for (size_t i = 0; i < 3000; ++i) people.push_back(make_name(rng));
  // 200 Latin artist names such as "Echo C". The trailing letter cycles A–Z with i % 26.
  for (size_t i = 0; i < 200; ++i) {
    people.push_back(LATIN_WORDS[rng.below(LATIN_WORDS.size())] + " " + std::string(1, static_cast<char>('A' + i % 26)));
  }
  std::vector<Song> songs;
  songs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Song s;
    s.title = make_title(rng, i);
    s.artist = make_artist(rng, people);
    // 60% of albums share the song's title. The rest draw a new title with serial i+1, so its
    // one-character case lands where i+1 is a multiple of 97.
    s.album = rng.chance(60) ? s.title : make_title(rng, i + 1);
    songs.push_back(std::move(s));
  }
  return songs;
}

// --- minimal workbook writer (raw parts in a zip container) -------------------------

std::string xml_escape(const std::string& s) {
  // Only & < > and " are escaped. Every attribute here is double-quoted, and other bytes, UTF-8
  // included, pass through unchanged.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Turns a zero-based column into letters in bijective base 26. For example, 26 gives col 27: (26 %
// 26) gives 'A', col becomes 1; then (0 % 26) gives 'A', col becomes 0, so the result is "AA".
// Likewise 0 gives "A" and 25 gives "Z".
std::string column_letters(size_t col) {
  std::string s;
  ++col;
  while (col > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return s;
}

class SharedStrings {
 public:
  // Repeated strings keep their first index. New strings take the next index in order of first
  // use, which is their position in the XML.
  size_t index(const std::string& s) {
    auto it = map_.find(s);
    if (it != map_.end()) return it->second;
    size_t i = items_.size();
    items_.push_back(s);
    map_.emplace(s, i);
    return i;
  }
  // total_refs becomes count, the number of text cells that point into the table, while
  // uniqueCount is the number of distinct items.
  std::string xml(size_t total_refs) const {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
                      std::to_string(total_refs) + "\" uniqueCount=\"" + std::to_string(items_.size()) + "\">";
    for (const auto& s : items_) {
      out += "<si><t";
      // Leading or trailing spaces get xml:space="preserve" so readers keep them.
      if (!s.empty() && (s.front() == ' ' || s.back() == ' ')) out += " xml:space=\"preserve\"";
      out += ">" + xml_escape(s) + "</t></si>";
    }
    out += "</sst>";
    return out;
  }

 private:
  std::vector<std::string> items_;
  std::unordered_map<std::string, size_t> map_;
};

// One cell to write: a text (shared string), a number, or a formula with an
// optional cached text.
struct Cell {
  // A default Cell{} is empty. row() skips it but still counts its column position.
  enum Kind { empty, text, number, formula } kind = empty;
  std::string value;
  std::string cached;  // formula only; empty = no cached value
  // row() checks has_cache, not cached, to decide whether to write <v>. formula() leaves it false
  // and formula_cached() sets it.
  bool has_cache = false;
};
Cell text(std::string v) { return Cell{Cell::text, std::move(v), {}, false}; }
Cell number(std::string v) { return Cell{Cell::number, std::move(v), {}, false}; }
Cell formula(std::string f) { return Cell{Cell::formula, std::move(f), {}, false}; }
Cell formula_cached(std::string f, std::string cached) { return Cell{Cell::formula, std::move(f), std::move(cached), true}; }

class SheetXml {
 public:
  // The SharedStrings table and the refs counter are held by reference. They must outlive this
  // object, and several sheets of one workbook may share them.
  SheetXml(SharedStrings& shared, size_t& refs) : shared_(shared), refs_(refs) {}
  void row(const std::vector<Cell>& cells) {
    // Rows are numbered from 1 in call order, so the first call writes row 1.
    ++row_number_;
    std::string r = std::to_string(row_number_);
    body_ += "<row r=\"" + r + "\">";
    for (size_t c = 0; c < cells.size(); ++c) {
      const Cell& cell = cells[c];
      if (cell.kind == Cell::empty) continue;
      std::string ref = column_letters(c) + r;
      switch (cell.kind) {
        case Cell::text:
          // refs_ counts every text cell, duplicates included, and becomes the shared-strings
          // count.
          ++refs_;
          body_ += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared_.index(cell.value)) + "</v></c>";
          break;
        case Cell::number:
          body_ += "<c r=\"" + ref + "\"><v>" + cell.value + "</v></c>";
          break;
        case Cell::formula:
          // t="str" marks the formula result as a string. Without a cache, no <v> is written.
          body_ += "<c r=\"" + ref + "\" t=\"str\"><f>" + xml_escape(cell.value) + "</f>";
          if (cell.has_cache) body_ += "<v>" + xml_escape(cell.cached) + "</v>";
          body_ += "</c>";
          break;
        case Cell::empty:
          break;
      }
    }
    body_ += "</row>";
    // Trailing empty Cells count toward the widest row, which feeds the default dimension.
    if (cells.size() > max_cols_) max_cols_ = cells.size();
  }
  // The complete worksheet part. `dimension` overrides the true one.
  std::string xml(const std::string& dimension, const std::string& cols, const std::string& tail = "") const {
    // The default dimension is A1 to the widest column and the last row. For example, 8 cells and
    // 40001 rows give "A1:H40001", and an empty sheet gives "A1:A1". cols is placed before
    // sheetData and tail after it.
    std::string dim = dimension.empty() ? "A1:" + column_letters(max_cols_ ? max_cols_ - 1 : 0) +
                                              std::to_string(row_number_ ? row_number_ : 1)
                                        : dimension;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<dimension ref=\"" +
           dim + "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>" +
           "<sheetFormatPr defaultRowHeight=\"15\"/>" + cols + "<sheetData>" + body_ + "</sheetData>" + tail +
           "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
           "</worksheet>";
  }

 private:
  SharedStrings& shared_;
  size_t& refs_;
  std::string body_;
  size_t row_number_ = 0;
  size_t max_cols_ = 0;
};

struct SheetPart {
  std::string name;
  std::string xml;
};

void write_workbook(const fs::path& path, const std::vector<SheetPart>& sheets, const SharedStrings& shared,
                    size_t refs) {
  // Each string sits behind a unique_ptr, so its address stays fixed while `parts` grows. libzip
  // reads these buffers in place until zip_close.
  std::vector<std::unique_ptr<std::string>> keep;
  std::vector<std::pair<std::string, std::string*>> parts;
  auto add = [&](const std::string& name, std::string data) {
    keep.push_back(std::make_unique<std::string>(std::move(data)));
    parts.emplace_back(name, keep.back().get());
  };
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  std::string wb_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string wb_sheets;
  // Sheet i uses relationship rId(i+1) and sheetId i+1, and its name is escaped for the attribute.
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    wb_rels += "<Relationship Id=\"rId" + n +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
               "Target=\"worksheets/sheet" +
               n + ".xml\"/>";
    wb_sheets += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
  }
  // The styles and shared-strings ids follow the sheet ids. With two sheets, styles is rId3 and
  // shared strings rId4.
  std::string n_styles = std::to_string(sheets.size() + 1);
  std::string n_shared = std::to_string(sheets.size() + 2);
  wb_rels += "<Relationship Id=\"rId" + n_styles +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
             "Target=\"styles.xml\"/>"
             "<Relationship Id=\"rId" +
             n_shared +
             "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
             "Target=\"sharedStrings.xml\"/></Relationships>";
  types += "</Types>";
  add("[Content_Types].xml", types);
  add("_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>");
  add("xl/workbook.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>" +
          wb_sheets + "</sheets></workbook>");
  add("xl/_rels/workbook.xml.rels", wb_rels);
  add("xl/styles.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>");
  // The table and refs are read here, so every sheet's XML must already be built before this call.
  add("xl/sharedStrings.xml", shared.xml(refs));
  for (size_t i = 0; i < sheets.size(); ++i) add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml);

  // The archive is written to path + ".tmp" and renamed at the end, so the target name only ever
  // points to a finished file.
  fs::path temp = path;
  temp += ".tmp";
  int error = 0;
  zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("cannot create " + temp.string());
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(zip, data->data(), data->size(), 0);
    if (!src || zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A source that was not added is freed here before the archive is discarded.
      if (src) zip_source_free(src);
      zip_discard(zip);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(zip) < 0) {
    // The message is copied before zip_discard frees the archive it comes from.
    std::string message = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("cannot write " + temp.string() + ": " + message);
  }
  // fs::rename throws filesystem_error on failure, and main reports it.
  fs::rename(temp, path);
}

// --- the three catalogs --------------------------------------------------------------

void write_main_catalog(const fs::path& path, const std::vector<Song>& songs, size_t rows) {
  SharedStrings shared;
  size_t refs = 0;
  SheetXml sheet(shared, refs);
  sheet.row({text("歌曲ID"), text("歌曲名"), text("艺人"), text("专辑"), text("版本"), text("版权公司"),
             text("词作者"), text("曲作者")});
  // Each catalog uses its own seed, so its contents do not depend on the other catalogs' row
  // counts.
  Rng rng(1);
  for (size_t i = 0; i < rows; ++i) {
    // Every song gets several releases in a row block.
    const Song& song = songs[(i / 3) % songs.size()];
    std::string version = VERSIONS[rng.below(VERSIONS.size())];
    std::string album = song.album;
    // Only these two versions rename the album to the title with the version in full-width
    // brackets.
    if (version == "车载版" || version == "0.8x降速版") album = song.title + "（" + version + "）";
    // Elements of a braced list are evaluated left to right, so the draws for version, company and
    // the two names always come in the same order. An empty version leaves column E without a
    // cell.
    sheet.row({number(std::to_string(100000 + i)), text(song.title), text(song.artist), text(album),
               version.empty() ? Cell{} : text(version), text(COMPANIES[rng.below(COMPANIES.size())]),
               text(make_name(rng)), text(make_name(rng))});
  }
  write_workbook(path, {{"歌单", sheet.xml("", "")}}, shared, refs);
}

void write_update_catalog(const fs::path& path, const std::vector<Song>& songs, size_t rows) {
  SharedStrings shared;
  size_t refs = 0;
  SheetXml sheet(shared, refs);
  sheet.row({text("歌曲id"), text("歌曲名"), text("歌手"), text("词作者"), text("曲作者"), text("版本"),
             text("反馈表版权公司"), text("发行日期"), text("付费类型"), text("词授权"), text("词版权"), text("曲授权"),
             text("曲版权"), text("邻接权授权"), text("邻接权版权")});
  Rng rng(2);
  // Rows start half-way through the songs (8000 of 16000), and i / 2 gives each song two rows.
  size_t offset = songs.size() / 2;
  for (size_t i = 0; i < rows; ++i) {
    const Song& song = songs[(offset + i / 2) % songs.size()];
    std::string version = VERSIONS[rng.below(VERSIONS.size())];
    std::string company = COMPANIES[rng.below(COMPANIES.size())];
    // Ids run from 900000. The date column is a number cell in [43831, 46230]. Every rights column
    // repeats the row's company.
    sheet.row({number(std::to_string(900000 + i)), text(song.title), text(song.artist), text(make_name(rng)),
               text(make_name(rng)), version.empty() ? Cell{} : text(version), text(company),
               number(std::to_string(43831 + rng.below(2400))), text(rng.chance(70) ? "付费" : "免费"),
               text("独家"), text(company), text("独家"), text(company), text("独家"), text(company)});
  }
  // The claim list: lookup formulas into another workbook, with cached values.
  SheetXml claims(shared, refs);
  claims.row({text("歌曲id"), text("歌曲名"), text("认领状态")});
  // 300 claim rows. Row i+2 follows the header, so the formulas refer to A2, A3 and so on. Their
  // ids match the first 300 update rows, and songs[i] needs at least 300 songs.
  for (size_t i = 0; i < 300; ++i) {
    std::string r = std::to_string(i + 2);
    // Both lookups carry cached string values, so a reader sees results without evaluating the
    // external reference.
    claims.row({number(std::to_string(900000 + i)),
                formula_cached("VLOOKUP(A" + r + ",'[认领表.xlsx]Sheet1'!$A:$C,2,FALSE)", songs[i].title),
                formula_cached("VLOOKUP(A" + r + ",'[认领表.xlsx]Sheet1'!$A:$C,3,FALSE)", "#N/A")});
  }
  // Both sheets share one table and one refs count, so sharedStrings covers the text of both.
  write_workbook(path, {{"Sheet1", sheet.xml("", "")}, {"Sheet2", claims.xml("", "")}}, shared, refs);
}

void write_qishui_catalog(const fs::path& path, const std::vector<Song>& songs, size_t rows) {
  SharedStrings shared;
  size_t refs = 0;
  SheetXml sheet(shared, refs);
  const std::string prefix = "https://music.douyin.com/qishui/share/track?track_id=";
  // The header leaves column A empty. Data rows put the link prefix there, and the cols element
  // hides that column.
  sheet.row({Cell{}, text("Meta Song ID"), text("汽水链接"), text("歌曲名"), text("展示艺人名"), text("专辑名"),
             text("luna_playable_flag"), text("音频时长")});
  Rng rng(3);
  for (size_t i = 0; i < rows; ++i) {
    // The index steps through the songs by 7. Since 7 and 16000 share no factor, the first 16000
    // rows use each song once.
    const Song& song = songs[(i * 7) % songs.size()];
    std::string r = std::to_string(i + 2);
    // A 7 followed by 1e17 plus a value below 8e17, which gives 18 digits and 19 characters in
    // all. As a text cell every digit survives, whereas a number cell holds a double, which cannot
    // keep all of them.
    std::string id = "7" + std::to_string(100000000000000000ull + rng.next() % 800000000000000000ull);
    std::string title = song.title;
    if (rng.chance(10)) title += "（伴奏）";
    char duration[16];
    // Minutes 2–4 and seconds 0–59, zero-padded, for example "03:07". Five characters fit the
    // buffer easily.
    std::snprintf(duration, sizeof duration, "%02zu:%02zu", 2 + rng.below(3), rng.below(60));
    // HYPERLINK joins column A and column B for both target and label. It is stored without a
    // cached value, so a reader must evaluate it or show nothing.
    sheet.row({text(prefix), text(id), formula("HYPERLINK(A" + r + "&B" + r + ",A" + r + "&B" + r + ")"), text(title),
               text(song.artist), text(song.album), text(rng.chance(85) ? "可播" : "不可播"), text(duration)});
  }
  std::string cols = "<cols><col min=\"1\" max=\"1\" width=\"0\" hidden=\"1\" customWidth=\"1\"/></cols>";
  // Dimension "A1" overrides the true extent, and cols hides column A with width 0.
  write_workbook(path, {{"Sheet1", sheet.xml("A1", cols)}}, shared, refs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder> [--rows MAIN,UPDATE,QISHUI]\n", argv[0]);
    return 2;
  }
  // The defaults match the sizes the files are meant to have.
  size_t main_rows = 40000, update_rows = 15000, qishui_rows = 40000;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // --rows without a following value falls to the unknown-argument error.
    if (arg == "--rows" && i + 1 < argc) {
      // All three numbers are required. On partial input, sscanf returns fewer than 3 and the
      // program exits with status 2.
      if (std::sscanf(argv[++i], "%zu,%zu,%zu", &main_rows, &update_rows, &qishui_rows) != 3) {
        std::fprintf(stderr, "--rows expects three numbers separated by commas\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      return 2;
    }
  }
  try {
    fs::path out = argv[1];
    // Existing folders are accepted. create_directories only creates what is missing.
    fs::create_directories(out);
    // The same 16000 songs feed all three catalogs, so titles and artists overlap across files.
    auto songs = make_songs(16000);
    write_main_catalog(out / "authorized_catalog.xlsx", songs, main_rows);
    write_update_catalog(out / "authorized_catalog_20260807.xlsx", songs, update_rows);
    write_qishui_catalog(out / "qishui_version_catalog.xlsx", songs, qishui_rows);
    std::printf("wrote %zu + %zu catalog rows and %zu Qishui rows to %s\n", main_rows, update_rows, qishui_rows,
                out.string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate_catalogs: %s\n", e.what());
    return 1;
  }
  return 0;
}
