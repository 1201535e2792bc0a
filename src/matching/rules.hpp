// Qualification: the popularity thresholds a finding must pass (达标), the
// settings file that holds them, the tolerant parser for platform counts and
// the decision function.
//
// Callers: every collector (counting qualified findings), the store (the
// stored `qualified` flag and rule text), the settings routes.
// Thread safety: every function is safe from any thread. The cached settings
// are an immutable shared copy swapped under a lock, so readers never see a
// half-written value while a save or reset replaces it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorvane::matching {

struct FilterSettings {
  long long music_collects_min = 1000;
  long long douyin_recent_days = 183;
  long long douyin_recent_likes_min = 10000;
  long long douyin_all_likes_min = 30000;

  // The four keys in their fixed order.
  Json to_json() const;
  bool operator==(const FilterSettings&) const = default;
};

inline const FilterSettings DEFAULT_FILTER_SETTINGS{};

// The music platforms judged by the collection rule; every other label is
// judged by the Douyin rule.
inline const std::vector<std::string> MUSIC_PLATFORMS = {"网易", "汽水", "酷狗", "酷我", "QQ音乐"};

// A settings value the user gave is unusable; what() is the user-facing text.
class FilterSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// data_dir / "filter_settings.json".
std::filesystem::path filter_settings_path();

FilterSettings validate_filter_settings(const Json& value);
// The current settings: the file's, or the defaults when it is absent or
// unusable (silently). Cached until the next save or reset.
FilterSettings load_filter_settings();
// Validates (FilterSettingsError reaches the caller), writes the file through
// a temporary file and one rename, drops the cache. File-system errors are
// thrown as std::runtime_error / std::filesystem::filesystem_error.
FilterSettings save_filter_settings(const Json& value);
// Deletes the file when present and returns the defaults.
FilterSettings reset_filter_settings();

// Platform label -> rule text, in display order (网易, 汽水, 酷狗, 酷我,
// QQ音乐, 抖音). Without settings: the current ones.
Json filter_rule_labels(const std::optional<FilterSettings>& settings = std::nullopt);
// 1234567 -> "1,234,567".
std::string format_thousands(long long value);

// A platform count: numbers, texts such as "1.2万", "3.5k", "1,234". None
// when absent, false, empty or unreadable.
std::optional<long long> as_int(const Json& value);
std::optional<long long> as_int(std::string_view text);
std::optional<long long> as_int(const std::string& text);
std::optional<long long> as_int(const char* text);

struct Qualification {
  bool passed = false;
  std::string rule;
  std::string reason;
};

// Decides whether a finding qualifies. `likes` and `collects` go through
// as_int; `published_at` is "YYYY-MM-DD..." or empty. Recency is judged
// against today's local date.
Qualification qualify(const std::string& platform, const Json& likes = nullptr, const Json& collects = nullptr,
                      const std::string& published_at = "",
                      const std::optional<FilterSettings>& settings = std::nullopt);
// The same with optional integer counts.
Qualification qualify_counts(const std::string& platform, std::optional<long long> likes,
                             std::optional<long long> collects, const std::string& published_at = "",
                             const std::optional<FilterSettings>& settings = std::nullopt);
// The same against a given local date "YYYY-MM-DD" instead of today.
Qualification qualify_on(const std::string& today, const std::string& platform, const Json& likes,
                         const Json& collects, const std::string& published_at,
                         const std::optional<FilterSettings>& settings = std::nullopt);

}  // namespace quorvane::matching
