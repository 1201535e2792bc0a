// Saving an exported workbook from the desktop window: the bridge that
// fetches the workbook from the host's own export route, checks that it is a
// complete xlsx package, asks the user for a place and writes it atomically.
//
// The window supplies the save dialog; everything else is portable.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::host {

// A refusal with its user-facing message.
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws WorkbookError when `body` is not a complete workbook package.
void validate_workbook(const std::string& body);

// Validates, then writes through a fresh ".music-export-*.tmp" file beside
// `path` and one rename. Throws WorkbookError / std::runtime_error; `path`
// is untouched on failure and no temporary file remains.
void atomic_save_workbook(const std::filesystem::path& path, const std::string& body);

struct FetchedWorkbook {
  std::string body;
  std::string suggested_name;
};

// GET `relative_url` (path exactly /api/export.xlsx) from 127.0.0.1:`port`.
// `credentials` is "username:password" or empty.
FetchedWorkbook fetch_export_workbook(int port, const std::string& credentials, const std::string& relative_url);

// The chosen paths of the save dialog (empty when the user cancelled).
using SaveDialog = std::function<std::vector<std::string>(const std::string& suggested_name)>;

class DesktopExports {
 public:
  DesktopExports(int port, std::string credentials);
  DesktopExports(const DesktopExports&) = delete;
  DesktopExports& operator=(const DesktopExports&) = delete;

  // Gives the bridge its window (the dialog it opens). Before this, saves fail.
  void set_window(SaveDialog dialog);
  // The result object for the page: {"ok": true, "path", "bytes"},
  // {"ok": false, "cancelled": true} or {"ok": false, "error"}.
  Json save_export(const std::string& relative_url);

 private:
  int port_;
  std::string credentials_;
  std::mutex window_mutex_;
  SaveDialog dialog_;
  std::mutex save_mutex_;
};

}  // namespace quorvane::host
