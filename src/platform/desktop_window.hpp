// The desktop window: one embedded web view showing the host's page, with
// the page bridge through which the page saves exported workbooks.
//
// Implemented per system (GTK/WebKitGTK on Linux, WebView2 on Windows).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::platform {

struct DesktopWindowSettings {
  std::string title;
  std::string url;  // the page; links to other origins open in the system browser
  int width = 1440;
  int height = 920;
  int min_width = 1024;
  int min_height = 700;
  std::string background = "#f5f7f6";
  std::filesystem::path storage_dir;  // cookies, local storage, cache
};

// Opens the system's save dialog for a workbook (single type "Excel (*.xlsx)")
// and returns the chosen paths, none when cancelled. Callable from any thread;
// the dialog itself runs on the window's thread.
using SaveDialogFunction = std::function<std::vector<std::string>(const std::string& suggested_name)>;

// The page's `save_export(relative_url)`: answers the result object as JSON
// text. Called on a thread of the window's own, never on the window's thread.
using SaveExportHandler = std::function<std::string(const std::string& relative_url)>;

// Called once the window exists, before its loop runs, with the window's dialog.
using WindowCreated = std::function<void(SaveDialogFunction)>;

// Runs the window until the user closes it (or the process is asked to stop
// by SIGINT/SIGTERM). Returns "" after a normal close, else why the window
// could not be shown (no display, engine missing).
std::string run_desktop_window(const DesktopWindowSettings& settings, SaveExportHandler save_export,
                               WindowCreated on_created);

}  // namespace quorvane::platform
