// libFuzzer target: any byte string handed to the workbook reader must end
// in a workbook or an XlsxError, never a crash, a leak or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/xlsx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvane::core::XlsxError;
  using quorvane::core::XlsxReader;
  try {
    XlsxReader reader = XlsxReader::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& name : reader.sheet_names()) {
      try {
        auto sheet = reader.read_sheet(name);
        for (const auto& row : sheet.rows) {
          if (!row.cells.empty()) (void)sheet.hyperlink(row.number, row.cells.size() - 1);
        }
      } catch (const XlsxError&) {
      }
    }
  } catch (const XlsxError&) {
  }
  return 0;
}
