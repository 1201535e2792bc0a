// Lyric evidence: cleaning of platform and reference lyrics, the choice of
// lyric search lines, the fragment test and the coverage measure that says how
// much of the reference lyrics a platform's lyrics carry.
//
// Callers: the music collectors (search lines, fragment test, coverage), task
// creation (validity checks, search line for fetched lyrics), the evidence
// store (coverage figures). Every function here is pure and safe to call from
// any thread.
//
// "Significant text" is the cleaned lyrics, case-folded, keeping only ASCII
// digits, ASCII letters and CJK ideographs U+4E00..U+9FFF; lengths are in
// code points of that text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::matching {

// At least this many consecutive reference lines make a coverage substantial.
inline constexpr int SUBSTANTIAL_LYRIC_MATCHED_LINES = 2;
// Input limits that task creation enforces (in characters of the raw text).
inline constexpr int MAX_LYRIC_QUERY_CHARS = 300;
inline constexpr int MAX_REFERENCE_LYRICS_CHARS = 50000;
inline constexpr int MIN_LYRIC_QUERY_SIGNIFICANT_CHARS = 4;
inline constexpr int MIN_REFERENCE_LYRICS_SIGNIFICANT_CHARS = 20;

// Decodes HTML character references, named (the full HTML5 table, including
// the legacy names accepted without ";") and numeric, the way an HTML5
// tokenizer does in text. Invalid UTF-8 in the input is replaced first.
std::string decode_html_references(std::string_view value);

// Keeps the lyric lines: decodes character references, drops LRC tags and
// word-timing tags, zero-width spaces, lines with a colon (credits), section
// headings and rights notices; the kept lines are joined by "\n".
std::string clean_lyrics(std::string_view value);

// The significant text of `value` after cleaning.
std::string normalize_lyrics(std::string_view value);
// The significant text of text that is already clean (no cleaning applied),
// as code points.
std::u32string significant_codepoints(std::string_view cleaned);

// Empty or at least 4 significant characters.
bool lyric_query_is_valid(std::string_view value);
// Empty or at least 20 significant characters.
bool reference_lyrics_is_valid(std::string_view value);

// One stable line of the reference to search for when no fragment was given.
std::string lyric_search_query(std::string_view reference);
// Up to `limit` independent searches: the fragment, then lines from the
// beginning, the middle and the end of the reference.
std::vector<std::string> lyric_search_queries(std::string_view reference, std::string_view primary_query = "",
                                              int limit = 4);

// Both significant texts are non-empty and the query's occurs in the lyrics'.
bool lyric_query_matches(std::string_view lyrics, std::string_view query);
// The lines around the first occurrence of the fragment (joined by " / "), or
// a piece of significant text around it; "" when not found.
std::string lyric_match_excerpt(std::string_view lyrics, std::string_view query, int limit = 120);

// How much of the reference lyrics a platform's lyrics carry.
struct LyricCoverage {
  int matched_chars = 0;      // longest common run of significant characters
  int reference_chars = 0;    // significant characters of the reference
  double char_percent = 0.0;  // matched_chars / reference_chars * 100, one decimal
  int matched_lines = 0;      // longest run of consecutive equal lines
  int reference_lines = 0;    // distinct non-empty reference lines
  double line_percent = 0.0;  // matched_lines / reference_lines * 100, one decimal

  bool operator==(const LyricCoverage&) const = default;
};

LyricCoverage lyric_coverage(std::string_view reference, std::string_view platform_lyrics);
// "歌词连续雷同度 12.3%（最长连续 a/b 字）；连续行雷同度 4.0%（最长连续 c/d 行）"
std::string lyric_coverage_label(const LyricCoverage& coverage);
// A coverage is given and at least two consecutive reference lines occur.
bool lyric_coverage_is_substantial(const LyricCoverage* coverage);
bool lyric_coverage_is_substantial(const std::optional<LyricCoverage>& coverage);

// The coverage record as stored in a finding's raw payload under
// "lyric_coverage", and back. `lyric_coverage_from_json` gives none for
// anything that is not an object; missing or non-numeric figures read as 0.
nlohmann::ordered_json lyric_coverage_to_json(const LyricCoverage& coverage);
std::optional<LyricCoverage> lyric_coverage_from_json(const nlohmann::ordered_json& value);

// Length of the longest common substring of two symbol sequences, exact, in
// time linear in the total length (suffix automaton over `a`).
size_t longest_common_run(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
size_t longest_common_substring_length(std::u32string_view a, std::u32string_view b);

// Rounds to one decimal place the way a correctly rounded decimal conversion
// does (half to even on the exact binary value).
double round_one_decimal(double value);

}  // namespace quorvane::matching
