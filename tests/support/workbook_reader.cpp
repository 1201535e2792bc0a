/*
 * Reads workbooks through an external Python script run by the shell, capturing its JSON on
 * standard output and its message on standard error in temporary files, then looks up sheets and
 * cells in the returned JSON.
 */
#include "workbook_reader.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/encoding.hpp"
#include "core/fs.hpp"

namespace quorvane::testing {

Json read_workbook(const std::filesystem::path& path) {
  auto out = std::filesystem::temp_directory_path() / ("wbread-" + core::random_hex(8) + ".json");
  auto err = out;
  err += ".err";
  // Every path is wrapped in single quotes for the shell; output and error files share one random
  // stem.
  std::string cmd = std::string("/usr/bin/python3 '") + QUORVANE_SOURCE_DIR + "/tests/support/read_workbook.py' '" +
                    path.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  auto text = core::read_file(out);
  auto message = core::read_file(err);
  // Both temporary files are removed before any throw.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  // A nonzero exit or missing output throws with the reader's error text.
  if (rc != 0 || !text) throw std::runtime_error("reader refused workbook: " + message.value_or(""));
  return Json::parse(*text);
}

const Json& workbook_sheet(const Json& book, const std::string& sheet) {
  for (const auto& s : book.at("sheets")) {
    if (s.at("title") == sheet) return s;
  }
  // A missing sheet throws instead of returning a reference.
  throw std::runtime_error("no sheet " + sheet);
}

const Json& workbook_cell(const Json& book, const std::string& sheet, const std::string& ref) {
  // A static null Json lets an absent cell still be returned by reference.
  static const Json none;
  const auto& cells = workbook_sheet(book, sheet).at("cells");
  auto it = cells.find(ref);
  return it == cells.end() ? none : *it;
}

}  // namespace quorvane::testing
