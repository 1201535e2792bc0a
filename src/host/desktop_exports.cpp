/*
 * Saves an exported workbook from the desktop window. save_export copies the window's dialog,
 * fetches the workbook from the local export route with libcurl, asks the user for a path and
 * writes the file atomically. Before any request, the relative URL is restricted to the single
 * export path. The received bytes are checked against Content-Length and the media type, then
 * opened with libzip and every member read through; this happens after download and again before
 * writing. One mutex separates dialog replacement from saving, and a second lets only one save run
 * at a time.
 */
#include "host/desktop_exports.hpp"

#include <curl/curl.h>
#include <zip.h>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "host/http.hpp"
#include "output/exporter.hpp"
#include "platform/durable_file.hpp"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

// Owns an archive opened read-only; zip_discard closes it without writing anything back.
struct ZipArchive {
  zip_t* zip = nullptr;
  ~ZipArchive() {
    if (zip) zip_discard(zip);
  }
};

// Reads every byte of one member; false when the data or its CRC is bad.
bool member_intact(zip_t* zip, zip_uint64_t index) {
  // Every byte is read and dropped because a member's CRC can only be checked once its data has
  // been read to the end; a mismatch shows up as a negative read or a non-zero close.
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  if (zip_fclose(file) != 0) ok = false;
  return ok;
}

// Splits the relative export URL; throws WorkbookError("导出地址无效").
std::string export_query(const std::string& relative_url) {
  // The URL must be a bare relative path: a fragment, a leading // (which would name another
  // host), control bytes, spaces and DEL are all refused before the path is compared.
  const WorkbookError invalid("导出地址无效");
  if (relative_url.find('#') != std::string::npos) throw invalid;
  if (core::starts_with(relative_url, "//")) throw invalid;
  for (unsigned char c : relative_url) {
    if (c <= 0x20 || c == 0x7F) throw invalid;
  }
  size_t query_at = relative_url.find('?');
  std::string path = relative_url.substr(0, query_at);
  if (path.find(':') != std::string::npos) throw invalid;  // a scheme
  // The match is exact: /api/export.xlsx?task_id=7 yields the query task_id=7, while
  // /api/export.xlsx/ or /API/export.xlsx is refused.
  if (path != "/api/export.xlsx") throw invalid;
  return query_at == std::string::npos ? "" : relative_url.substr(query_at + 1);
}

// Looks for the first &-separated pair whose decoded key is task_id: task_id=42 gives
// quorvane-task-42.xlsx, while an empty, non-digit or absent value gives quorvane-multi.xlsx. The
// <= bound lets a trailing empty pair be examined, and the loop ends once start passes the end.
std::string suggested_name(const std::string& query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (url_decode(pair.substr(0, eq)) == "task_id") {
      // A bare task_id with no = counts as an empty value, which gives the multi-task name.
      std::string value = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
      bool digits = !value.empty();
      for (char c : value) digits = digits && c >= '0' && c <= '9';
      return digits ? "quorvane-task-" + value + ".xlsx" : "quorvane-multi.xlsx";
    }
    start = end + 1;
  }
  return "quorvane-multi.xlsx";
}

// This is the libcurl write and header callback. It appends size*count bytes to the std::string
// passed as user data and reports all of them consumed; returning less would make curl abort the
// transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// curl_easy_init can return null; fetch_export_workbook checks for that before using the handle.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

void validate_workbook(const std::string& body) {
  // An xlsx is a zip package starting with PK, so anything shorter or different, such as an HTML
  // or JSON page, is refused before libzip is involved.
  if (body.size() < 2 || body[0] != 'P' || body[1] != 'K') throw WorkbookError("导出未返回完整 Excel 文件，请重试");
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, libzip does not free body's bytes, so body must stay alive while the archive is
  // open; this holds because the archive is destroyed before the function returns.
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw WorkbookError("导出文件不完整，请重试");
  }
  ZipArchive archive;
  archive.zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!archive.zip) {
    // When opening fails, the source still belongs to this code and is freed here; on success the
    // archive owns it.
    zip_source_free(source);
    throw WorkbookError("导出文件不完整，请重试");
  }
  const WorkbookError damaged("导出文件完整性校验失败，请重试");
  zip_int64_t count = zip_get_num_entries(archive.zip, 0);
  if (count < 0) throw damaged;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    if (!member_intact(archive.zip, i)) throw damaged;
  }
  // Every xlsx workbook has the part xl/workbook.xml, so a sound zip without it is still refused.
  if (zip_name_locate(archive.zip, "xl/workbook.xml", 0) < 0) throw damaged;
}

void atomic_save_workbook(const fs::path& path, const std::string& body) {
  validate_workbook(body);
  // The temporary file sits in the target's own directory so the rename stays on one filesystem
  // and replaces path in one step. A bare file name uses the current directory.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path temp = folder / (".music-export-" + core::random_hex(16) + ".tmp");
  try {
    long long size = platform::write_new_file_synced(temp, body);
    // A short write is turned into an error, so a truncated file is never renamed into place.
    if (size != static_cast<long long>(body.size())) throw WorkbookError("导出文件写入不完整");
    fs::rename(temp, path);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  std::error_code ec;
  fs::remove(temp, ec);
}

FetchedWorkbook fetch_export_workbook(int port, const std::string& credentials, const std::string& relative_url) {
  std::string query = export_query(relative_url);
  CurlHandle handle;
  if (!handle.curl) throw std::runtime_error("无法创建 HTTP 连接");
  CURL* curl = handle.curl;
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, relative_url);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Proxies are disabled both directly and with NOPROXY * so proxy environment variables cannot
  // reroute the loopback request. Only plain http is allowed and redirects are not followed.
  // Content decoding is off, so the body is exactly the bytes that Content-Length counts.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  // NOSIGNAL stops libcurl from using signals for its timeout, which matters when this runs off
  // the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  struct curl_slist* headers = nullptr;
  if (!credentials.empty()) {
    std::string auth = "Authorization: Basic " + core::base64_encode(credentials);
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  // The headers are read back for the length and type checks below.
  std::string header_text;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_text);
  CURLcode rc = curl_easy_perform(curl);
  // The header list must outlive the transfer, so it is freed only after perform; freeing a null
  // list does nothing.
  curl_slist_free_all(headers);
  // A body that ends before its announced length.
  if (rc == CURLE_PARTIAL_FILE) throw WorkbookError("导出文件接收不完整，请重试");
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A non-200 answer reports the server's JSON error field when there is one: a string as is,
  // anything else serialised, and the generic failure message when it is missing. A body that is
  // not a JSON object reports the HTTP status instead.
  if (status != 200) {
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      std::string error;
      if (parsed.contains("error") && parsed["error"].is_string()) error = parsed["error"].get<std::string>();
      else if (parsed.contains("error") && !parsed["error"].is_null()) error = core::dump_json(parsed["error"]);
      throw WorkbookError(error.empty() ? "导出失败" : error);
    }
    throw WorkbookError(fmt::format("导出服务返回 HTTP {}", status));
  }
  std::optional<std::string> length;
  std::string content_type;
  size_t start = 0;
  // Header names are matched without regard to case, and a later occurrence replaces an earlier
  // one. Lines without a colon, such as the status line, are skipped.
  while (start < header_text.size()) {
    size_t end = header_text.find('\n', start);
    if (end == std::string::npos) end = header_text.size();
    std::string line = header_text.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = core::ascii_lower(core::strip(line.substr(0, colon)));
      std::string value = core::strip(line.substr(colon + 1));
      if (name == "content-length") length = value;
      if (name == "content-type") content_type = value;
    }
    start = end + 1;
  }
  // A declared length that does not parse or that differs from the bytes received is treated as a
  // truncated download; for example, 5000 declared and 4096 received.
  if (length) {
    auto declared = core::parse_integer(*length);
    if (!declared || *declared != static_cast<long long>(body.size())) throw WorkbookError("导出文件接收不完整，请重试");
  }
  // Parameters after a semicolon, such as a charset, are dropped before the comparison with the
  // xlsx media type.
  if (core::strip(content_type.substr(0, content_type.find(';'))) != output::XLSX_MEDIA_TYPE) {
    throw WorkbookError("导出服务未返回 Excel 文件");
  }
  validate_workbook(body);
  return {std::move(body), suggested_name(query)};
}

DesktopExports::DesktopExports(int port, std::string credentials) : port_(port), credentials_(std::move(credentials)) {}

void DesktopExports::set_window(SaveDialog dialog) {
  std::lock_guard lock(window_mutex_);
  dialog_ = std::move(dialog);
}

Json DesktopExports::save_export(const std::string& relative_url) {
  // try_to_lock makes a second concurrent save return an error at once instead of queueing another
  // dialog.
  std::unique_lock lock(save_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return Json{{"ok", false}, {"error", "已有导出正在保存，请稍后再试"}};
  // stage records the step reached, and the catch below puts it into both the log and the error
  // message.
  std::string stage = "准备导出";
  try {
    SaveDialog dialog;
    {
      // The dialog is copied under the lock and called outside it, so set_window is not blocked
      // while the user has the dialog open.
      std::lock_guard window_lock(window_mutex_);
      dialog = dialog_;
    }
    if (!dialog) throw WorkbookError("桌面保存窗口尚未准备好");
    stage = "接收导出文件";
    FetchedWorkbook workbook = fetch_export_workbook(port_, credentials_, relative_url);
    stage = "选择保存位置";
    std::vector<std::string> chosen = dialog(workbook.suggested_name);
    if (chosen.empty() || chosen.front().empty()) return Json{{"ok", false}, {"cancelled", true}};
    fs::path path = fs::u8path(chosen.front());
    // The extension check ignores case: report becomes report.xlsx, report.txt becomes
    // report.txt.xlsx, and Report.XLSX is kept.
    if (core::ascii_lower(path.extension().string()) != ".xlsx") path = fs::u8path(chosen.front() + ".xlsx");
    stage = "写入导出文件";
    atomic_save_workbook(path, workbook.body);
    return Json{{"ok", true}, {"path", path.string()}, {"bytes", workbook.body.size()}};
  } catch (const std::exception& e) {
    core::log_exception("desktop export failed stage=" + stage, e);
    return Json{{"ok", false}, {"error", stage + "失败：" + e.what()}};
  }
}

}  // namespace quorvane::host
