// Monitoring records: what a task hands to a platform collector and what the
// collector hands back, the collector interface and its registry, the run
// vocabulary (statuses, error codes, evidence levels, lyric states) and the
// raw-answer files kept beside every stored finding.
//
// Callers: the task manager (builds MonitorInput and CollectorContext, calls
// collect, stores the results), every collector, the store and the exports.
// Thread safety: records are plain values; MonitorInput is shared read-only.
// The collector registry and store_raw_payload are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quorvane::execution {

class PlatformTransport;  // execution/transport.hpp

// Evidence levels.
inline constexpr const char* LEVEL_STRONG = "强证据";
inline constexpr const char* LEVEL_MEDIUM = "中证据";
inline constexpr const char* LEVEL_SAME_TITLE_REVIEW = "同名待复核";
inline constexpr const char* LEVEL_INSTRUMENTAL_REVIEW = "纯音乐待复核";
inline constexpr const char* LEVEL_UNVERIFIED = "待核验";
inline const std::vector<std::string> EVIDENCE_LEVELS = {LEVEL_STRONG, LEVEL_MEDIUM, LEVEL_SAME_TITLE_REVIEW,
                                                         LEVEL_INSTRUMENTAL_REVIEW, LEVEL_UNVERIFIED};

// Lyric states.
inline constexpr const char* LYRIC_UNCHECKED = "未核验";
inline constexpr const char* LYRIC_PRESENT = "有歌词";
inline constexpr const char* LYRIC_ABSENT = "无歌词";
inline constexpr const char* LYRIC_FETCH_FAILED = "歌词获取失败";

// Run statuses. Unfinished: queued, running, paused. Final ones are
// quorvane::TERMINAL_RUN_STATUSES (core/config.hpp).
inline constexpr const char* STATUS_QUEUED = "queued";
inline constexpr const char* STATUS_RUNNING = "running";
inline constexpr const char* STATUS_PAUSED = "paused";
inline constexpr const char* STATUS_COMPLETED = "completed";
inline constexpr const char* STATUS_FILTERED = "filtered";
inline constexpr const char* STATUS_EMPTY = "empty";
inline constexpr const char* STATUS_PARTIAL = "partial";
inline constexpr const char* STATUS_NEEDS_LOGIN = "needs_login";
inline constexpr const char* STATUS_NEEDS_VERIFICATION = "needs_verification";
inline constexpr const char* STATUS_FAILED = "failed";
inline constexpr const char* STATUS_CANCELLED = "cancelled";

// Stage shown for a finished run: "完成" for completed/empty/filtered,
// "需要处理" otherwise.
std::string finished_run_stage(const std::string& status);

// Error codes of a run.
inline constexpr const char* ERR_NETWORK = "network_error";
inline constexpr const char* ERR_DETAIL_UNAVAILABLE = "detail_unavailable";
inline constexpr const char* ERR_NO_MATCH = "no_match";
inline constexpr const char* ERR_CANCELLED_BY_USER = "cancelled_by_user";
inline constexpr const char* ERR_COLLECTOR_EXCEPTION = "collector_exception";
inline constexpr const char* ERR_ENRICHMENT_EXCEPTION = "enrichment_exception";
inline constexpr const char* ERR_HUMAN_VERIFICATION = "human_verification_required";
inline constexpr const char* ERR_SEARCH_INCOMPLETE = "search_incomplete";
inline constexpr const char* ERR_SEARCH_EMPTY_UNCONFIRMED = "search_empty_unconfirmed";
inline constexpr const char* ERR_BROWSER_ERROR = "browser_error";
inline constexpr const char* ERR_BROWSER_BUSY = "browser_busy";
inline constexpr const char* ERR_MISSING_QUERY = "missing_query";

// The message of a stop.
inline constexpr const char* CANCELLED_MESSAGE = "用户停止当前歌曲";

// One task's song and options, as handed to every collector of the task.
// Treated as immutable: copy it to change a field.
struct MonitorInput {
  long long task_id = 0;
  std::string run_id;  // 12 lowercase hex characters
  long long song_id = 0;
  std::string song;
  std::string artist;
  std::string version;
  int douyin_target_count = 300;
  std::string douyin_search_mode = "auto";
  std::string douyin_discovery_source = "chrome";
  std::vector<std::string> douyin_import_urls;
  std::vector<std::string> qishui_import_track_ids;
  std::vector<std::string> qishui_import_urls;
  std::vector<std::string> qishui_historical_track_ids;
  std::string lyric_query;
  std::string reference_lyrics;
  std::string reference_lyrics_source;
  std::string reference_lyrics_url;
  std::string reference_lyrics_platform_id;
  std::string reference_lyrics_status;
};

using OptInt = std::optional<long long>;

// One platform item found for the song.
struct Evidence {
  std::string platform;
  std::string platform_id;
  std::string title;
  std::string artist;
  std::string url;
  std::string album;
  std::string douyin_blogger_name;
  std::string douyin_description;
  OptInt likes;
  OptInt comments;
  OptInt collects;
  OptInt shares;
  OptInt uses;
  std::string published_at;
  std::string evidence_level = LEVEL_MEDIUM;
  std::string match_basis;
  Json raw_payload = Json::object();
  std::string qishui_url;
  std::string video_type;
  std::string anchor_title;
  std::string anchor_artist;
  std::string anchor_version;
  OptInt anchor_collects;
  OptInt anchor_comments;
  OptInt anchor_shares;
  std::string anchor_matches_sound;
  std::string anchor_piracy_status;
  std::string anchor_piracy_basis;
  std::string original_qishui_url;
  std::string recommended_qishui_url;
  OptInt recommended_qishui_likes;
  OptInt recommended_qishui_comments;
  OptInt recommended_qishui_shares;
  std::string qishui_lookup_note;
  std::string lyric_status = LYRIC_UNCHECKED;
  std::optional<double> lyric_similarity_percent;
  std::optional<int> lyric_longest_chars;
  std::optional<int> lyric_reference_chars;
  std::optional<double> lyric_line_similarity_percent;
  std::optional<int> lyric_longest_lines;
  std::optional<int> lyric_reference_lines;
};

// Every field of the record as a JSON object, in field order; absent
// optional values are null.
Json evidence_to_json(const Evidence& e);

// What `collect` returns.
struct CollectionResult {
  std::string status;
  std::string message;
  int discovered_count = 0;
  int verified_count = 0;
  int qualified_count = 0;
  std::vector<Evidence> evidence;
  std::string error_code;
  std::string error_message;
};

// Raised (through the context) when the user stopped the task.
class CollectionCancelled : public std::runtime_error {
 public:
  CollectionCancelled() : std::runtime_error(CANCELLED_MESSAGE) {}
  explicit CollectionCancelled(const std::string& message) : std::runtime_error(message) {}
};

// What a collector receives for one platform run.
struct CollectorContext {
  MonitorInput task;
  std::shared_ptr<PlatformTransport> transport;
  // (stage, message); the task manager's version also waits while paused and
  // raises CollectionCancelled on stop.
  std::function<void(const std::string&, const std::string&)> progress;
  std::string browser_profile_dir = default_browser_profile_dir();
  std::function<bool()> cancel_requested = [] { return false; };
  std::function<void()> wait_for_resume = [] {};
  std::function<bool()> manual_discovery_complete = [] { return false; };
  std::function<void(const Evidence&)> on_evidence;       // optional (empty: absent)
  std::function<void(int, int, int)> on_counts;           // optional: discovered, verified, qualified

  // Waits while paused, then raises CollectionCancelled when a stop was asked.
  void check_cancelled() const;
  // Calls `progress` when set.
  void report(const std::string& stage, const std::string& message) const;

  // The data directory's Douyin browser profile folder.
  static std::string default_browser_profile_dir();
};

// Base class of the platform collectors. A fresh object per platform run.
class BaseCollector {
 public:
  explicit BaseCollector(CollectorContext context) : context_(std::move(context)) {}
  virtual ~BaseCollector() = default;
  BaseCollector(const BaseCollector&) = delete;
  BaseCollector& operator=(const BaseCollector&) = delete;

  // The platform label ("网易", ...).
  virtual std::string platform() const = 0;
  // Searches, verifies and returns the findings. Raises CollectionCancelled
  // on stop; any other error is the task manager's "collector_exception".
  virtual CollectionResult collect() = 0;

  const CollectorContext& context() const { return context_; }

 protected:
  CollectorContext context_;
};

using CollectorFactory = std::function<std::unique_ptr<BaseCollector>(CollectorContext)>;

// Registry from platform label to collector factory. Collectors add
// themselves with `add` (for example from a registration function that the
// task manager calls at start-up); the task manager builds a fresh collector
// for each run with `create`.
class CollectorRegistry {
 public:
  void add(const std::string& platform, CollectorFactory factory);
  bool contains(const std::string& platform) const;
  // A new collector for the platform, or nullptr when none is registered.
  std::unique_ptr<BaseCollector> create(const std::string& platform, CollectorContext context) const;
  // Registered labels in the order of quorvane::PLATFORMS, others after them.
  std::vector<std::string> platforms() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  friend CollectorRegistry& COLLECTORS();
  CollectorRegistry();
};

// The process-wide registry.
CollectorRegistry& COLLECTORS();

// The platform's folder name under a run's evidence folder: netease, qishui,
// kugou, kuwo, qqmusic, douyin; other labels made safe.
std::string platform_folder_name(const std::string& platform);
// Every run of characters outside ASCII letters, digits, "_" and "-" becomes
// one "_".
std::string safe_file_part(const std::string& value);
// The data directory's "evidence" folder.
std::filesystem::path evidence_dir();
// Writes the finding's raw answer (two-space indented UTF-8 JSON) to
// evidence/<run_id>/<platform folder>/<safe id>.json, replacing an earlier
// file. Returns the file's path. Throws std::runtime_error on failure.
std::string store_raw_payload(const std::string& run_id, const std::string& platform,
                              const std::string& platform_id, const Json& payload);

// The trimmed `qishui_url` of a stored evidence record when its platform is
// "抖音" or empty; "" for every other platform.
std::string verified_qishui_anchor_url(const Json& record);

}  // namespace quorvane::execution
