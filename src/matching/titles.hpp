// Title and artist matching: whether a platform item is the monitored song,
// the search queries built from a song and artist, and the small title
// functions used for display.
//
// Callers: every collector (for each search row and detail), the store, the
// exports. Pure functions without state; safe from any thread. Inputs are
// UTF-8 text (invalid bytes count as U+FFFD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorvane::matching {

inline const std::vector<std::string> GENERIC_ORIGINAL_SOUND_MARKERS = {"创作的原声", "用户创作的原声",
                                                                        "originalsound"};

// Lower-cased text with everything but ASCII digits, a-z and CJK ideographs
// (U+4E00..U+9FFF) removed.
std::string normalize(std::string_view value);
// Artist names split at the artist separators (NFKC, trimmed, leading "@"
// removed, repeats dropped).
std::vector<std::string> split_artists(std::string_view value);
// `normalize` of each artist name, empty keys dropped.
std::vector<std::string> artist_tokens(std::string_view artist);
// True when one token of `artist` occurs in the normalised candidate.
bool artist_matches(std::string_view candidate, std::string_view artist);
// True when the song occurs in the title as a title of its own.
bool title_matches(std::string_view title, std::string_view song, std::string_view artist = "");
// A one- or two-ideograph title.
bool is_short_ambiguous_title(std::string_view song);
bool same_title_artist_ambiguity(const std::vector<std::string>& titles, std::string_view candidate_artist,
                                 std::string_view song, std::string_view target_artist);
std::vector<std::string> platform_search_queries(std::string_view song, std::string_view artist,
                                                 std::string_view mode);
std::vector<std::string> music_catalog_search_queries(std::string_view song, std::string_view artist,
                                                      std::string_view mode);
std::string music_catalog_candidate_mode(std::string_view mode, bool has_lyric_reference = false);
bool catalog_matches(const std::vector<std::string>& titles, std::string_view candidate_artist,
                     std::string_view song, std::string_view target_artist, std::string_view mode);
bool is_generic_original_sound(std::string_view title);
std::string combine_title_aliases(std::string_view name, const std::vector<std::string>& aliases);
// `record` is a stored evidence row with `title`, `song_title`, `platform`,
// `artist` and `target_artist`; missing or null fields count as "".
std::string evidence_display_title(const Json& record);
std::string evidence_display_artist(const Json& record);

// Case-folded text with every character removed that is neither a Unicode
// letter or digit nor a CJK ideograph.
std::string compact_text(std::string_view value);
// A JSON value as text: strings as they are, null as "", others dumped.
std::string json_text(const Json& value);

}  // namespace quorvane::matching
