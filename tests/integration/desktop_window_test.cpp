// The desktop window under a virtual X display: it opens on the host's page,
// the page reaches the save bridge, and saves write complete workbooks or
// fail with their messages without leaving files behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <algorithm>
#include <map>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "output/exporter.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/workbook_reader.hpp"

using namespace quorvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every window test skips when this binary is missing.
const char* const XVFB = "/usr/bin/Xvfb";

class VirtualDisplay {
 public:
  VirtualDisplay() {
    // Tries display numbers from a random start between 90 and 189 in steps of 7 while below 400;
    // a start of 95 tries 95, 102, 109 and so on up to 396. Numbers whose socket or lock file
    // exists are skipped; if no server comes up, name_ stays empty.
    for (int n = 90 + static_cast<int>(std::hash<std::string>{}(core::random_hex(4)) % 100); n < 400; n += 7) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      platform::ProcessOptions options;
      options.argv = {XVFB, ":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
      process_ = platform::start_process(options);
      // Polls up to 100 times at 100 ms, about 10 seconds, for the display socket; a server that
      // exits early moves the search on to the next number.
      for (int i = 0; i < 100; ++i) {
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          name_ = ":" + std::to_string(n);
          return;
        }
        if (process_->wait(100ms)) break;  // it died (display taken): next number
      }
      process_.reset();
    }
  }
  ~VirtualDisplay() {
    // Asks Xvfb to stop, and kills it if it has not exited within 5 seconds.
    if (process_) {
      process_->terminate();
      if (!process_->wait(5s)) process_->kill();
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<platform::Process> process_;
  std::string name_;
};

struct WindowRun {
  std::vector<Json> results;
  bool snapshot = false;
  std::optional<int> exit_code;
  std::string stderr_text;
};

// Runs the desktop program until `want` bridge results arrived (and the
// snapshot, when asked), then asks it to close as a user would.
WindowRun run_window(const std::string& display, const fs::path& data_dir, std::map<std::string, std::string> env,
                     size_t want, bool snapshot) {
  platform::ProcessOptions options;
  options.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane"};
  // `env` is taken by value so the display, data directory and port can be added to the caller's
  // entries.
  env["DISPLAY"] = display;
  env["QUORVANE_DATA_DIR"] = data_dir.string();
  env["QUORVANE_PORT"] = "0";
  // GTK, fontconfig and JavaScriptCore keep allocations until exit by design.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  options.env = env;
  // Both variables are removed so neither leaks in from the test's own environment.
  options.unset_env = {"QUORVANE_BASIC_AUTH", "WAYLAND_DISPLAY"};
  auto process = platform::start_process(options);
  WindowRun run;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  // Reads stdout a line at a time with 1-second timeouts, until enough results (and the snapshot,
  // when wanted) have arrived, the program has exited, or 90 seconds have passed.
  while (std::chrono::steady_clock::now() < deadline && (run.results.size() < want || (snapshot && !run.snapshot))) {
    auto line = process->read_line(1s);
    if (!line) {
      if (process->wait(0ms)) break;
      continue;
    }
    // 20 is the length of the "save_export result: " prefix; the rest of the line is parsed as
    // JSON.
    if (core::starts_with(*line, "save_export result: ")) run.results.push_back(Json::parse(line->substr(20)));
    if (*line == "snapshot written") run.snapshot = true;
  }
  // The program is terminated even after every result arrived; exit_code stays empty if it has not
  // exited within 20 seconds, and it is then killed.
  process->terminate();
  run.exit_code = process->wait(20s);
  if (!run.exit_code) process->kill();
  run.stderr_text = process->read_stderr();
  return run;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Names are sorted so tests can compare them against a fixed list.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(XVFB)) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists(std::string(QUORVANE_BINARY_DIR) + "/quorvane")) GTEST_SKIP() << "desktop program not built";
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "no virtual display could start";
    // The data directory exists before the program starts; out_ receives saved files and the
    // screenshot.
    fs::create_directories(data_.path() / "data");
    fs::create_directories(out_.path());
  }
  std::unique_ptr<VirtualDisplay> display_;
  quorvane::testing::TempDir data_;
  quorvane::testing::TempDir out_;
};

}  // namespace

TEST_F(DesktopWindow, ShowsThePageAndSavesThroughTheBridge) {
  auto shot = out_.path() / "window.png";
  auto chosen = out_.path() / "saved";  // the dialog answers a name without extension
  // Four saves in sequence: a relative workbook export, a CSV export, an absolute address on
  // another port, and a workbook request with an empty task list; only the first is expected to
  // succeed.
  std::string script = R"JS(
    (async function () {
      await window.save_export('/api/export.xlsx?task_id=1');
      await window.save_export('/api/export.csv');
      await window.save_export('http://127.0.0.1:1/api/export.xlsx');
      await window.save_export('/api/export.xlsx?task_ids=');
    })();
  )JS";
  auto run = run_window(display_->name(), data_.path() / "data",
                        {{"QUORVANE_DESKTOP_TEST_SCRIPT", script},
                         {"QUORVANE_DESKTOP_TEST_SNAPSHOT", shot.string()},
                         {"QUORVANE_DESKTOP_TEST_SAVE_PATH", chosen.string()}},
                        4, true);
  ASSERT_EQ(run.results.size(), 4u) << run.stderr_text;
  EXPECT_TRUE(run.snapshot);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(fs::exists(shot));

  EXPECT_EQ(run.results[0]["ok"], true) << run.results[0].dump();
  // The saved name gains the .xlsx extension the dialog answer lacked, and the reported byte count
  // must match the file on disk.
  EXPECT_EQ(run.results[0]["path"], chosen.string() + ".xlsx");
  Json book = quorvane::testing::read_workbook(chosen.string() + ".xlsx");
  ASSERT_EQ(book["sheets"].size(), 7u);
  EXPECT_EQ(book["sheets"][0]["title"], "汽水");
  EXPECT_EQ(run.results[0]["bytes"], fs::file_size(chosen.string() + ".xlsx"));
  EXPECT_EQ(run.results[1], (Json{{"ok", false}, {"error", "接收导出文件失败：导出地址无效"}}));
  EXPECT_EQ(run.results[2], (Json{{"ok", false}, {"error", "接收导出文件失败：导出地址无效"}}));
  EXPECT_EQ(run.results[3], (Json{{"ok", false}, {"error", "接收导出文件失败：至少选择一个有效任务"}}));
  // Only the saved workbook and the screenshot may remain, so the three refused saves left no
  // files behind.
  EXPECT_EQ(files_in(out_.path()), (std::vector<std::string>{"saved.xlsx", "window.png"}));
  // Browser storage persists under the data directory.
  EXPECT_TRUE(fs::is_directory(data_.path() / "data" / "webview"));
}

TEST_F(DesktopWindow, SecondSaveAtTheSameTimeIsRefused) {
  auto chosen = out_.path() / "both.xlsx";
  // Both saves start at once while HOLD_DIALOG keeps the first waiting in the dialog.
  std::string script = R"JS(
    Promise.all([window.save_export('/api/export.xlsx'), window.save_export('/api/export.xlsx')]);
  )JS";
  auto run = run_window(display_->name(), data_.path() / "data",
                        {{"QUORVANE_DESKTOP_TEST_SCRIPT", script},
                         {"QUORVANE_DESKTOP_TEST_SAVE_PATH", chosen.string()},
                         {"QUORVANE_DESKTOP_TEST_HOLD_DIALOG", "1"}},
                        2, false);
  ASSERT_EQ(run.results.size(), 2u) << run.stderr_text;
  // The refused call returns first, while the other waits in the dialog.
  EXPECT_EQ(run.results[0], (Json{{"ok", false}, {"error", "已有导出正在保存，请稍后再试"}}));
  EXPECT_EQ(run.results[1]["ok"], true) << run.results[1].dump();
  EXPECT_EQ(quorvane::testing::read_workbook(chosen)["sheets"].size(), 7u);
  // A single file remains, so the refused call wrote nothing.
  EXPECT_EQ(files_in(out_.path()), (std::vector<std::string>{"both.xlsx"}));
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(DesktopWindow, CutShortBodyWritesNothing) {
  quorvane::testing::FakeHttpServer exports;
  // A valid empty workbook is served, but set_truncate has the server cut the body short.
  std::string book = output::build_evidence_workbook(Json::array(), {});
  exports.on("GET", "/api/export.xlsx", [&](const quorvane::testing::FakeRequest&) {
    quorvane::testing::FakeResponse r;
    r.body = book;
    r.headers = {{"Content-Type", output::XLSX_MEDIA_TYPE}};
    return r;
  });
  exports.set_truncate(true);
  auto chosen = out_.path() / "cut.xlsx";
  // QUORVANE_DESKTOP_TEST_EXPORT_PORT sends this save to the fake server.
  auto run = run_window(display_->name(), data_.path() / "data",
                        {{"QUORVANE_DESKTOP_TEST_SCRIPT", "window.save_export('/api/export.xlsx?task_id=4');"},
                         {"QUORVANE_DESKTOP_TEST_SAVE_PATH", chosen.string()},
                         {"QUORVANE_DESKTOP_TEST_EXPORT_PORT", std::to_string(exports.port())}},
                        1, false);
  ASSERT_EQ(run.results.size(), 1u) << run.stderr_text;
  EXPECT_EQ(run.results[0], (Json{{"ok", false}, {"error", "接收导出文件失败：导出文件接收不完整，请重试"}}));
  // The incomplete download must leave no file at the chosen path or anywhere else in out_.
  EXPECT_TRUE(files_in(out_.path()).empty());
}

TEST(DesktopProgram, WithoutADisplaySaysSoAndFails) {
  if (!fs::exists(std::string(QUORVANE_BINARY_DIR) + "/quorvane")) GTEST_SKIP() << "desktop program not built";
  quorvane::testing::TempDir data;
  platform::ProcessOptions options;
  options.argv = {std::string(QUORVANE_BINARY_DIR) + "/quorvane"};
  options.env = {{"QUORVANE_DATA_DIR", data.path().string()}, {"QUORVANE_PORT", "0"}};
  // With both display variables removed, the program must exit by itself within 60 seconds with a
  // nonzero code and the no-display message on stderr.
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto process = platform::start_process(options);
  auto code = process->wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(process->read_stderr().find("没有可用的图形显示"), std::string::npos);
}
