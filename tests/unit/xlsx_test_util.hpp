// Small workbooks for tests: raw parts zipped with libzip (to control every
// byte of the XML), and simple catalogs written with libxlsxwriter.
#pragma once

#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Stores the parts as zip entries in vector order and replaces any file already at path.
// zip_source_buffer gets freep 0, so libzip reads the caller's strings in place until zip_close
// writes the archive; `parts` must stay alive for the whole call.
inline void write_zip(const std::filesystem::path& path, const Parts& parts) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("cannot create zip");
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(zip, data.data(), data.size(), 0);
    if (!src || zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A failed add discards the archive, so this call writes nothing to path before it throws.
      zip_discard(zip);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(zip) < 0) throw std::runtime_error("cannot write zip");
}

// One worksheet to zip. name goes verbatim into the name attribute in workbook.xml. body goes
// between the worksheet tags and rels between the Relationships tags, both unescaped.
struct RawSheet {
  std::string name;
  std::string body;  // the worksheet element's content (dimension, sheetData, hyperlinks...)
  std::string rels;  // the sheet's relationship elements, if any
};

// Declared inline, so each test file that includes this header shares one definition.
inline const char* const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const char* const REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The parts of a workbook with the given sheets and shared-string items
// (each item is the inner XML of one <si>).
inline Parts raw_workbook_parts(const std::vector<RawSheet>& sheets, const std::vector<std::string>& shared_items,
                                int active_tab = 0) {
  // Sheet i becomes part number i+1 throughout. For example, the second sheet gets sheet2.xml,
  // relationship rId2 and sheetId 2, and the workbook's r:id ties these together.
  Parts parts;
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  std::string rels = "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string list;
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(REL_NS) + "/worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    list += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + std::string(MAIN_NS) +
                           "\" xmlns:r=\"" + REL_NS + "\">" + sheets[i].body + "</worksheet>");
    // A sheet with empty rels gets no .rels part at all, rather than an empty one.
    if (!sheets[i].rels.empty()) {
      parts.emplace_back("xl/worksheets/_rels/sheet" + n + ".xml.rels",
                         "<?xml version=\"1.0\"?><Relationships "
                         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                             sheets[i].rels + "</Relationships>");
    }
  }
  // The shared-strings relationship uses the fixed id rIdS, which cannot clash with the numbered
  // sheet ids.
  rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(REL_NS) +
          "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  types += "</Types>";
  // The sharedStrings part is always written. With no items it is an empty <sst>, and its Override
  // in the content types still holds.
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"" + std::string(MAIN_NS) + "\">";
  for (const auto& item : shared_items) sst += "<si>" + item + "</si>";
  sst += "</sst>";
  // The package-level parts come after all sheet parts, and the zip entries keep this order.
  parts.emplace_back("[Content_Types].xml", types);
  parts.emplace_back("_rels/.rels",
                     "<?xml version=\"1.0\"?><Relationships "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                     "Id=\"rId1\" Type=\"" +
                         std::string(REL_NS) + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // active_tab is written as given and not checked against the sheet count.
  parts.emplace_back("xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" +
                                            std::string(MAIN_NS) + "\" xmlns:r=\"" + REL_NS +
                                            "\"><bookViews><workbookView activeTab=\"" + std::to_string(active_tab) +
                                            "\"/></bookViews><sheets>" + list + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
  parts.emplace_back("xl/sharedStrings.xml", sst);
  return parts;
}

// The temporary Parts lives until write_zip returns, which keeps the buffers valid that write_zip
// reads in place.
inline void write_raw_workbook(const std::filesystem::path& path, const std::vector<RawSheet>& sheets,
                               const std::vector<std::string>& shared_items = {}, int active_tab = 0) {
  write_zip(path, raw_workbook_parts(sheets, shared_items, active_tab));
}

// A one-sheet table written by libxlsxwriter: first row headers, then rows;
// every value is written as a string.
using Table = std::vector<std::vector<std::string>>;
inline void write_table_xlsx(const std::filesystem::path& path, const std::string& sheet_name, const Table& rows,
                             const std::vector<std::pair<std::string, Table>>& more_sheets = {}) {
  // workbook_new gives NULL when the workbook cannot be created. The file itself is written only
  // by workbook_close.
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) throw std::runtime_error("workbook_new failed");
  // Adds one worksheet and places table[r][c] at zero-based row r, column c, so table[1][2]
  // becomes cell C2. Empty strings are skipped and leave no cell, and rows may differ in length.
  auto fill = [&](const std::string& name, const Table& table) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
    for (size_t r = 0; r < table.size(); ++r) {
      for (size_t c = 0; c < table[r].size(); ++c) {
        if (table[r][c].empty()) continue;
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), table[r][c].c_str(), nullptr);
      }
    }
  };
  // The main table is added first, so it is the first tab, followed by more_sheets in order.
  fill(sheet_name, rows);
  for (const auto& [name, table] : more_sheets) fill(name, table);
  // workbook_close writes the file and frees wb. Any status other than LXW_NO_ERROR throws.
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close failed");
}

}  // namespace quorvane::testing
