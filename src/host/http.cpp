/*
 * Implements the request and response operations that every route shares. Query parameters are
 * re-split and percent-decoded on each lookup, and header names are compared case-insensitively.
 * Every send method ends in send_raw, which stores status, headers and body on the Exchange and
 * adds Content-Length; responded() turns true once a non-zero status is stored. send_static maps a
 * URL path onto the configured static folder and fills the placeholders in index.html.
 */
#include "host/http.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "host/release_notes.hpp"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

// CORS headers added to every JSON answer, built once on first use.
const std::vector<std::pair<std::string, std::string>>& cors_headers() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
  };
  return h;
}

// Escapes &, <, > and the double quote so the message and explanation can be placed in the error
// page text.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The extension match ignores case but is otherwise exact: ".JS" matches, and "a.tar.gz" is looked
// up as ".gz". Scripts and styles carry a charset, and any unlisted extension falls back to
// application/octet-stream.
std::string content_type_for(const fs::path& file) {
  std::string ext = core::ascii_lower(file.extension().string());
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      // The standard table for the rest.
      {".htm", "text/html"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".ico", "image/vnd.microsoft.icon"},
      {".gif", "image/gif"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".map", "application/json"},
      {".xml", "text/xml"},
      {".csv", "text/csv"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Moves past each inserted text, so a replacement that itself contains `from` is not rescanned and
// the loop always ends.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Compares whole path components, so "/srv/app2" does not count as inside "/srv/app". Empty
// components of outer, which come from a trailing separator, are skipped.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto it = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++it) {
    if (o->empty()) continue;  // trailing separator
    if (it == inner.end() || *it != *o) return false;
  }
  return true;
}

// Value of one hex digit, or -1 so that url_decode can leave a malformed escape as text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  std::string wanted = core::ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (core::ascii_lower(k) == wanted) return v;
  }
  return std::nullopt;
}

// A "%" is decoded only when two hex digits follow it. Otherwise it is kept as text, so "%zz" and
// a trailing "%4" pass through unchanged. The decoded bytes then go through core::utf8_lossy, so
// the result is valid UTF-8 text.
std::string url_decode(const std::string& text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return core::utf8_lossy(out);
}

// Splits on "&", skips empty pairs, and compares each decoded key exactly. A key without "="
// yields an empty value. Example: for "a", the query "a=1&&a&b=2" gives ["1", ""].
std::vector<std::string> Request::query_params(const std::string& name) const {
  std::vector<std::string> values;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = url_decode(eq == std::string::npos ? pair : pair.substr(0, eq));
      if (key == name) values.push_back(eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return values;
}

// nullopt means the parameter is absent, while "" means it is present but empty.
std::optional<std::string> Request::query_param(const std::string& name) const {
  auto values = query_params(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Content-Length is appended after the caller's headers and is taken from the final body size.
void Exchange::send_raw(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  response_.status = status;
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  response_.headers = std::move(headers);
  response_.body = std::move(body);
}

// JSON answers are marked no-store and always carry the CORS headers.
void Exchange::send_json(const Json& payload, int status) {
  auto headers = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json; charset=utf-8"}};
  for (const auto& h : cors_headers()) headers.push_back(h);
  headers.emplace_back("Cache-Control", "no-store");
  send_raw(status, std::move(headers), core::dump_json(payload));
}

void Exchange::send_download(std::string body, const std::string& content_type, const std::string& filename) {
  send_raw(200,
           {{"Content-Type", content_type},
            {"Content-Disposition", "attachment; filename=\"" + filename + "\""},
            {"Cache-Control", "no-store"}},
           std::move(body));
}

// A status missing from the table still renders, with an empty explanation. The page closes the
// connection.
void Exchange::send_error_page(int status, const std::string& message) {
  static const std::map<int, std::pair<std::string, std::string>> reasons = {
      {400, {"Bad Request", "Bad request syntax or unsupported method"}},
      {404, {"Not Found", "Nothing matches the given URI"}},
      {408, {"Request Timeout", "Request timed out; try again later."}},
      {413, {"Request Entity Too Large", "Entity is too large."}},
      {431, {"Request Header Fields Too Large", "The server refused this request because the request header fields are too large"}},
      {501, {"Not Implemented", "Server does not support this operation"}},
  };
  auto it = reasons.find(status);
  std::string explain = it != reasons.end() ? it->second.second : "";
  std::string body = fmt::format(
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
      "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
      "        <p>Error code: {}</p>\n        <p>Message: {}.</p>\n"
      "        <p>Error code explanation: {} - {}.</p>\n    </body>\n</html>\n",
      status, html_escape(message), status, html_escape(explain));
  send_raw(status, {{"Content-Type", "text/html;charset=utf-8"}, {"Connection", "close"}}, std::move(body));
}

// The body is parsed only when Content-Length is a positive integer. A missing, zero or unparsable
// length gives an empty object without looking at the body. Invalid UTF-8, unparsable JSON and
// non-object values each throw JsonBodyError, which dispatch_post turns into a 400.
Json Exchange::read_json() {
  auto declared = request_.header("Content-Length");
  auto length = declared ? core::parse_integer(*declared) : std::nullopt;
  if (!length || *length <= 0) return Json::object();
  const std::string& body = request_.body;
  if (!core::is_valid_utf8(body)) throw JsonBodyError("请求 JSON 无效");
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw JsonBodyError("请求 JSON 无效");
  if (!parsed.is_object()) throw JsonBodyError("请求体必须是对象");
  return parsed;
}

// An empty configured credential turns the check off. Otherwise the supplied text is the strictly
// base64-decoded, valid UTF-8 text after "Basic ", or empty, and it is compared with the
// configured value in constant time. A mismatch answers 401 with a Basic challenge.
bool Exchange::require_access() {
  const std::string& expected = config().basic_auth;
  if (expected.empty()) return true;
  std::string supplied;
  auto header = request_.header("Authorization");
  if (header && core::starts_with(*header, "Basic ")) {
    auto decoded = core::base64_decode_strict(header->substr(6));
    if (decoded && core::is_valid_utf8(*decoded)) supplied = *decoded;
  }
  if (core::constant_time_equals(supplied, expected)) return true;
  auto headers = std::vector<std::pair<std::string, std::string>>{
      {"WWW-Authenticate", "Basic realm=\"Quorvane\", charset=\"UTF-8\""},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
  };
  send_raw(401, std::move(headers), "Authentication required");
  return false;
}

// An empty path or "/" serves index.html, and a leading slash is dropped so the rest joins under
// the static folder. Both sides are made weakly canonical before path_within, so ".." segments
// that leave the folder give 404. Every failure gives the same 404 answer.
void Exchange::send_static(const std::string& raw_path) {
  const fs::path& static_dir = config().static_dir;
  std::string rel = raw_path.empty() || raw_path == "/" ? "index.html" : raw_path.substr(raw_path[0] == '/' ? 1 : 0);
  if (rel.find('\0') != std::string::npos) {
    send_error(404, "not_found");
    return;
  }
  std::error_code ec;
  fs::path root = fs::weakly_canonical(static_dir, ec);
  if (ec) {
    send_error(404, "not_found");
    return;
  }
  fs::path target = fs::weakly_canonical(static_dir / fs::path(rel), ec);
  if (ec || !path_within(target, root) || !fs::is_regular_file(target, ec)) {
    send_error(404, "not_found");
    return;
  }
  auto data = core::read_file(target);
  if (!data) {
    send_error(404, "not_found");
    return;
  }
  // Only index.html gets its placeholders filled. The release notes go in as JSON that
  // release_notes_json makes inert inside a script element.
  if (target.filename() == "index.html") {
    replace_all(*data, "__APP_DISPLAY_NAME__", APP_DISPLAY_NAME);
    replace_all(*data, "__BROWSER_NAME__", config().browser_is_edge() ? "Edge" : "Chrome");
    replace_all(*data, "__APP_VERSION__", APP_VERSION);
    replace_all(*data, "__RELEASE_NOTES_JSON__", release_notes_json());
  }
  send_raw(200, {{"Content-Type", content_type_for(target)}, {"Cache-Control", "no-store"}}, std::move(*data));
}

// Accepts integer JSON numbers or integer text. Unsigned values above the long long range, floats
// and all other types give nullopt.
std::optional<long long> integer(const Json& value) {
  if (value.is_string()) return core::parse_integer(value.get<std::string>());
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
  }
  return std::nullopt;
}

// True for truthy text, true, the integer 1 or the float 1.0. Everything else, null included, is
// false.
bool parse_qualified_only(const Json& value) {
  if (value.is_string()) return core::is_truthy(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

}  // namespace quorvane::host
