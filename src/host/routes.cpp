/*
 * Routes each request by method: GET and POST go through fixed tables of path patterns, OPTIONS
 * gets a CORS preflight answer, and any other method gets the HTML 501 page. A table entry matches
 * segment by segment, and its <id> and <job> placeholders capture digits or lower-case hex. The
 * first matching entry wins. Handlers receive a RouteCall that bundles the exchange, the parsed
 * body and the captures, and most of them forward to store functions whose RouteAnswer is sent as
 * JSON. Many entries answer 501 as features not offered.
 */
#include "host/routes.hpp"

#include <functional>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "host/diagnostics.hpp"
#include "host/export_routes.hpp"
#include "host/services.hpp"
#include "platform/platform.hpp"
#include "store/db.hpp"
#include "store/task_creation.hpp"
#include "store/task_routes.hpp"

namespace quorvane::host {

namespace {

// What a route receives: the exchange, the JSON body (POST) and the path's
// captured segments (<id>, <job>).
struct RouteCall {
  // Every member is a reference to a value owned by the dispatcher, so it is valid only during the
  // handler call.
  Exchange& exchange;
  const Json& body;
  const std::vector<std::string>& captures;
  Services& services;
};
using Handler = std::function<void(RouteCall&)>;

struct Route {
  const char* method;
  const char* pattern;  // "/api/tasks/<id>/comments": <id> digits, <job> lower-case hex
  Handler handler;
};

// Splitting starts after the leading character, so "/api/tasks" gives ["api", "tasks"]. A trailing
// slash adds an empty last segment: "/api/tasks/" has three segments and no longer matches
// "/api/tasks".
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Empty text fails, so a placeholder never matches an empty segment.
bool all_of(const std::string& s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Segment counts must be equal, and literal segments compare exactly, case included. Captures are
// kept in path order: "/api/tasks/12/stop" against "/api/tasks/<id>/stop" captures ["12"]. The
// vector is cleared first because the dispatcher reuses it for each attempt.
bool matches(const char* pattern, const std::string& path, std::vector<std::string>& captures) {
  captures.clear();
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "<id>") {
      if (!all_of(have[i], [](char c) { return c >= '0' && c <= '9'; })) return false;
      captures.push_back(have[i]);
    } else if (want[i] == "<job>") {
      if (!all_of(have[i], [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) return false;
      captures.push_back(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

// A route whose feature has not been built into this release yet.
void not_available(RouteCall& call) { call.exchange.send_error(501, "功能尚未提供"); }

void health(RouteCall& call) {
  call.exchange.send_json(Json{{"ok", true}, {"version", APP_VERSION}, {"name", APP_DISPLAY_NAME}});
}

// The archive is built fully in memory. Any exception is logged and becomes a 500 JSON error
// instead of a partial download.
void diagnostics_zip(RouteCall& call) {
  try {
    auto archive = build_diagnostics_archive();
    call.exchange.send_download(std::move(archive.bytes), "application/zip", archive.filename);
  } catch (const std::exception& e) {
    core::log_exception("diagnostics archive creation failed", e);
    call.exchange.send_error(500, "诊断日志生成失败，请重试");
  }
}

void answer(RouteCall& call, const store::RouteAnswer& a) { call.exchange.send_json(a.body, a.status); }

// Fallback for /api/tasks/ paths that no table entry matched, such as /api/tasks/abc. The text
// after the last slash goes to get_task_route unchanged.
void task_by_path(RouteCall& call) {
  // The last segment read as an integer; a missing or invalid id finds no
  // task.
  const std::string& path = call.exchange.request().path;
  answer(call, store::get_task_route(path.substr(path.rfind('/') + 1)));
}

// captures.at(0) is the <id> text, passed on unparsed together with the action name.
void control_route(RouteCall& call, const char* action) {
  answer(call, store::task_control_route(action, call.captures.at(0), call.services.task_manager));
}

void tasks_list(RouteCall& call) { answer(call, store::get_tasks_route()); }

void dashboard(RouteCall& call) {
  answer(call, store::get_dashboard_route(call.exchange.request().query_param("task_id")));
}

void review(RouteCall& call) { answer(call, store::review_route(call.body)); }

void delete_task(RouteCall& call) { answer(call, store::delete_task_route(call.captures.at(0))); }

void open_external_route(RouteCall& call) {
  auto answer = open_external(call.body);
  call.exchange.send_json(answer.body, answer.status);
}

// GET entries are tried in order. A path with no entry falls through to the task fallback or to
// the static files in dispatch_get.
const std::vector<Route>& get_routes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/health", health},
      {"GET", "/api/updates/check", not_available},
      {"GET", "/api/diagnostics.zip", diagnostics_zip},
      {"GET", "/api/history/records", not_available},
      {"GET", "/api/history/resolve/status", not_available},
      {"GET", "/api/dashboard", dashboard},
      {"GET", "/api/weekly/douyin/catalog", not_available},
      {"GET", "/api/history/douyin.json", not_available},
      {"GET", "/api/history/douyin.csv", not_available},
      {"GET", "/api/tasks", tasks_list},
      {"GET", "/api/feishu/status", not_available},
      {"GET", "/api/feishu/sheets", not_available},
      {"GET", "/api/settings", not_available},
      {"GET", "/api/comments/export.xlsx", [](RouteCall& c) { comments_export_route(c.exchange); }},
      {"GET", "/api/comments/collect/jobs/<job>", not_available},
      {"GET", "/api/feishu/sync/status", not_available},
      {"GET", "/api/tasks/<id>/comments.xlsx",
       [](RouteCall& c) { task_comments_workbook_route(c.exchange, c.captures.at(0)); }},
      {"GET", "/api/tasks/<id>/comments", not_available},
      {"GET", "/api/export.xlsx", [](RouteCall& c) { export_workbook_route(c.exchange); }},
      {"GET", "/api/export.csv", [](RouteCall& c) { export_workbook_route(c.exchange); }},
  };
  return routes;
}

// POST entries. Evidence and candidate review share one handler, and the four task controls differ
// only in the action name passed to control_route.
const std::vector<Route>& post_routes() {
  static const std::vector<Route> routes = {
      {"POST", "/api/tasks", [](RouteCall& c) { answer(c, store::create_tasks_route(c.body, c.services.task_manager)); }},
      {"POST", "/api/open-external", open_external_route},
      {"POST", "/api/settings/filters", not_available},
      {"POST", "/api/settings/filters/reset", not_available},
      {"POST", "/api/settings/dtk", not_available},
      {"POST", "/api/settings/catalog", not_available},
      {"POST", "/api/settings/catalog/reset", not_available},
      {"POST", "/api/weekly/douyin/start", not_available},
      {"POST", "/api/tasks/<id>/stop", [](RouteCall& c) { control_route(c, "stop"); }},
      {"POST", "/api/tasks/<id>/pause", [](RouteCall& c) { control_route(c, "pause"); }},
      {"POST", "/api/tasks/<id>/resume", [](RouteCall& c) { control_route(c, "resume"); }},
      {"POST", "/api/tasks/<id>/manual-discovery-complete", [](RouteCall& c) { control_route(c, "manual-discovery-complete"); }},
      {"POST", "/api/tasks/<id>/delete", delete_task},
      {"POST", "/api/history/clear", [](RouteCall& c) { answer(c, store::clear_history_route()); }},
      {"POST", "/api/history/douyin/add", not_available},
      {"POST", "/api/history/records/delete", not_available},
      {"POST", "/api/history/resolve/start", not_available},
      {"POST", "/api/history/resolve/stop", not_available},
      {"POST", "/api/history/platforms/import", not_available},
      {"POST", "/api/history/douyin/import", not_available},
      {"POST", "/api/douyin/login", not_available},
      {"POST", "/api/tasks/<id>/browser-import", not_available},
      {"POST", "/api/tasks/<id>/comments/collect", not_available},
      {"POST", "/api/tasks/<id>/comments/import", not_available},
      {"POST", "/api/feishu/sync", not_available},
      {"POST", "/api/feishu/configure", not_available},
      {"POST", "/api/feishu/target", not_available},
      {"POST", "/api/feishu/sheets/mapping", not_available},
      {"POST", "/api/feishu/sheets/create", not_available},
      {"POST", "/api/feishu/authorize/start", not_available},
      {"POST", "/api/feishu/authorize/switch", not_available},
      {"POST", "/api/feishu/authorize/complete", not_available},
      {"POST", "/api/evidence/review", review},
      {"POST", "/api/candidates/review", review},
  };
  return routes;
}

// Every /api/ path except health and the update check needs access. The check runs before
// matching, so unknown /api/ paths need it too, while other paths reach the static files without
// it. Unmatched /api/tasks/ paths go to task_by_path, and everything else goes to send_static.
void dispatch_get(Exchange& exchange, Services& services) {
  const std::string& path = exchange.request().path;
  // Every GET handler receives this shared empty object as its body.
  static const Json no_body = Json::object();
  std::vector<std::string> captures;
  if (path != "/api/health" && path != "/api/updates/check" && core::starts_with(path, "/api/")) {
    if (!exchange.require_access()) return;
  }
  for (const auto& route : get_routes()) {
    if (matches(route.pattern, path, captures)) {
      RouteCall call{exchange, no_body, captures, services};
      route.handler(call);
      return;
    }
  }
  if (core::starts_with(path, "/api/tasks/")) {
    RouteCall call{exchange, no_body, captures, services};
    task_by_path(call);
    return;
  }
  exchange.send_static(path);
}

// The body is read and validated before the access check, so a malformed body gets 400 even
// without credentials. An unmatched POST path gets a JSON 404 rather than a static file.
void dispatch_post(Exchange& exchange, Services& services) {
  Json body;
  try {
    body = exchange.read_json();
  } catch (const JsonBodyError& e) {
    exchange.send_error(400, e.what());
    return;
  }
  if (!exchange.require_access()) return;
  const std::string& path = exchange.request().path;
  std::vector<std::string> captures;
  for (const auto& route : post_routes()) {
    if (matches(route.pattern, path, captures)) {
      RouteCall call{exchange, body, captures, services};
      route.handler(call);
      return;
    }
  }
  exchange.send_error(404, "not_found");
}

// Answers the preflight with 204 and an empty body, and without an access check.
void answer_preflight(Exchange& exchange) {
  exchange.send_raw(204, {{"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}},
                    "");
}

// Splits an absolute URL into scheme, authority and the rest.
struct UrlParts {
  // Filled by split_url. netloc keeps user info and port, while hostname has both removed and is
  // lower-cased.
  std::string scheme;
  std::string netloc;
  std::string hostname;
  std::string rest;  // path, query and fragment as given
};

std::optional<UrlParts> split_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = core::ascii_lower(url.substr(0, sep));
  for (char c : parts.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string after = url.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  parts.netloc = after.substr(0, end);
  parts.rest = end == std::string::npos ? "" : after.substr(end);
  std::string host = parts.netloc;
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  parts.hostname = core::ascii_lower(host);
  return parts;
}

}  // namespace

// Opens a link only when its scheme is https, it has no control characters or spaces, and its host
// equals one of the two configured host names. Either of the two known platform values also
// requires that platform's host, while any other platform value adds no check. The link is rebuilt
// from scheme, authority and rest, so only the case of the scheme can change, and that form is
// both opened and returned.
RouteAnswer open_external(const Json& body) {
  // Non-string values become their JSON text, so a numeric url simply fails the checks below.
  auto text = [&](const char* key) -> std::string {
    if (!body.contains(key) || body[key].is_null()) return "";
    return body[key].is_string() ? body[key].get<std::string>() : core::dump_json(body[key]);
  };
  std::string url = core::strip(text("url"));
  std::string platform = body.contains("platform") && body["platform"].is_string() ? body["platform"].get<std::string>() : "";
  std::string kugou_host = config().host_name("KUGOU_WEB");
  std::string kuwo_host = config().host_name("KUWO_MOBILE");

  auto parts = split_url(url);
  bool control = false;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F || c == ' ') control = true;
  }
  if (!parts || control || parts->scheme != "https" || (parts->hostname != kugou_host && parts->hostname != kuwo_host)) {
    return {400, Json{{"error", "官方链接地址无效"}}};
  }
  if ((platform == "酷狗" && parts->hostname != kugou_host) || (platform == "酷我" && parts->hostname != kuwo_host)) {
    return {400, Json{{"error", "官方链接与平台不匹配"}}};
  }
  std::string normalized = parts->scheme + "://" + parts->netloc + parts->rest;
  // A non-empty return is the platform's error text. It is logged and included in the 500 message.
  std::string error = platform::open_in_system_browser(normalized);
  if (!error.empty()) {
    core::log_error("failed to open official source", "Traceback (most recent call last):\n  OSError: " + error);
    return {500, Json{{"error", "系统浏览器启动失败：" + error}}};
  }
  return {200, Json{{"ok", true}, {"url", normalized}}};
}

// Any other method gets the HTML error page. The method text is made valid UTF-8 before it is
// escaped into the page.
void dispatch_request(Exchange& exchange, Services& services) {
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    dispatch_get(exchange, services);
  } else if (method == "POST") {
    dispatch_post(exchange, services);
  } else if (method == "OPTIONS") {
    answer_preflight(exchange);
  } else {
    exchange.send_error_page(501, "Unsupported method ('" + core::utf8_lossy(method) + "')");
  }
}

}  // namespace quorvane::host
