/*
 * Tests XlsxReader on workbooks assembled part by part through the test helpers or written with
 * libxlsxwriter. The checks cover cell text as a spreadsheet shows it, row numbering, sheet names,
 * the active sheet and hyperlinks, stopping early from the row callback, agreement with openpyxl,
 * and the XlsxError messages for damaged zips, broken XML parts and bad references. for_each_row
 * streams rows to a callback that returns false to stop, and it throws for an unknown sheet name.
 * read_sheet returns all rows at once, along with hyperlink lookup.
 */
#include "core/xlsx_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "unit/xlsx_test_util.hpp"

using namespace quorvane::core;
using quorvane::testing::RawSheet;
using quorvane::testing::TempDir;
using quorvane::testing::write_raw_workbook;

namespace {

// Returns true for every row, so the reader never stops early. Rows keep file order, and skipped
// row numbers are not filled in.
std::vector<std::vector<std::string>> all_rows(XlsxReader& reader, const std::string& sheet) {
  std::vector<std::vector<std::string>> rows;
  reader.for_each_row(sheet, [&](const XlsxRow& row) {
    rows.push_back(row.cells);
    return true;
  });
  return rows;
}

// A sheet exercising the cell kinds: shared strings with rich-text runs and a
// phonetic run, inline strings, numbers, booleans, formulas with and without
// a cached value, gaps between cells, and a declared dimension of "A1".
RawSheet mixed_sheet() {
  RawSheet s;
  s.name = "数据";
  // Shared-string indexes 0, 1 and 2 in this body refer to the entries of mixed_shared in that
  // order.
  s.body =
      "<dimension ref=\"A1\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"D1\" t=\"inlineStr\">"
      "<is><r><t>行</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">内 文</t></r></is></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>12345</v></c><c r=\"B2\"><v>12345.0</v></c><c r=\"C2\"><v>1.5E3</v></c>"
      "<c r=\"D2\"><v>0.25</v></c><c r=\"E2\" t=\"b\"><v>1</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"str\"><f>A2&amp;B2</f><v>cached</v></c>"
      "<c r=\"B3\" t=\"str\"><f>HYPERLINK(A2&amp;B2)</f></c><c r=\"C3\"><f>SUM(A2:B2)</f></c>"
      "<c r=\"D3\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c></row>"
      // A row far beyond the declared dimension, with a gap before it.
      "<row r=\"40000\"><c r=\"C40000\" t=\"s\"><v>2</v></c></row>"
      "</sheetData>";
  return s;
}

std::vector<std::string> mixed_shared() {
  // Entry 1 reads as 富文本: its run texts are joined and the phonetic run's ふ is left out, as row 0
  // of the first test expects.
  return {"<t>歌曲名</t>",
          "<r><t>富</t></r><r><rPr><i/></rPr><t>文本</t></r><rPh sb=\"0\" eb=\"1\"><t>ふ</t></rPh>",
          "<t xml:space=\"preserve\"> 末行 </t>"};
}

}  // namespace

TEST(XlsxReader, ReadsEveryCellKindAsAPersonSeesIt) {
  TempDir dir;
  auto path = dir.path() / "mixed.xlsx";
  write_raw_workbook(path, {mixed_sheet()}, mixed_shared());
  XlsxReader reader(path);
  ASSERT_EQ(reader.sheet_names(), std::vector<std::string>{"数据"});
  auto rows = all_rows(reader, "数据");
  ASSERT_EQ(rows.size(), 4u);
  // Column C is empty because row 1 has no C1 cell. The inline string joins its two runs into 行内
  // 文, keeping the preserved space.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"歌曲名", "富文本", "", "行内 文"}));
  // Numbers print without a trailing .0 or an exponent, so 1.5E3 becomes 1500, and a boolean 1
  // reads as TRUE.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"12345", "12345", "1500", "0.25", "TRUE"}));
  // A formula without a cached value reads as empty.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"cached", "", "", "#DIV/0!"}));
  // Row 40000 lies far beyond the declared A1 dimension but is still read, with empty A and B
  // before C. The shared string keeps its spaces.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"", "", " 末行 "}));
}

TEST(XlsxReader, RowNumbersComeFromTheFileOrFollowThePreviousRow) {
  TempDir dir;
  auto path = dir.path() / "rows.xlsx";
  // Row 3's cells have no r attribute and take consecutive columns. The next row has no r either
  // and becomes 4, one past the previous row. Row 9 has no cells but is still reported.
  RawSheet s{"S",
             "<sheetData><row r=\"3\"><c><v>1</v></c><c><v>2</v></c></row><row><c r=\"C4\"><v>3</v></c></row>"
             "<row r=\"9\"/></sheetData>",
             ""};
  write_raw_workbook(path, {s});
  XlsxReader reader(path);
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> seen;
  reader.for_each_row("S", [&](const XlsxRow& row) {
    seen.emplace_back(row.number, row.cells);
    return true;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 3u);
  EXPECT_EQ(seen[0].second, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen[1].first, 4u);
  EXPECT_EQ(seen[1].second, (std::vector<std::string>{"", "", "3"}));
  EXPECT_EQ(seen[2].first, 9u);
  EXPECT_TRUE(seen[2].second.empty());
}

TEST(XlsxReader, PrefixedElementNamesAreUnderstood) {
  TempDir dir;
  auto path = dir.path() / "prefixed.xlsx";
  // The standard parts are built first, then the sheet is swapped for one whose elements all carry
  // an x: prefix bound to the main namespace, so the reader has to resolve the prefix rather than
  // match bare names.
  auto parts = quorvane::testing::raw_workbook_parts({{"S", "", ""}}, {"<t>x</t>"});
  for (auto& [name, data] : parts) {
    if (name == "xl/worksheets/sheet1.xml") {
      data = std::string("<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"") + quorvane::testing::MAIN_NS +
             "\"><x:sheetData><x:row r=\"1\"><x:c r=\"B1\" t=\"s\"><x:v>0</x:v></x:c></x:row></x:sheetData>"
             "</x:worksheet>";
    }
  }
  quorvane::testing::write_zip(path, parts);
  XlsxReader reader(path);
  auto rows = all_rows(reader, "S");
  ASSERT_EQ(rows.size(), 1u);
  // B1 puts the shared string in the second column, with an empty first cell.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"", "x"}));
}

TEST(XlsxReader, SheetsActiveSheetAndHyperlinksFromLibxlsxwriter) {
  TempDir dir;
  auto path = dir.path() / "links.xlsx";
  // libxlsxwriter takes zero-based rows and columns, so (0, 1) here is cell B1.
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* first = workbook_add_worksheet(wb, "歌单");
  lxw_worksheet* second = workbook_add_worksheet(wb, "Sheet1");
  worksheet_write_string(first, 0, 0, "歌曲名", nullptr);
  worksheet_write_number(first, 1, 0, 42, nullptr);
  worksheet_write_url(second, 0, 1, "https://example.com/track?track_id=7", nullptr);
  // This is an internal link to another sheet; the reader reports its target with a leading #.
  worksheet_write_url(second, 2, 0, "internal:歌单!A1", nullptr);
  worksheet_write_formula_str(second, 3, 0, "=\"a\"&\"b\"", nullptr, "ab");
  worksheet_write_formula_num(second, 4, 0, "=1+1", nullptr, 2);
  worksheet_activate(second);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  XlsxReader reader(path);
  EXPECT_EQ(reader.sheet_names(), (std::vector<std::string>{"歌单", "Sheet1"}));
  // Index 1 is the second sheet, which worksheet_activate made active.
  EXPECT_EQ(reader.active_sheet(), 1u);
  EXPECT_TRUE(reader.has_sheet("歌单"));
  EXPECT_FALSE(reader.has_sheet("Sheet2"));
  auto sheet = reader.read_sheet("Sheet1");
  // Sheet1 has four rows because row index 1 was never written and is not reported. That shifts
  // rows[2] and rows[3] to the formulas written at indexes 3 and 4.
  ASSERT_EQ(sheet.rows.size(), 4u);
  EXPECT_EQ(sheet.rows[0].at(1), "https://example.com/track?track_id=7");
  EXPECT_EQ(sheet.rows[2].at(0), "ab");
  EXPECT_EQ(sheet.rows[3].at(0), "2");
  // hyperlink takes a one-based row and a zero-based column: B1 is (1, 1) and A3 is (3, 0).
  EXPECT_EQ(sheet.hyperlink(1, 1).value_or(""), "https://example.com/track?track_id=7");
  EXPECT_EQ(sheet.hyperlink(3, 0).value_or(""), "#歌单!A1");
  // A1 of Sheet1 was never written and has no link.
  EXPECT_FALSE(sheet.hyperlink(1, 0).has_value());
  auto rows = all_rows(reader, "歌单");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "42");
}

TEST(XlsxReader, CallbackCanStopEarly) {
  TempDir dir;
  auto path = dir.path() / "stop.xlsx";
  write_raw_workbook(path, {mixed_sheet()}, mixed_shared());
  XlsxReader reader(path);
  int calls = 0;
  // The callback returns true on its first call and false on its second, so reading stops after
  // two of the four rows.
  reader.for_each_row("数据", [&](const XlsxRow&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(XlsxReader, AgreesWithOpenpyxlOnTheSameWorkbook) {
  TempDir dir;
  auto path = dir.path() / "cross.xlsx";
  RawSheet s = mixed_sheet();
  // Leave out the booleans, floats and errors, which Python shows its own way.
  s.body =
      "<dimension ref=\"A1\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"D1\" t=\"inlineStr\">"
      "<is><r><t>行</t></r><r><t>内</t></r></is></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>12345</v></c><c r=\"B2\" t=\"str\"><f>A1</f></c></row>"
      "<row r=\"7\"><c r=\"C7\" t=\"s\"><v>2</v></c></row></sheetData>";
  // Row 7 leaves rows 3 to 6 missing, so the comparison also covers gap filling.
  write_raw_workbook(path, {s}, mixed_shared());
  auto out = dir.path() / "openpyxl.json";
  std::string script = dir.path() / "dump.py";
  // The script loads the file read-only with cached formula values, takes the active sheet, and
  // dumps every row as strings, with None written as empty.
  std::ofstream(script) << "import json, sys, openpyxl\n"
                           "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
                           "ws = wb.active\n"
                           "ws.reset_dimensions()\n"
                           "rows = [['' if v is None else str(v) for v in r] for r in ws.iter_rows(values_only=True)]\n"
                           "json.dump(rows, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)\n";
  // The command needs python3 with openpyxl at this path; a non-zero exit fails the test here.
  std::string command = "/usr/bin/python3 '" + script + "' '" + path.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto expected = quorvane::core::parse_json(*read_file(out));
  XlsxReader reader(path);
  std::vector<std::vector<std::string>> ours;
  reader.for_each_row("数据", [&](const XlsxRow& row) {
    // openpyxl pads every row to the widest one and fills skipped rows.
    while (ours.size() + 1 < row.number) ours.emplace_back();
    ours.push_back(row.cells);
    return true;
  });
  // Row counts must agree after padding. Columns are compared only up to openpyxl's width, and
  // cells missing on this side count as empty.
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t r = 0; r < ours.size(); ++r) {
    for (size_t c = 0; c < expected[r].size(); ++c) {
      std::string mine = c < ours[r].size() ? ours[r][c] : "";
      EXPECT_EQ(expected[r][c].get<std::string>(), mine) << "row " << r << " column " << c;
    }
  }
}

TEST(XlsxReader, RefusesDocumentTypeDeclarations) {
  TempDir dir;
  auto path = dir.path() / "laughs.xlsx";
  auto parts = quorvane::testing::raw_workbook_parts({{"S", "<sheetData/>", ""}}, {});
  for (auto& [name, data] : parts) {
    if (name == "xl/sharedStrings.xml") {
      // The shared strings become a document that declares nested entities; the reader must refuse
      // the declaration itself instead of expanding it.
      data =
          "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
          "\"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">]><sst><si><t>&lol2;</t></si></sst>";
    }
  }
  quorvane::testing::write_zip(path, parts);
  XlsxReader reader(path);
  // Any exception other than XlsxError leaves the test as an error.
  try {
    all_rows(reader, "S");
    FAIL() << "a document type declaration was accepted";
  } catch (const XlsxError& e) {
    EXPECT_NE(std::string(e.what()).find("document type declaration"), std::string::npos) << e.what();
  }
}

TEST(XlsxReader, DamagedOrForeignFilesGiveAClearError) {
  TempDir dir;
  auto good = dir.path() / "good.xlsx";
  write_raw_workbook(good, {mixed_sheet()}, mixed_shared());
  std::string bytes = *read_file(good);

  struct Case {
    const char* name;
    std::string content;
    const char* expected;  // part of the message
  };
  // A plain text file, an empty file and a zip cut in half all fail with the same message.
  std::vector<Case> cases = {
      {"text.xlsx", "歌曲名,艺人\n星河,林\n", "not a readable workbook"},
      {"empty.xlsx", "", "not a readable workbook"},
      {"truncated.xlsx", bytes.substr(0, bytes.size() / 2), "not a readable workbook"},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / c.name;
    atomic_write_file(path, c.content);
    // Opening and reading both sit inside the try, so the test does not depend on which step finds
    // the damage.
    try {
      XlsxReader reader(path);
      all_rows(reader, "数据");
      ADD_FAILURE() << c.name << " was read";
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // Well-formed zips with broken or missing parts.
  struct PartCase {
    const char* name;
    std::string sheet_body;
    std::vector<std::string> shared;
    const char* expected;
  };
  // These zips are valid, so construction succeeds and the errors appear only on reading. The
  // three faults are an unclosed c element, shared-string index 5 with only one entry, and column
  // XFE, one past XFD.
  std::vector<PartCase> part_cases = {
      {"badxml.xlsx", "<sheetData><row><c><v>1</v></row></sheetData>", {}, "XML error"},
      {"index.xlsx", "<sheetData><row><c t=\"s\"><v>5</v></c></row></sheetData>", {"<t>a</t>"}, "shared string"},
      {"column.xlsx", "<sheetData><row><c r=\"XFE1\"><v>1</v></c></row></sheetData>", {}, "column"},
  };
  for (const auto& c : part_cases) {
    auto path = dir.path() / c.name;
    write_raw_workbook(path, {{"数据", c.sheet_body, ""}}, c.shared);
    XlsxReader reader(path);
    try {
      all_rows(reader, "数据");
      ADD_FAILURE() << c.name << " was read";
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // A zip that is no workbook, a missing file, an unknown sheet.
  auto foreign = dir.path() / "foreign.xlsx";
  quorvane::testing::write_zip(foreign, {{"readme.txt", "hello"}});
  // A valid zip without workbook parts already fails in the constructor.
  EXPECT_THROW(XlsxReader{foreign}, XlsxError);
  EXPECT_THROW(XlsxReader{dir.path() / "missing.xlsx"}, XlsxError);
  XlsxReader reader(good);
  EXPECT_THROW(all_rows(reader, "Sheet9"), XlsxError);
  // from_bytes reads a workbook from memory; the first 100 bytes of a zip are not enough.
  EXPECT_THROW(XlsxReader::from_bytes(bytes.substr(0, 100)), XlsxError);
  // The full bytes give the same four rows as reading the file.
  EXPECT_EQ(all_rows(*std::make_unique<XlsxReader>(XlsxReader::from_bytes(bytes)), "数据").size(), 4u);
}

TEST(XlsxReader, NumberTextAndReferences) {
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {{"12345", "12345"}, {"12345.0", "12345"}, {"-7", "-7"},     {"1.5E3", "1500"},
               {"0.1", "0.1"},     {"1e20", "1e+20"},    {"007", "7"},     {"abc", "abc"},
               {"", ""},           {"  3 ", "3"},        {"2.50", "2.5"}, {"+4", "4"}};
  // Stored number text is shown in shortest form, for example 2.50 as 2.5, 007 as 7 and 1e20 as
  // 1e+20. Text that is not a number passes through unchanged, and surrounding blanks are trimmed.
  for (const auto& c : cases) EXPECT_EQ(xlsx_number_text(c.stored), c.shown) << c.stored;
  // Column letters map to zero-based indexes. AB is 1*26 + 2 - 1 = 27, and XFD at 16383 is the
  // largest accepted. Lower-case letters are refused.
  EXPECT_EQ(xlsx_column_index("A"), 0u);
  EXPECT_EQ(xlsx_column_index("AB"), 27u);
  EXPECT_EQ(xlsx_column_index("XFD"), 16383u);
  EXPECT_FALSE(xlsx_column_index("XFE").has_value());
  EXPECT_FALSE(xlsx_column_index("a").has_value());
  // Dollar signs are accepted. The pair holds the one-based row first and the zero-based column
  // second, so $C$12 gives 12 and 2. Row 0 and a reference with no column are refused.
  auto ref = xlsx_parse_ref("$C$12");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->first, 12u);
  EXPECT_EQ(ref->second, 2u);
  EXPECT_FALSE(xlsx_parse_ref("C0").has_value());
  EXPECT_FALSE(xlsx_parse_ref("12").has_value());
}

TEST(XlsxReader, XmlSyntaxAcceptedAndRefused) {
  TempDir dir;
  // Accepted forms: references, CDATA, comments, processing instructions,
  // single-quoted attributes, a byte-order mark, CR LF line ends.
  struct Good {
    const char* name;
    std::string sheet_body;
    std::string shown;
  };
  // In the crlf case both CR LF and a lone CR come out as LF.
  std::vector<Good> good = {
      {"refs", "<sheetData><row><c t='inlineStr'><is><t>A&amp;B &lt;&#x4E2D;&#25991;&gt;&quot;&apos;</t></is></c></row>"
               "</sheetData>",
       "A&B <中文>\"'"},
      {"cdata", "<sheetData><row><c t=\"inlineStr\"><is><t><![CDATA[<b>&x]]></t></is></c></row></sheetData>", "<b>&x"},
      {"comment", "<!-- a <comment> --><sheetData><?pi x?><row><c t=\"inlineStr\"><is><t>a<!-- b -->c</t></is></c>"
                  "</row></sheetData>",
       "ac"},
      {"crlf", "<sheetData><row><c t=\"inlineStr\"><is><t>a\r\nb\rc</t></is></c></row></sheetData>", "a\nb\nc"},
  };
  // Each case is its own workbook whose single inline-string cell must read as shown.
  for (const auto& g : good) {
    auto path = dir.path() / (std::string(g.name) + ".xlsx");
    auto parts = quorvane::testing::raw_workbook_parts({{"S", g.sheet_body, ""}}, {});
    // Only the comment case also gets a byte-order mark, so one file covers both forms.
    if (std::string(g.name) == "comment") {
      for (auto& [part, data] : parts) {
        if (part == "xl/worksheets/sheet1.xml") data = "\xEF\xBB\xBF" + data;  // with a byte-order mark
      }
    }
    quorvane::testing::write_zip(path, parts);
    XlsxReader reader(path);
    auto rows = all_rows(reader, "S");
    ASSERT_EQ(rows.size(), 1u) << g.name;
    EXPECT_EQ(rows[0].at(0), g.shown) << g.name;
  }

  struct Bad {
    const char* name;
    std::string sheet_xml;  // the whole part
  };
  std::string head = std::string("<?xml version=\"1.0\"?><worksheet xmlns=\"") + quorvane::testing::MAIN_NS + "\">";
  // Every bad part must fail with a message naming the sheet part. The faults are a truncated
  // document, an undeclared named entity, a refused character reference, a second root element,
  // text after the root, an unquoted attribute value, an empty part and UTF-16 input.
  std::vector<Bad> bad = {
      {"truncated", head + "<sheetData><row><c><v>1</v></c>"},
      {"entity", head + "<sheetData><row><c t=\"inlineStr\"><is><t>&nbsp;</t></is></c></row></sheetData></worksheet>"},
      {"charref", head + "<sheetData><row><c t=\"inlineStr\"><is><t>&#xD800;</t></is></c></row></sheetData></worksheet>"},
      {"junk", head + "<sheetData/></worksheet><worksheet/>"},
      {"text", head + "<sheetData/></worksheet>trailing"},
      {"attr", head + "<sheetData><row r=1/></sheetData></worksheet>"},
      {"empty", ""},
      {"utf16", std::string("\xFF\xFE<\0w\0", 6)},
  };
  for (const auto& b : bad) {
    auto path = dir.path() / (std::string(b.name) + ".xlsx");
    auto parts = quorvane::testing::raw_workbook_parts({{"S", "", ""}}, {});
    for (auto& [part, data] : parts) {
      if (part == "xl/worksheets/sheet1.xml") data = b.sheet_xml;
    }
    quorvane::testing::write_zip(path, parts);
    // Construction succeeds for each of these; the XML error appears only once the sheet is read.
    XlsxReader reader(path);
    try {
      all_rows(reader, "S");
      ADD_FAILURE() << b.name << " was read";
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find("XML error in xl/worksheets/sheet1.xml"), std::string::npos)
          << b.name << ": " << e.what();
    }
  }
}
