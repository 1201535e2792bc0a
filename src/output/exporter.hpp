// The evidence workbook: one sheet per platform in the column layout of the
// rights holder's tracking spreadsheet, plus one sheet of collected comments.
//
// `build_evidence_workbook` is pure (no database, no globals) and safe from
// any thread; the rows are the export rows of the store (JSON objects).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::output {

inline constexpr const char* XLSX_MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct CommentRecord {
  std::string source;
  std::string content;
  std::string author;
  Json likes;    // number or null
  Json replies;  // number or null
  std::string published_at;
  std::string source_id;
  std::string url;
  std::string updated_at;
  std::string created_at;
};

struct CommentEntry {
  long long id = 0;
  std::string song;
  std::string artist;
  std::vector<CommentRecord> comments;
};

struct SheetTemplate {
  std::string platform;
  std::string title;
  std::vector<std::string> header_row;
  std::vector<std::string> detail_row;
  std::vector<double> widths;
  std::vector<std::string> merged_ranges;  // "W1:Y1"
};

// The six platform sheet templates in workbook order.
const std::vector<SheetTemplate>& sheet_templates();

// Link text: "《title》@label url", or "label url" without a title; "" without url.
std::string link_text(const std::string& url, const std::string& title, const std::string& fallback_title,
                      const std::string& label);

// The xlsx package bytes. Throws std::runtime_error when the package cannot be written.
std::string build_evidence_workbook(const Json& rows, const std::vector<CommentEntry>& comment_entries);

}  // namespace quorvane::output
