// One HTTP exchange as the routes see it: the parsed request and the
// operations every route uses to answer (JSON, downloads, static files, the
// access check). Independent of the network library; the server fills the
// request and writes the response.
//
// One Exchange per request, used by one thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::host {

struct Request {
  std::string method;        // as sent ("GET", "POST", ...)
  std::string target;        // raw request target, query included
  std::string path;          // target without its query string
  std::string query;         // text after "?", "" when none
  std::string version;       // "HTTP/1.0" or "HTTP/1.1"
  std::string request_line;  // the first line as received
  std::string client_address;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool body_read = false;

  // First header with this name (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  // Query parameters, percent-decoded ("+" is a blank); first value wins.
  std::optional<std::string> query_param(const std::string& name) const;
  std::vector<std::string> query_params(const std::string& name) const;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A body that read_json refuses; message is the user-facing text.
class JsonBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Exchange {
 public:
  explicit Exchange(Request request) : request_(std::move(request)) {}

  const Request& request() const { return request_; }
  Request& mutable_request() { return request_; }

  void send_json(const Json& payload, int status = 200);
  void send_error(int status, const std::string& message) { send_json(Json{{"error", message}}, status); }
  void send_download(std::string body, const std::string& content_type, const std::string& filename);
  // Plain bytes with the given headers (Content-Length is added).
  void send_raw(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body);
  // The server's standard HTML error page (unsupported method, bad request).
  void send_error_page(int status, const std::string& message);

  // The JSON object body; empty object for a missing or unusable
  // Content-Length. Throws JsonBodyError("请求 JSON 无效" / "请求体必须是对象").
  Json read_json();
  // The access check; answers 401 itself and returns false on refusal.
  bool require_access();
  // A file of the static folder, or 404 {"error": "not_found"}.
  void send_static(const std::string& path);

  bool responded() const { return response_.status != 0; }
  const Response& response() const { return response_; }

 private:
  Request request_;
  Response response_;
};

// Shared request functions.
std::optional<long long> integer(const Json& value);
bool parse_qualified_only(const Json& value);

// Percent-decoding of a query component ("+" as blank).
std::string url_decode(const std::string& text, bool plus_as_space = true);

}  // namespace quorvane::host
