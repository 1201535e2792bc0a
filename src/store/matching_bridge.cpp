#include "store/matching_bridge.hpp"

#include "core/text.hpp"
#include "matching/titles.hpp"

#if __has_include("matching/piracy.hpp")
#include "matching/piracy.hpp"
#define QUORVANE_STORE_HAS_PIRACY 1
#endif
#if __has_include("matching/rules.hpp")
#include "matching/rules.hpp"
#define QUORVANE_STORE_HAS_RULES 1
#endif
#if __has_include("matching/lyrics.hpp")
#include "matching/lyrics.hpp"
#define QUORVANE_STORE_HAS_LYRICS 1
#endif

namespace quorvane::store::bridge {

// ---- authorized catalog ----

#ifdef QUORVANE_STORE_HAS_PIRACY
Verdict classify_piracy(const std::string& song, const std::string& platform_artist, const std::string& platform_title,
                        const std::string& source_platform) {
  auto result = matching::classify_piracy(song, platform_artist, platform_title, source_platform);
  return {result.status, result.basis};
}

std::string title_base_key(const std::string& title) {
  return matching::normalize_name(matching::split_version_suffix(title).base);
}

std::pair<std::string, std::string> repair_misaligned_catalog_input(const std::string& song,
                                                                    const std::string& artist) {
  auto repaired = matching::repair_misaligned_catalog_input(song, artist);
  return {repaired.first, repaired.second};
}
#else
// TODO(catalog): the authorized catalog is not part of this build yet. Until
// it is, no finding is declared authorized or pirated: every verdict is
// "to be reviewed", titles compare by their plain normalised text and task
// inputs are left as entered.
Verdict classify_piracy(const std::string&, const std::string&, const std::string&, const std::string&) {
  return {"待复核", "授权名单未加载，需人工复核"};
}

std::string title_base_key(const std::string& title) { return matching::normalize(title); }

std::pair<std::string, std::string> repair_misaligned_catalog_input(const std::string& song,
                                                                    const std::string& artist) {
  return {song, artist};
}
#endif

// ---- qualification ----

#ifdef QUORVANE_STORE_HAS_RULES
Qualification qualify(const std::string& platform, std::optional<long long> likes, std::optional<long long> collects,
                      const std::string& published_at) {
  auto result = matching::qualify(platform, likes, collects, published_at);
  return {result.passed, result.rule};
}

Json filter_rule_labels() {
  Json out = Json::object();
  for (const auto& [platform, label] : matching::filter_rule_labels()) out[platform] = label;
  return out;
}
#else
// TODO(rules): the qualification thresholds are not part of this build yet;
// until they are, no finding is counted as qualified and no rule text is
// shown.
Qualification qualify(const std::string&, std::optional<long long>, std::optional<long long>, const std::string&) {
  return {false, ""};
}

Json filter_rule_labels() { return Json::object(); }
#endif

bool artist_matches(const std::string& candidate, const std::string& artist) {
  return matching::artist_matches(candidate, artist);
}

// ---- lyric evidence ----

#ifdef QUORVANE_STORE_HAS_LYRICS
std::string clean_lyrics(const std::string& text) { return matching::clean_lyrics(text); }

std::string clean_qq_lyrics(const std::string& text, const std::string& title, const std::string& artist) {
  return matching::clean_qq_lyrics(text, title, artist);
}

std::string lyric_search_query(const std::string& reference) { return matching::lyric_search_query(reference); }

Json lyric_coverage(const std::string& reference, const std::string& platform_lyrics) {
  return matching::lyric_coverage_to_json(matching::lyric_coverage(reference, platform_lyrics));
}

bool lyric_coverage_is_substantial(const Json& coverage) {
  return matching::lyric_coverage_is_substantial(matching::lyric_coverage_from_json(coverage));
}

std::string lyric_coverage_label(const Json& coverage) {
  auto parsed = matching::lyric_coverage_from_json(coverage);
  return parsed ? matching::lyric_coverage_label(*parsed) : std::string();
}
#else
// TODO(lyrics): lyric evidence is not part of this build yet. Until it is,
// lyric cleaning keeps the text as it is and the reference-lyrics repair
// finds nothing to re-validate (every reference counts as empty).
std::string clean_lyrics(const std::string& text) { return core::strip(text); }
std::string clean_qq_lyrics(const std::string&, const std::string&, const std::string&) { return ""; }
std::string lyric_search_query(const std::string&) { return ""; }
Json lyric_coverage(const std::string&, const std::string&) { return Json::object(); }
bool lyric_coverage_is_substantial(const Json&) { return false; }
std::string lyric_coverage_label(const Json&) { return ""; }
#endif

}  // namespace quorvane::store::bridge
