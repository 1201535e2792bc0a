// The catalog generator writes the three catalogs in their exact layouts;
// checked with our reader, the raw parts, and openpyxl as an independent reader.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/xlsx_reader.hpp"
#include "matching/piracy.hpp"
#include "matching/qishui_catalog.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorvane;
using quorvane::testing::TempDir;

namespace {

// Builds the generator's path from QUORVANE_BINARY_DIR, a value fixed at build time, so these
// tests can run only after the generate_catalogs tool exists in the same build tree.
fs::path generator() { return fs::path(QUORVANE_BINARY_DIR) / "tools" / "generate_catalogs"; }

void generate(const fs::path& out) {
  ASSERT_TRUE(fs::exists(generator())) << "build the generate_catalogs target first";
  // The --rows 30,20,25 argument sets the data rows of the three catalogs, and every count below
  // follows from it: 31, 21 and 26 rows with headers, 50 authorized rows once both authorized
  // files are merged, and 25 entries in the third catalog. Output is discarded; only a zero exit
  // status counts.
  std::string command = "'" + generator().string() + "' '" + out.string() + "' --rows 30,20,25 > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Reads one member of the xlsx zip archive in 64 KiB chunks until zip_fread returns zero or an
// error. When the archive or member cannot be opened it returns an empty string, so a caller's
// find() then fails.
std::string zip_part(const fs::path& file, const std::string& part) {
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!zip) return "";
  std::string out;
  if (zip_file_t* f = zip_fopen(zip, part.c_str(), 0)) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  // The archive was opened read-only, so discarding it releases it without writing anything back.
  zip_discard(zip);
  return out;
}

// Gathers the cell values of every row of one sheet, header included; the callback returns true
// after each row, and the row counts asserted below rely on all rows being collected.
std::vector<std::vector<std::string>> rows_of(const fs::path& file, const std::string& sheet) {
  core::XlsxReader reader(file);
  std::vector<std::vector<std::string>> rows;
  reader.for_each_row(sheet, [&](const core::XlsxRow& row) {
    rows.push_back(row.cells);
    return true;
  });
  return rows;
}

}  // namespace

TEST(GenerateCatalogs, WritesTheShippedLayouts) {
  TempDir dir;
  generate(dir.path());
  auto main_file = dir.path() / "authorized_catalog.xlsx";
  auto update_file = dir.path() / "authorized_catalog_20260807.xlsx";
  auto qishui_file = dir.path() / "qishui_version_catalog.xlsx";

  core::XlsxReader main_reader(main_file);
  EXPECT_EQ(main_reader.sheet_names(), std::vector<std::string>{"歌单"});
  auto main_rows = rows_of(main_file, "歌单");
  ASSERT_EQ(main_rows.size(), 31u);
  EXPECT_EQ(main_rows[0], (std::vector<std::string>{"歌曲ID", "歌曲名", "艺人", "专辑", "版本", "版权公司", "词作者",
                                                    "曲作者"}));
  EXPECT_EQ(main_rows[1][0], "100000");  // a number cell, shown without ".0"

  core::XlsxReader update_reader(update_file);
  // The update file keeps two sheets: 20 data rows across 15 columns, then a sheet of lookup
  // formulas checked both through cached values and through the raw sheet XML.
  EXPECT_EQ(update_reader.sheet_names(), (std::vector<std::string>{"Sheet1", "Sheet2"}));
  auto update_rows = rows_of(update_file, "Sheet1");
  ASSERT_EQ(update_rows.size(), 21u);
  EXPECT_EQ(update_rows[0].size(), 15u);
  EXPECT_EQ(update_rows[0][2], "歌手");
  auto claims = rows_of(update_file, "Sheet2");
  ASSERT_GT(claims.size(), 1u);
  EXPECT_FALSE(claims[1][1].empty());  // lookup formulas carry cached values
  EXPECT_NE(zip_part(update_file, "xl/worksheets/sheet2.xml").find("<f>VLOOKUP("), std::string::npos);

  core::XlsxReader qishui_reader(qishui_file);
  ASSERT_EQ(qishui_reader.sheet_names().size(), 1u);
  // The sheet is chosen through active_sheet(), which is also what openpyxl's wb.active opens
  // below.
  auto sheet = qishui_reader.read_sheet(qishui_reader.sheet_names()[qishui_reader.active_sheet()]);
  // The declared dimension stays A1 although the sheet holds 26 rows and 8 columns, which is why
  // the openpyxl script calls reset_dimensions() before iterating.
  EXPECT_EQ(sheet.dimension, "A1");
  ASSERT_EQ(sheet.rows.size(), 26u);
  EXPECT_EQ(sheet.rows[0].cells,
            (std::vector<std::string>{"", "Meta Song ID", "汽水链接", "歌曲名", "展示艺人名", "专辑名",
                                      "luna_playable_flag", "音频时长"}));
  EXPECT_NE(sheet.rows[1].at(0).find("/qishui/share/track"), std::string::npos);
  EXPECT_TRUE(core::ends_with(sheet.rows[1].at(0), "track_id="));
  EXPECT_EQ(sheet.rows[1].at(2), "");  // link formula without a cached value
  std::string xml = zip_part(qishui_file, "xl/worksheets/sheet1.xml");
  // The prefix column A is hidden with zero width, and C2 is a HYPERLINK formula joining A2 and B2
  // with no cached value, so our reader returns an empty cell for it.
  EXPECT_NE(xml.find("<col min=\"1\" max=\"1\" width=\"0\" hidden=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("<c r=\"C2\" t=\"str\"><f>HYPERLINK(A2&amp;B2,A2&amp;B2)</f></c>"), std::string::npos);

  // The catalogs load as the application reads them.
  auto catalog = matching::load_authorized_catalog_files({main_file, update_file});
  EXPECT_EQ(catalog.row_count, 50);
  // The loader caches the catalog, so the cache is dropped first to force a read of this file and
  // again afterwards so no later test sees these entries.
  matching::drop_qishui_catalog_cache();
  auto entries = matching::load_qishui_version_catalog(qishui_file);
  ASSERT_EQ(entries->size(), 25u);
  // Each entry's url is the column A prefix with its id appended, the same join the HYPERLINK
  // formula makes.
  EXPECT_EQ((*entries)[0].url, sheet.rows[1].at(0) + (*entries)[0].id);
  matching::drop_qishui_catalog_cache();

  // An independent reader sees the same headers and row counts.
  auto out = dir.path() / "openpyxl.json";
  auto script = dir.path() / "check.py";
  // The script opens each workbook read-only, reads its active sheet, and records the row count
  // and the first row as strings in a JSON object keyed by file name.
  std::ofstream(script) << "import json, sys, openpyxl\n"
                           "res = {}\n"
                           "for name in ['authorized_catalog.xlsx', 'authorized_catalog_20260807.xlsx',"
                           " 'qishui_version_catalog.xlsx']:\n"
                           "    wb = openpyxl.load_workbook(sys.argv[1] + '/' + name, read_only=True)\n"
                           "    ws = wb.active\n"
                           "    ws.reset_dimensions()\n"
                           "    rows = list(ws.iter_rows(values_only=True))\n"
                           "    res[name] = [len(rows), ['' if v is None else str(v) for v in rows[0]]]\n"
                           "json.dump(res, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)\n";
  std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + dir.path().string() + "' '" + out.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto seen = core::parse_json(*core::read_file(out));
  // These counts include the header row, so they equal our reader's counts above.
  EXPECT_EQ(seen["authorized_catalog.xlsx"][0], 31);
  EXPECT_EQ(seen["authorized_catalog.xlsx"][1][1], "歌曲名");
  EXPECT_EQ(seen["authorized_catalog_20260807.xlsx"][0], 21);
  EXPECT_EQ(seen["authorized_catalog_20260807.xlsx"][1][14], "邻接权版权");
  EXPECT_EQ(seen["qishui_version_catalog.xlsx"][0], 26);
  EXPECT_EQ(seen["qishui_version_catalog.xlsx"][1][1], "Meta Song ID");
}

// Two runs into separate folders must give identical cell values for the main and third catalogs;
// each file is read by the first sheet name of the copy in a.
TEST(GenerateCatalogs, RowsAreTheSameOnEveryRun) {
  TempDir a, b;
  generate(a.path());
  generate(b.path());
  for (const char* name : {"authorized_catalog.xlsx", "qishui_version_catalog.xlsx"}) {
    core::XlsxReader reader(a.path() / name);
    std::string sheet = reader.sheet_names()[0];
    EXPECT_EQ(rows_of(a.path() / name, sheet), rows_of(b.path() / name, sheet)) << name;
  }
}
