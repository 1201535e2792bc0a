// Reads a workbook back with the independent openpyxl reader
// (tests/support/read_workbook.py) and returns its JSON description.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace quorvane::testing {

// Throws std::runtime_error (with the reader's message) when the reader refuses the file.
Json read_workbook(const std::filesystem::path& path);

// Cell description of one sheet ("A1" -> {...}); null Json when the cell is absent.
const Json& workbook_cell(const Json& book, const std::string& sheet, const std::string& ref);
const Json& workbook_sheet(const Json& book, const std::string& sheet);

}  // namespace quorvane::testing
