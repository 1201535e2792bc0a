/*
 * Turns SQLite result rows and stored JSON payloads into the JSON objects the store returns.
 * result_columns reads a statement's column names once so that read_row can convert each row by
 * position. member and object_member look up keys without throwing, falling back to shared static
 * null and empty-object values. read_raw_payload and lyric_columns_from_raw turn a record's
 * payload file into lyric columns, and qishui_track_id_from_url extracts a numeric track id only
 * from URLs on the configured hosts.
 */
#include "store/evidence_rows.hpp"

#include <sqlite3.h>

#include <cmath>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "execution/models.hpp"
#include "matching/titles.hpp"
#include "store/db.hpp"

namespace quorvane::store {

namespace {

// Static, so the returned reference stays valid after the call and every caller gets the same
// object.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

const Json& null_value() {
  static const Json value = nullptr;
  return value;
}

std::optional<double> number_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Integers pass through; a finite float is truncated toward zero, so 12.9 gives 12; NaN,
// infinities, strings and missing keys give nothing.
std::optional<long long> integer_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// Empty text is false, so an empty id never passes.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An unparsable URL gives an empty host.
std::string lower_host_of(const std::string& base_url) {
  auto parsed = parse_base_url(base_url);
  return parsed ? core::ascii_lower(parsed->host) : std::string();
}

}  // namespace

std::vector<std::string> result_columns(const Statement& stmt) {
  std::vector<std::string> names;
  for (int i = 0; i < stmt.column_count(); ++i) names.push_back(stmt.column_name(i));
  return names;
}

// columns must come from result_columns of the same statement, since position i is used as the
// column index; extra reserves room for members the caller adds later, such as those from
// add_display_fields. Text is re-encoded only when it is not valid UTF-8.
Json read_row(const Statement& stmt, const std::vector<std::string>& columns, size_t extra) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  members.reserve(columns.size() + extra);
  for (size_t i = 0; i < columns.size(); ++i) {
    int col = static_cast<int>(i);
    switch (stmt.column_type(col)) {
      case SQLITE_NULL: members.emplace_back(columns[i], nullptr); break;
      case SQLITE_INTEGER: members.emplace_back(columns[i], stmt.int64(col)); break;
      case SQLITE_FLOAT: members.emplace_back(columns[i], stmt.real(col)); break;
      default: {
        std::string text = stmt.text(col);
        if (!core::is_valid_utf8(text)) text = core::utf8_lossy(text);
        members.emplace_back(columns[i], std::move(text));
      }
    }
  }
  return row;
}

// Non-objects and missing keys both give the shared null, so chained lookups on absent data never
// throw.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

const Json& object_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  return v.is_object() ? v : empty_object();
}

// Strings come back unquoted and null as empty; other values become JSON text, so 3 gives "3" and
// true gives "true".
std::string json_as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// A blank path, a read that throws or returns nothing, invalid JSON and a non-object all yield an
// empty object, so callers never see an error.
Json read_raw_payload(const std::string& path) {
  if (core::strip(path).empty()) return Json::object();
  std::optional<std::string> text;
  try {
    text = core::read_file(path);
  } catch (...) {
    return Json::object();
  }
  if (!text) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// The display fields are computed before qishui_url is overwritten, so they see the stored value.
void add_display_fields(Json& row) {
  row["display_title"] = matching::evidence_display_title(row);
  row["display_artist"] = matching::evidence_display_artist(row);
  row["qishui_url"] = execution::verified_qishui_anchor_url(row);
}

// A blank status leaves LyricColumns' own default; coverage values are read only when
// lyric_coverage is an object, percents as any number and counts through integer_member.
LyricColumns lyric_columns_from_raw(const Json& raw) {
  LyricColumns out;
  std::string status = core::strip(json_as_text(member(raw, "lyric_status")));
  if (!status.empty()) out.lyric_status = status;
  const Json& coverage = member(raw, "lyric_coverage");
  if (coverage.is_object()) {
    out.similarity_percent = number_member(coverage, "char_percent");
    out.longest_chars = integer_member(coverage, "matched_chars");
    out.reference_chars = integer_member(coverage, "reference_chars");
    out.line_similarity_percent = number_member(coverage, "line_percent");
    out.longest_lines = integer_member(coverage, "matched_lines");
    out.reference_lines = integer_member(coverage, "reference_lines");
  }
  return out;
}

std::string qishui_track_id_from_url(const std::string& raw_url) {
  std::string url = core::strip(raw_url);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  std::string scheme = core::ascii_lower(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return "";
  std::string rest = url.substr(scheme_end + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string tail = path_start == std::string::npos ? "" : rest.substr(path_start);
  // An authority holding user info is rejected outright.
  if (authority.find('@') != std::string::npos) return "";
  std::string host = core::ascii_lower(authority.substr(0, authority.find(':')));
  std::string music = lower_host_of(config().host_url("DOUYIN_MUSIC"));
  std::string web = lower_host_of(config().host_url("DOUYIN_WEB"));
  std::string qishui = lower_host_of(config().host_url("QISHUI_WEB"));
  // The empty host is rejected first, so a configured host that failed to parse, and is therefore
  // empty, can never match.
  if (host.empty() || (host != music && host != web && host != qishui)) return "";
  std::string path = tail.substr(0, tail.find_first_of("?#"));
  std::string query;
  // With no '#' the computed length is huge and substr clamps it to the end of the text.
  if (auto q = tail.find('?'); q != std::string::npos) query = tail.substr(q + 1, tail.find('#', q) - q - 1);
  auto valid_id = [](const std::string& id) { return all_digits(id) && id.size() >= 8 && id.size() <= 24; };
  const std::string song_prefix = "/qishui/song/";
  if (core::starts_with(path, song_prefix)) {
    std::string id = path.substr(song_prefix.size());
    if (!id.empty() && id.back() == '/') id.pop_back();
    return valid_id(id) ? id : "";
  }
  // Only the music host accepts the share path, and only the first track_id parameter counts:
  // "?a=1&track_id=1234567890" gives "1234567890", while an invalid first track_id returns empty
  // without trying later ones.
  if (host == music && (path == "/qishui/share/track" || path == "/qishui/share/track/")) {
    size_t pos = 0;
    // The <= lets an empty query or a trailing '&' be checked as an empty pair, which matches
    // nothing.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (core::starts_with(pair, "track_id=")) {
        std::string id = pair.substr(9);
        return valid_id(id) ? id : "";
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  return "";
}

}  // namespace quorvane::store
