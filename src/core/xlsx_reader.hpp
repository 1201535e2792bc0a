// Streaming reader of Office Open XML workbooks (.xlsx): opens the zip
// container with libzip and scans the XML parts one chunk at a time with a
// small scanner of its own (no entity definitions, no document types), so a
// sheet of tens of thousands of rows is read without holding its XML.
//
// What it gives: sheet names and the active sheet; cell values as the text a
// person sees (shared strings with their rich-text runs joined, inline
// strings, numbers without a trailing ".0", cached formula results; a formula
// without a cached value reads as empty); hyperlink targets; and every row that
// is present in the sheet, whatever its declared dimension says.
//
// It refuses any document type declaration (no entity expansion) and reports a
// damaged or foreign file with XlsxError. A reader object is not shared between
// threads; separate objects on the same file are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row as it is streamed: its 1-based row number and its cells by 0-based
// column, padded with empty texts up to the last column present.
struct XlsxRow {
  std::uint32_t number = 0;
  std::vector<std::string> cells;
  // The cell text at a 0-based column ("" past the end).
  const std::string& at(size_t column) const;
};

struct XlsxHyperlink {
  std::string ref;     // the cell or range as written ("C2", "A1:B3")
  std::string target;  // external target, or "#" + location for an internal link
};

// A whole sheet read into memory (for small sheets and tests).
struct XlsxSheet {
  std::string name;
  std::string dimension;  // the declared dimension, informational only
  std::vector<XlsxRow> rows;
  std::vector<XlsxHyperlink> hyperlinks;
  // Hyperlink target of a cell by 1-based row number and 0-based column.
  std::optional<std::string> hyperlink(std::uint32_t row_number, size_t column) const;
};

class XlsxReader {
 public:
  // Opens a workbook file; throws XlsxError when it is missing, not a zip
  // archive, or lacks a readable workbook part.
  explicit XlsxReader(const std::filesystem::path& path);
  // Opens a workbook held in memory (the bytes are copied).
  static XlsxReader from_bytes(std::string_view bytes);
  ~XlsxReader();
  XlsxReader(XlsxReader&&) noexcept;
  XlsxReader& operator=(XlsxReader&&) noexcept;

  const std::vector<std::string>& sheet_names() const;
  // Index into sheet_names() of the sheet shown when the workbook opens.
  size_t active_sheet() const;
  bool has_sheet(std::string_view name) const;

  // Streams the rows of a sheet in file order. Returning false from the
  // callback stops reading early. Throws XlsxError for an unknown sheet or a
  // damaged part.
  using RowCallback = std::function<bool(const XlsxRow&)>;
  void for_each_row(std::string_view sheet_name, const RowCallback& callback);
  // Reads a whole sheet with its hyperlinks.
  XlsxSheet read_sheet(std::string_view sheet_name);

 private:
  XlsxReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "A" -> 0, "AB" -> 27; none for anything that is not 1-3 capital letters
// within the sheet's column limit.
std::optional<size_t> xlsx_column_index(std::string_view letters);
// Parses "B12" into (row number 12, column 1).
std::optional<std::pair<std::uint32_t, size_t>> xlsx_parse_ref(std::string_view ref);
// A stored number as a person sees it: "12345.0" -> "12345", "1.5E3" -> "1500".
std::string xlsx_number_text(std::string_view stored);

}  // namespace quorvane::core
