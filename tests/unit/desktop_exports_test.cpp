/*
 * Tests workbook validation, atomic saving of workbook bytes, and DesktopExports::save_export
 * against a fake export route. The SaveExport fixture serves a sample workbook whose status, body
 * and content type each case can change, and records each request target and Authorization header.
 * A scripted save dialog stands in for the window: it records the suggested file name and returns
 * fixed paths. Cases check the result JSON, the saved bytes, and that no stray file is left in the
 * folder.
 */
#include "host/desktop_exports.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "output/exporter.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/workbook_reader.hpp"

using namespace quorvane;
using host::DesktopExports;
using quorvane::testing::FakeHttpServer;
using quorvane::testing::FakeRequest;
using quorvane::testing::FakeResponse;
using quorvane::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// One evidence row built into a real workbook, used as the valid body everywhere.
std::string sample_workbook() {
  Json rows = Json::array();
  rows.push_back(Json{{"platform", "网易"}, {"title", "晴天"}, {"artist", "甲"}, {"url", "https://music.example/1"}});
  return output::build_evidence_workbook(rows, {});
}

// Builds a zip with libzip in a temporary folder and returns its bytes; the member strings stay
// alive until zip_close writes them.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  TempDir dir;
  auto path = dir.path() / "a.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(zip, data.data(), data.size(), 0);
    zip_file_add(zip, name.c_str(), src, 0);
  }
  zip_close(zip);
  return *core::read_file(path);
}

// An empty string means the body was accepted; otherwise the WorkbookError text.
std::string message_of(const std::string& body) {
  try {
    host::validate_workbook(body);
    return "";
  } catch (const host::WorkbookError& e) {
    return e.what();
  }
}

// Sorted file names of a folder, used to prove nothing extra was left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ValidateWorkbook, AcceptsAndRefuses) {
  std::string good = sample_workbook();
  // Flip one byte inside the first member's compressed data: the CRC check fails.
  std::string crc_broken = zip_of({{"xl/workbook.xml", std::string(2000, 'x')}, {"a.txt", "hello"}});
  // The offset counts the fixed 30-byte local file header plus the 15-byte member name, so byte 48
  // lies inside the first member's data.
  size_t data_at = 30 + std::string("xl/workbook.xml").size();
  crc_broken[data_at + 3] ^= 0x55;
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"good", good, ""},
      {"empty", "", "导出未返回完整 Excel 文件，请重试"},
      {"html", "<html>error</html>", "导出未返回完整 Excel 文件，请重试"},
      {"PK only", "PK\x03\x04garbage", "导出文件不完整，请重试"},
      {"cut short", good.substr(0, good.size() / 2), "导出文件不完整，请重试"},
      {"no workbook part", zip_of({{"a.txt", "hello"}}), "导出文件完整性校验失败，请重试"},
      {"bad crc", crc_broken, "导出文件完整性校验失败，请重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.body), c.message) << c.name;
}

TEST(AtomicSaveWorkbook, WritesReplacesAndLeavesNothingOnFailure) {
  TempDir dir;
  auto target = dir.path() / "out.xlsx";
  std::string book = sample_workbook();
  host::atomic_save_workbook(target, book);
  EXPECT_EQ(core::read_file(target), book);
  // The independent reader opens the saved file and sees seven sheets.
  EXPECT_EQ(quorvane::testing::read_workbook(target)["sheets"].size(), 7u);

  // An invalid body leaves the existing file alone.
  EXPECT_THROW(host::atomic_save_workbook(target, "PK broken"), host::WorkbookError);
  EXPECT_EQ(core::read_file(target), book);
  // A folder that does not exist: an error, nothing left behind.
  EXPECT_ANY_THROW(host::atomic_save_workbook(dir.path() / "missing" / "x.xlsx", book));
  // A target that is a folder: the rename fails, the temporary file is removed.
  fs::create_directory(dir.path() / "folder.xlsx");
  fs::create_directory(dir.path() / "folder.xlsx" / "inside");
  EXPECT_ANY_THROW(host::atomic_save_workbook(dir.path() / "folder.xlsx", book));
  // Only the folder and the first file remain, so no temporary file survived the failed rename.
  EXPECT_EQ(leftovers(dir.path()), (std::vector<std::string>{"folder.xlsx", "out.xlsx"}));
}

class SaveExport : public ::testing::Test {
 protected:
  void SetUp() override {
    book_ = sample_workbook();
    // The handler runs on the server's thread, so the lock guards the recorded target and header;
    // a non-200 status serves error_body_, otherwise the override or the sample workbook.
    server_.on("GET", "/api/export.xlsx", [this](const FakeRequest& request) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      auth_ = request.header("Authorization");
      FakeResponse response;
      response.status = status_;
      response.body = status_ == 200 ? body_override_.value_or(book_) : error_body_;
      response.headers = {{"Content-Type", content_type_}};
      return response;
    });
  }

  // Each call replaces the previous bridge; the dialog returns the same answer on every call, and
  // suggested names keep piling up in suggested_ across bridges.
  DesktopExports& bridge_with_dialog(std::vector<std::string> answer, std::string credentials = "") {
    bridge_ = std::make_unique<DesktopExports>(server_.port(), std::move(credentials));
    bridge_->set_window([this, answer](const std::string& suggested) {
      suggested_.push_back(suggested);
      return answer;
    });
    return *bridge_;
  }

  TempDir dir_;
  FakeHttpServer server_;
  std::string book_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string auth_;
  std::vector<std::string> suggested_;
  int status_ = 200;
  std::string error_body_;
  std::optional<std::string> body_override_;
  // The default type carries a parameter after the media type, and the first save test still
  // succeeds with it.
  std::string content_type_ = std::string(output::XLSX_MEDIA_TYPE) + "; charset=binary";
  std::unique_ptr<DesktopExports> bridge_;
};

TEST_F(SaveExport, SavesWithExtensionAddedAndCredentials) {
  auto target = dir_.path() / "evidence";
  // The dialog offers two paths; only the first is used, so second.xlsx never appears.
  auto& bridge = bridge_with_dialog({target.string(), (dir_.path() / "second.xlsx").string()}, "user:pa ss");
  Json result = bridge.save_export("/api/export.xlsx?task_id=12&review_status=%E5%BE%85&qualified_only=1");
  ASSERT_EQ(result["ok"], true) << result.dump();
  // A path without an extension gets ".xlsx" appended, and nothing is written at the bare path.
  EXPECT_EQ(result["path"], target.string() + ".xlsx");
  EXPECT_EQ(result["bytes"], book_.size());
  EXPECT_EQ(core::read_file(target.string() + ".xlsx"), book_);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir_.path() / "second.xlsx"));
  EXPECT_EQ(targets_, (std::vector<std::string>{"/api/export.xlsx?task_id=12&review_status=%E5%BE%85&qualified_only=1"}));
  // The credentials, space included, go out as a Basic Authorization header.
  EXPECT_EQ(auth_, "Basic dXNlcjpwYSBzcw==");
  // A numeric task_id gives the suggested name quorvane-task-12.xlsx.
  EXPECT_EQ(suggested_, (std::vector<std::string>{"quorvane-task-12.xlsx"}));

  // Upper-case extension kept; a non-numeric task id suggests the multi name.
  auto upper = dir_.path() / "B.XLSX";
  auto& second = bridge_with_dialog({upper.string()});
  EXPECT_EQ(second.save_export("/api/export.xlsx?task_id=a1")["path"], upper.string());
  EXPECT_EQ(second.save_export("/api/export.xlsx?task_ids=1,2")["ok"], true);
  // Both a non-numeric task_id and a task_ids list suggest the multi name.
  EXPECT_EQ(suggested_, (std::vector<std::string>{"quorvane-task-12.xlsx", "quorvane-multi.xlsx", "quorvane-multi.xlsx"}));
}

TEST_F(SaveExport, FailuresCarryTheirStageAndWriteNothing) {
  auto target = dir_.path() / "keep.xlsx";
  // This existing file must keep its content through every failure below.
  std::ofstream(target) << "old content";
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string error_body;
    std::optional<std::string> body;
    std::string content_type;
    bool truncate;
    std::string want;
  } cases[] = {
      {"csv route", "/api/export.csv", 200, "", {}, "", false, "接收导出文件失败：导出地址无效"},
      {"with host", "http://127.0.0.1/api/export.xlsx", 200, "", {}, "", false, "接收导出文件失败：导出地址无效"},
      {"net path", "//evil.example/api/export.xlsx", 200, "", {}, "", false, "接收导出文件失败：导出地址无效"},
      {"fragment", "/api/export.xlsx#x", 200, "", {}, "", false, "接收导出文件失败：导出地址无效"},
      {"route error", "/api/export.xlsx?task_ids=", 400, R"({"error": "至少选择一个有效任务"})", {}, "", false,
       "接收导出文件失败：至少选择一个有效任务"},
      {"empty error", "/api/export.xlsx", 500, R"({"error": ""})", {}, "", false, "接收导出文件失败：导出失败"},
      {"not json", "/api/export.xlsx", 502, "<html>bad gateway</html>", {}, "", false,
       "接收导出文件失败：导出服务返回 HTTP 502"},
      {"cut short", "/api/export.xlsx", 200, "", {}, "", true, "接收导出文件失败：导出文件接收不完整，请重试"},
      {"wrong type", "/api/export.xlsx", 200, "", {}, "application/zip", false,
       "接收导出文件失败：导出服务未返回 Excel 文件"},
      {"not a workbook", "/api/export.xlsx", 200, "", std::string("PK\x03\x04 nope"), "", false,
       "接收导出文件失败：导出文件不完整，请重试"},
  };
  auto& bridge = bridge_with_dialog({target.string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    error_body_ = c.error_body;
    body_override_ = c.body;
    // An empty content type in a case means the plain XLSX type without parameters.
    if (!c.content_type.empty()) content_type_ = c.content_type;
    else content_type_ = output::XLSX_MEDIA_TYPE;
    // Truncation is switched on per case and cleared after each call, so the next case starts
    // clean.
    server_.set_truncate(c.truncate, 1);
    Json result = bridge.save_export(c.url);
    server_.clear_switches();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], c.want);
  }
  // The old content and the single file show that no failure wrote or left a file.
  EXPECT_EQ(core::read_file(target), "old content");
  EXPECT_EQ(leftovers(dir_.path()), (std::vector<std::string>{"keep.xlsx"}));
  EXPECT_TRUE(suggested_.empty());  // no failure reached the dialog
}

TEST_F(SaveExport, NoWindowCancelAndWriteFailure) {
  // A bridge whose window was never set cannot open the dialog.
  DesktopExports early(server_.port(), "");
  EXPECT_EQ(early.save_export("/api/export.xlsx")["error"], "准备导出失败：桌面保存窗口尚未准备好");

  auto& cancelled = bridge_with_dialog({});
  // An empty dialog answer counts as a cancel and gives exactly this object.
  EXPECT_EQ(cancelled.save_export("/api/export.xlsx"), (Json{{"ok", false}, {"cancelled", true}}));

  auto& unwritable = bridge_with_dialog({(dir_.path() / "nope" / "x.xlsx").string()});
  Json result = unwritable.save_export("/api/export.xlsx");
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(core::starts_with(result["error"].get<std::string>(), "写入导出文件失败：")) << result.dump();
  // The failed write leaves nothing in the fixture folder.
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

TEST_F(SaveExport, SecondSaveWhileTheFirstWaitsInTheDialogIsRefused) {
  std::mutex m;
  std::condition_variable cv;
  bool in_dialog = false;
  bool release = false;
  auto target = dir_.path() / "one.xlsx";
  DesktopExports bridge(server_.port(), "");
  // The dialog signals in_dialog, then blocks until release, holding the first save inside the
  // dialog.
  bridge.set_window([&](const std::string&) {
    std::unique_lock lock(m);
    in_dialog = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::vector<std::string>{target.string()};
  });
  Json first;
  auto worker = core::start_named_thread("test-first-save", [&] { first = bridge.save_export("/api/export.xlsx"); });
  {
    std::unique_lock lock(m);
    // Waits until the first save is in the dialog before trying a second.
    cv.wait(lock, [&] { return in_dialog; });
  }
  // The second save returns at once with the busy error instead of waiting for the first.
  Json second = bridge.save_export("/api/export.xlsx");
  EXPECT_EQ(second, (Json{{"ok", false}, {"error", "已有导出正在保存，请稍后再试"}}));
  {
    std::lock_guard lock(m);
    // release is set under the lock so the waiting dialog sees it when notified.
    release = true;
  }
  cv.notify_all();
  // Joining before checking makes the first result and the saved file final.
  worker.join();
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(core::read_file(target), book_);
  // The lock is free again afterwards.
  EXPECT_EQ(bridge.save_export("/api/export.xlsx")["ok"], true);
}
