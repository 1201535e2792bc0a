/*
 * Keeps the filter thresholds (four integer settings with inclusive ranges in `KEYS`), turns count
 * texts such as "1.2万" into integers, and decides whether a finding qualifies.
 * `load_filter_settings` serves the last read from a mutex-guarded, process-lifetime cache tied to
 * the file path. `save_filter_settings` and `reset_filter_settings` take a separate save mutex,
 * change the file, then drop the cache so the next load rereads it. `qualify` supplies today's
 * date to `qualify_on`, which takes settings from `effective_settings`, reads counts with `as_int`
 * and applies the music-platform collect rule or the Douyin like rules.
 */
#include "matching/rules.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"

namespace quorvane::matching {

namespace {

// The member pointer lets `to_json` and `validate_filter_settings` walk every field the same way;
// `min` and `max` are inclusive.
struct KeySpec {
  const char* key;
  long long FilterSettings::*field;
  long long min;
  long long max;
};

// A setting missing from this table is neither validated nor saved.
const KeySpec KEYS[] = {
    {"music_collects_min", &FilterSettings::music_collects_min, 0, 100000000LL},
    {"douyin_recent_days", &FilterSettings::douyin_recent_days, 1, 3650},
    {"douyin_recent_likes_min", &FilterSettings::douyin_recent_likes_min, 0, 1000000000LL},
    {"douyin_all_likes_min", &FilterSettings::douyin_all_likes_min, 0, 1000000000LL},
};

// Exact match against `MUSIC_PLATFORMS`; any other platform falls to the Douyin rules in
// `qualify_on`.
bool is_music_platform(const std::string& platform) {
  for (const auto& p : MUSIC_PLATFORMS) {
    if (p == platform) return true;
  }
  return false;
}

// A settings entry as an integer, or none when it is not one. `overflow` is
// set for a decimal integer text too large to hold.
std::optional<long long> settings_integer(const Json& v, bool& overflow) {
  overflow = false;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      overflow = true;
      return std::nullopt;
    }
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    // The bound stays just under 2^63 so the cast to long long is defined.
    if (t >= 9.2e18 || t <= -9.2e18) {
      overflow = true;
      return std::nullopt;
    }
    return static_cast<long long>(t);
  }
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    auto parsed = core::parse_integer(text);
    if (parsed) return parsed;
    // A decimal integer beyond 64 bits is a number, just out of range.
    std::string s = core::strip(text);
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i < s.size() && s.find_first_not_of("0123456789", i) == std::string::npos) overflow = true;
    return std::nullopt;
  }
  return std::nullopt;
}

// The path is kept so a changed data folder forces a fresh read.
struct Cache {
  std::mutex mutex;
  std::shared_ptr<const FilterSettings> settings;
  std::filesystem::path path;  // the file the cached copy was read from
};

Cache& cache() {
  // Allocated and never freed, so the cache stays valid while the program exits.
  static Cache* c = new Cache();
  return *c;
}

std::mutex& save_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void drop_cache() {
  std::lock_guard lock(cache().mutex);
  cache().settings.reset();
}

// A missing file, failed read, bad JSON or invalid value all give the defaults; no error reaches
// the caller.
FilterSettings read_settings_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return DEFAULT_FILTER_SETTINGS;
  try {
    auto text = core::read_file(path);
    if (!text) return DEFAULT_FILTER_SETTINGS;
    return validate_filter_settings(core::parse_json(*text));
  } catch (const std::exception&) {
    return DEFAULT_FILTER_SETTINGS;
  }
}

// The whole text must match: optional blanks, digits with an optional
// fraction, optional blanks, an optional unit, optional blanks.
class CountPattern {
 public:
  // Accepts ASCII or full-width digits with an optional unit: 万, w or W (times 10000) and 千, k or
  // K (times 1000). `PCRE2_UTF` is needed for the multibyte characters, and `PCRE2_DOLLAR_ENDONLY`
  // makes $ match only at the very end.
  CountPattern() {
    static const char* pattern = "^\\s*([0-9０-９]+(?:\\.[0-9０-９]+)?)\\s*(万|w|W|千|k|K)?\\s*$";
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    // The pattern is built on the first `count_pattern()` call, so a compile failure would surface
    // from the first `as_int` on text.
    if (code_ == nullptr) throw std::logic_error("count pattern does not compile");
  }
  ~CountPattern() { pcre2_code_free(code_); }

  // (number text, unit text), or none.
  std::optional<std::pair<std::string, std::string>> match(const std::string& text) const {
    // Each call makes its own match data, so the shared compiled pattern is never written during a
    // match.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Group 1 (the number) sits at ovector slots 2 and 3, group 2 (the unit) at 4 and 5; without a
    // unit `rc` is 2.
    std::string number = text.substr(ov[2], ov[3] - ov[2]);
    std::string unit;
    if (rc > 2 && ov[4] != PCRE2_UNSET) unit = text.substr(ov[4], ov[5] - ov[4]);
    return std::make_pair(number, unit);
  }

 private:
  pcre2_code* code_ = nullptr;
};

const CountPattern& count_pattern() {
  static const CountPattern p;
  return p;
}

// Full-width digits to ASCII ones.
std::string ascii_digits(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // U+FF10..U+FF19 are EF BC 90..99.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC) {
      auto d = static_cast<unsigned char>(s[i + 2]);
      if (d >= 0x90 && d <= 0x99) {
        out.push_back(static_cast<char>('0' + (d - 0x90)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Returns none for NaN, infinities and values beyond the same bound `settings_integer` uses.
std::optional<long long> truncate_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  if (t >= 9.2e18 || t <= -9.2e18) return std::nullopt;
  return static_cast<long long>(t);
}

using Days = std::chrono::sys_days;

// Only the exact form YYYY-MM-DD passes; impossible dates such as month 13 or day 30 in February,
// and year 0000, give none.
std::optional<Days> parse_iso_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok() || y < 1) return std::nullopt;
  return Days(ymd);
}

// The first ten characters (code points) of a text.
std::string first_ten_chars(const std::string& s) { return core::utf8_prefix(core::utf8_lossy(s), 10); }

FilterSettings effective_settings(const std::optional<FilterSettings>& settings) {
  // Given settings are round-tripped through validation, so out-of-range values throw
  // `FilterSettingsError` instead of being used.
  if (settings) return validate_filter_settings(settings->to_json());
  return load_filter_settings();
}

// Example: 7 days, 10000 recent likes and 100000 all-time likes give "7 天内点赞 > 10,000；不限时间点赞 >=
// 100,000".
std::string douyin_label(const FilterSettings& s) {
  return std::to_string(s.douyin_recent_days) + " 天内点赞 > " + format_thousands(s.douyin_recent_likes_min) +
         "；不限时间点赞 >= " + format_thousands(s.douyin_all_likes_min);
}

std::string music_label(const std::string& platform, const FilterSettings& s) {
  // Both kinds of label use the same `music_collects_min` threshold; only the wording differs.
  if (platform == "网易" || platform == "汽水") return "收藏量 > " + format_thousands(s.music_collects_min);
  return "平台热度 > " + format_thousands(s.music_collects_min);
}

}  // namespace

Json FilterSettings::to_json() const {
  Json j = Json::object();
  for (const auto& k : KEYS) j[k.key] = this->*(k.field);
  return j;
}

std::filesystem::path filter_settings_path() { return config().data_dir / "filter_settings.json"; }

// Missing keys take the default value, present keys must be integer-like and within range, and
// keys not in `KEYS` are ignored.
FilterSettings validate_filter_settings(const Json& value) {
  if (!value.is_object()) throw FilterSettingsError("筛选配置必须是对象");
  FilterSettings out;
  for (const auto& k : KEYS) {
    auto it = value.find(k.key);
    long long v;
    if (it == value.end()) {
      v = DEFAULT_FILTER_SETTINGS.*(k.field);
    } else {
      bool overflow = false;
      auto parsed = settings_integer(*it, overflow);
      // Overflow is reported with the range message, not as a non-integer.
      if (!parsed && !overflow) throw FilterSettingsError(std::string("筛选值 ") + k.key + " 必须是整数");
      if (!parsed || *parsed < k.min || *parsed > k.max) {
        throw FilterSettingsError(std::string("筛选值 ") + k.key + " 超出允许范围 " + std::to_string(k.min) + "-" +
                                  std::to_string(k.max));
      }
      v = *parsed;
    }
    out.*(k.field) = v;
  }
  return out;
}

FilterSettings load_filter_settings() {
  std::filesystem::path path = filter_settings_path();
  {
    std::lock_guard lock(cache().mutex);
    // The lock is released during the file read, so two threads may both read; the last one to
    // store wins, and each caller gets its own copy.
    if (cache().settings && cache().path == path) return *cache().settings;
  }
  auto fresh = std::make_shared<const FilterSettings>(read_settings_file(path));
  std::lock_guard lock(cache().mutex);
  cache().settings = fresh;
  cache().path = path;
  return *fresh;
}

FilterSettings save_filter_settings(const Json& value) {
  // Validation comes before the lock and the write, so invalid input never reaches the disk.
  FilterSettings settings = validate_filter_settings(value);
  std::filesystem::path path = filter_settings_path();
  std::lock_guard save_lock(save_mutex());
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temp = path;
  temp += ".tmp";
  // Written through the temporary path beside the file, as pretty JSON with two-space indent and a
  // final newline.
  core::atomic_write_file(path, core::dump_json_pretty(settings.to_json(), 2) + "\n", temp);
  // The cache is dropped after the write so the next load rereads the new file.
  drop_cache();
  return settings;
}

FilterSettings reset_filter_settings() {
  std::filesystem::path path = filter_settings_path();
  std::lock_guard save_lock(save_mutex());
  std::error_code ec;
  // `remove` without an error code throws `std::filesystem::filesystem_error` when deletion fails,
  // and the cache is then left as it was.
  if (std::filesystem::exists(path, ec)) std::filesystem::remove(path);
  drop_cache();
  return DEFAULT_FILTER_SETTINGS;
}

std::string format_thousands(long long value) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic also covers the most negative long long.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(u);
  std::string out;
  int count = 0;
  // Digits are walked from the right with a comma every third one and the result is reversed at
  // the end, e.g. -1234567 gives "-1,234,567".
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count > 0 && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  if (negative) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

Json filter_rule_labels(const std::optional<FilterSettings>& settings) {
  // Given settings are used as they are, without the revalidation `effective_settings` does.
  FilterSettings s = settings ? *settings : load_filter_settings();
  Json labels = Json::object();
  for (const auto& p : MUSIC_PLATFORMS) labels[p] = music_label(p, s);
  labels["抖音"] = douyin_label(s);
  return labels;
}

// Commas anywhere are dropped before matching, e.g. "1,234" gives 1234, "1.5万" gives 15000 and
// "12abc" gives none; empty text gives none.
std::optional<long long> as_int(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != ',') text.push_back(c);
  }
  text = core::utf8_lossy(text);
  auto m = count_pattern().match(text);
  if (!m) return std::nullopt;
  // The fraction is scaled by the unit before truncation, e.g. "2.35w" gives 23500.
  double number = std::strtod(ascii_digits(m->first).c_str(), nullptr);
  const std::string& unit = m->second;
  if (unit == "万" || unit == "w" || unit == "W") number *= 10000;
  else if (unit == "千" || unit == "k" || unit == "K") number *= 1000;
  return truncate_double(number);
}

std::optional<long long> as_int(const std::string& text) { return as_int(std::string_view(text)); }

std::optional<long long> as_int(const char* text) {
  if (text == nullptr) return std::nullopt;
  return as_int(std::string_view(text));
}

std::optional<long long> as_int(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // True counts as 1 but false counts as missing, unlike `settings_integer`.
  if (value.is_boolean()) return value.get<bool>() ? std::optional<long long>(1) : std::nullopt;
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return truncate_double(value.get<double>());
  if (value.is_string()) return as_int(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

Qualification qualify_on(const std::string& today, const std::string& platform, const Json& likes,
                         const Json& collects, const std::string& published_at,
                         const std::optional<FilterSettings>& settings) {
  FilterSettings s = effective_settings(settings);
  if (is_music_platform(platform)) {
    std::string label = music_label(platform, s);
    auto count = as_int(collects);
    if (!count) return {false, label, "官方收藏量缺失"};
    // Music platforms need strictly more collects than the threshold; equal fails.
    if (*count > s.music_collects_min) return {true, label, "达到收藏阈值"};
    return {false, label, "未达到收藏阈值"};
  }
  std::string label = douyin_label(s);
  auto like_count = as_int(likes);
  if (!like_count) return {false, label, "官方点赞数缺失"};
  bool recent = false;
  // An unparseable publish date or `today` leaves `recent` false, so only the all-time rule can
  // pass.
  auto published = parse_iso_date(first_ten_chars(published_at));
  auto now = parse_iso_date(today);
  // The window includes its first day: with 7 days, a post published exactly 7 days before today
  // is still recent.
  if (published && now) recent = *published >= *now - std::chrono::days(s.douyin_recent_days);
  // Recent posts need strictly more likes than the recent threshold; the all-time rule below
  // accepts equality. The label on success names only the rule that passed.
  if (recent && *like_count > s.douyin_recent_likes_min) {
    return {true, std::to_string(s.douyin_recent_days) + " 天内点赞 > " + format_thousands(s.douyin_recent_likes_min),
            "达到近期点赞阈值"};
  }
  if (*like_count >= s.douyin_all_likes_min) {
    return {true, "不限时间点赞 >= " + format_thousands(s.douyin_all_likes_min), "达到全量点赞阈值"};
  }
  return {false, label, "未达到点赞阈值"};
}

Qualification qualify(const std::string& platform, const Json& likes, const Json& collects,
                      const std::string& published_at, const std::optional<FilterSettings>& settings) {
  return qualify_on(core::today_local(), platform, likes, collects, published_at, settings);
}

Qualification qualify_counts(const std::string& platform, std::optional<long long> likes,
                             std::optional<long long> collects, const std::string& published_at,
                             const std::optional<FilterSettings>& settings) {
  // Absent counts become JSON null so `as_int` reports them as missing.
  Json l = likes ? Json(*likes) : Json(nullptr);
  Json c = collects ? Json(*collects) : Json(nullptr);
  return qualify(platform, l, c, published_at, settings);
}

}  // namespace quorvane::matching
