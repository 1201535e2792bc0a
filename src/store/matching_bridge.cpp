/*
 * Thin wrappers that forward the store's calls to the matching module and copy its results into
 * the bridge's own Verdict and Qualification types, keeping only status and basis or passed and
 * rule. Lyric coverage crosses the boundary as JSON, parsed again whenever it is tested or
 * labelled. clean_qq_lyrics forwards to the matching module when its QQ header is available, and
 * otherwise uses a local version built from clean_lyrics, normalize and artist_matches.
 */
#include "store/matching_bridge.hpp"

#include "core/text.hpp"
#include "matching/titles.hpp"

#include "matching/lyrics.hpp"
#include "matching/piracy.hpp"
#include "matching/rules.hpp"

#if __has_include("matching/qqmusic.hpp")
#include "matching/qqmusic.hpp"
// Defined only when the header is found, and it selects which clean_qq_lyrics is compiled below.
#define QUORVANE_STORE_HAS_QQMUSIC 1
#endif

namespace quorvane::store::bridge {

// ---- authorized catalog ----

Verdict classify_piracy(const std::string& song, const std::string& platform_artist, const std::string& platform_title,
                        const std::string& source_platform) {
  auto result = matching::classify_piracy(song, platform_artist, platform_title, source_platform);
  return {result.status, result.basis};
}

std::string title_base_key(const std::string& title) {
  // The version suffix is split off before the name is normalized, so two titles that differ only
  // in their trailing version labels share one key.
  return matching::normalize_name(matching::split_version_suffix(title).base);
}

std::pair<std::string, std::string> repair_misaligned_catalog_input(const std::string& song,
                                                                    const std::string& artist) {
  auto repaired = matching::repair_misaligned_catalog_input(song, artist);
  return {repaired.first, repaired.second};
}

// ---- qualification ----

Qualification qualify(const std::string& platform, std::optional<long long> likes, std::optional<long long> collects,
                      const std::string& published_at) {
  // Only passed and rule reach the store; anything else the matching result carries is dropped
  // here.
  auto result = matching::qualify_counts(platform, likes, collects, published_at);
  return {result.passed, result.rule};
}

Json filter_rule_labels() { return matching::filter_rule_labels(); }

bool artist_matches(const std::string& candidate, const std::string& artist) {
  return matching::artist_matches(candidate, artist);
}

// ---- lyric evidence ----

std::string clean_lyrics(const std::string& text) { return matching::clean_lyrics(text); }

#ifdef QUORVANE_STORE_HAS_QQMUSIC
std::string clean_qq_lyrics(const std::string& text, const std::string& title, const std::string& artist) {
  return matching::clean_qq_lyrics(text, title, artist);
}
#else
// QQ Music lyrics begin with a header line naming the title and the singer:
// cleaned, that line is dropped when it names both.
std::string clean_qq_lyrics(const std::string& text, const std::string& title, const std::string& artist) {
  // With no newline, the whole cleaned text is the first line. If that line holds the normalized
  // title and matches the artist, the result is "". A title that normalizes to "" is found in any
  // line, so then the artist check alone decides.
  std::string cleaned = matching::clean_lyrics(text);
  auto newline = cleaned.find('\n');
  std::string first = cleaned.substr(0, newline);
  std::string title_key = matching::normalize(title);
  if (matching::normalize(first).find(title_key) != std::string::npos && matching::artist_matches(first, artist)) {
    return newline == std::string::npos ? std::string() : cleaned.substr(newline + 1);
  }
  return cleaned;
}
#endif

std::string lyric_search_query(const std::string& reference) { return matching::lyric_search_query(reference); }

Json lyric_coverage(const std::string& reference, const std::string& platform_lyrics) {
  return matching::lyric_coverage_to_json(matching::lyric_coverage(reference, platform_lyrics));
}

bool lyric_coverage_is_substantial(const Json& coverage) {
  // The stored JSON is parsed back into the matching module's type before the test, so the test
  // sees only the members that type reads.
  return matching::lyric_coverage_is_substantial(matching::lyric_coverage_from_json(coverage));
}

std::string lyric_coverage_label(const Json& coverage) {
  // When the JSON cannot be parsed, the label is "".
  auto parsed = matching::lyric_coverage_from_json(coverage);
  return parsed ? matching::lyric_coverage_label(*parsed) : std::string();
}

}  // namespace quorvane::store::bridge
