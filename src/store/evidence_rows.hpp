// Shared pieces of the evidence store: the select that joins a record with
// its song, the display fields added to every row that leaves the store, the
// tolerant reading of a record's raw answer and the lyric columns taken from
// it. Pure helpers over JSON and files; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::store {

// SELECT of every evidence column plus song_title, target_artist and
// target_version; the evidence table is "e", the song table "s".
inline constexpr const char* EVIDENCE_ROW_SELECT =
    "SELECT e.*, s.title AS song_title, s.artist AS target_artist, s.version AS target_version "
    "FROM evidence_records e LEFT JOIN songs s ON s.id = e.song_id";

class Statement;

// Column names of a prepared statement, read once per query.
std::vector<std::string> result_columns(const Statement& stmt);
// The current row as an object (integers, reals, texts, nulls), with room
// reserved for `extra` more members so that adding the display and history
// members does not move the row.
Json read_row(const Statement& stmt, const std::vector<std::string>& columns, size_t extra = 12);

// The record's raw answer: the JSON object stored at `path`. A missing or
// empty path, an unreadable file, invalid JSON or a document that is not an
// object give an empty object.
Json read_raw_payload(const std::string& path);

// Adds display_title and display_artist and replaces qishui_url by the
// verified Qishui anchor link (Douyin rows keep theirs, others get "").
void add_display_fields(Json& row);

// The lyric columns as stored from a raw answer.
struct LyricColumns {
  std::string lyric_status = "未核验";
  std::optional<double> similarity_percent;
  std::optional<long long> longest_chars;
  std::optional<long long> reference_chars;
  std::optional<double> line_similarity_percent;
  std::optional<long long> longest_lines;
  std::optional<long long> reference_lines;
};
// `lyric_status` (stripped; "未核验" when empty) and the six figures of
// `lyric_coverage` when it is an object (each absent when the member is
// missing, null or not a number).
LyricColumns lyric_columns_from_raw(const Json& raw);

// The Qishui track id of a canonical track address on one of the official
// hosts ("/qishui/song/<id>" or the share page's track_id query), else "".
std::string qishui_track_id_from_url(const std::string& url);

// Member access that tolerates missing members and non-objects.
const Json& member(const Json& object, const char* key);
// A member that is an object, else an empty object.
const Json& object_member(const Json& object, const char* key);
// A JSON value as text: strings as they are, null as "", numbers written out,
// other values dumped.
std::string json_as_text(const Json& value);

}  // namespace quorvane::store
