// Writes the lyric evidence of one candidate into its raw payload: the cleaned
// platform lyrics, the lyric state, the fragment test and, when the task has
// reference lyrics, the coverage record and its label on the match basis.
//
// Used by the Kugou, Kuwo and QQ Music collectors when a task has reference
// lyrics. Pure apart from the payload it is given; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::collectors {

// Sets "lyrics", "lyric_status" ("有歌词" / "无歌词"), "lyric_query" and
// "lyric_match" on `raw` (made an object when it is not one); with reference
// lyrics also "lyric_coverage", and returns the basis followed by "；" and the
// coverage label. Without reference lyrics the basis comes back unchanged.
std::string apply_lyric_evidence(Json& raw, std::string_view lyrics, std::string_view reference_lyrics,
                                 std::string_view lyric_query, std::string_view basis);

}  // namespace quorvane::collectors
