// The store's calls into the matching rules (titles, authorized catalog,
// lyric evidence, qualification thresholds), gathered in one place so that
// the store's own code depends on a small, stable set of functions.
//
// Pure functions over text; safe from any thread (the catalog and the filter
// settings are cached by their own modules).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace quorvane::store::bridge {

struct Verdict {
  std::string status;
  std::string basis;
};

// Catalog classification of a platform item (platform title and source
// platform may be empty).
Verdict classify_piracy(const std::string& song, const std::string& platform_artist, const std::string& platform_title,
                        const std::string& source_platform);

// Name key of a title without its trailing version labels.
std::string title_base_key(const std::string& title);

// A collaborator pasted into the title moved back into the artist, when the
// authorized catalog confirms it.
std::pair<std::string, std::string> repair_misaligned_catalog_input(const std::string& song,
                                                                    const std::string& artist);

struct Qualification {
  bool passed = false;
  std::string rule;
};
Qualification qualify(const std::string& platform, std::optional<long long> likes, std::optional<long long> collects,
                      const std::string& published_at);

// Threshold rule text per platform label.
Json filter_rule_labels();

bool artist_matches(const std::string& candidate, const std::string& artist);

// Lyric evidence.
std::string clean_lyrics(const std::string& text);
std::string clean_qq_lyrics(const std::string& text, const std::string& title, const std::string& artist);
std::string lyric_search_query(const std::string& reference);
// Coverage of the reference by the platform's lyrics, as the object stored
// under `lyric_coverage` in a raw answer.
Json lyric_coverage(const std::string& reference, const std::string& platform_lyrics);
bool lyric_coverage_is_substantial(const Json& coverage);
std::string lyric_coverage_label(const Json& coverage);

}  // namespace quorvane::store::bridge
