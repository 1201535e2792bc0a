/*
 * Records the lyric evidence of one candidate in its raw payload, and adds a lyric coverage label
 * to the match basis when the task supplies reference lyrics.
 */
#include "collectors/lyric_evidence.hpp"

#include "core/text.hpp"
#include "matching/lyrics.hpp"

namespace quorvane::collectors {

std::string apply_lyric_evidence(Json& raw, std::string_view lyrics, std::string_view reference_lyrics,
                                 std::string_view lyric_query, std::string_view basis) {
  if (!raw.is_object()) raw = Json::object();
  std::string cleaned = matching::clean_lyrics(lyrics);
  raw["lyrics"] = cleaned;
  raw["lyric_status"] = cleaned.empty() ? "无歌词" : "有歌词";
  raw["lyric_query"] = std::string(lyric_query);
  // The fragment test runs on the uncleaned platform lyrics. A blank query always stores false.
  raw["lyric_match"] = !core::strip(lyric_query).empty() && matching::lyric_query_matches(lyrics, lyric_query);
  // Blank reference lyrics stop here, so the payload gets no "lyric_coverage" and the basis comes
  // back unchanged.
  if (core::strip(reference_lyrics).empty()) return std::string(basis);
  matching::LyricCoverage coverage = matching::lyric_coverage(reference_lyrics, lyrics);
  raw["lyric_coverage"] = matching::lyric_coverage_to_json(coverage);
  std::string out(basis);
  out += "；";
  out += matching::lyric_coverage_label(coverage);
  return out;
}

}  // namespace quorvane::collectors
