/*
 * Supplies the run vocabulary's helpers, the Evidence-to-JSON conversion, and the collector
 * context's pause and stop checks. The collector registry keeps its factory map behind a mutex in
 * a shared Impl, and COLLECTORS hands out one process-wide instance. Raw answers are written under
 * evidence_dir, along a path whose run, platform and id parts all pass through safe_file_part or
 * the fixed platform-folder table. This keeps each stored file inside evidence/<run>/<platform>/.
 */
#include "execution/models.hpp"

#include <algorithm>
#include <mutex>

#include "core/config.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quorvane::execution {

// Only completed, empty and filtered count as done. Every other status, including partial, failed
// and cancelled, is shown as needing attention.
std::string finished_run_stage(const std::string& status) {
  if (status == STATUS_COMPLETED || status == STATUS_EMPTY || status == STATUS_FILTERED) return "完成";
  return "需要处理";
}

namespace {

// An absent number becomes JSON null rather than 0, so a missing count stays distinct from a real
// zero.
Json opt_json(const OptInt& v) { return v ? Json(*v) : Json(nullptr); }
template <typename T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json evidence_to_json(const Evidence& e) {
  Json j = Json::object();
  j["platform"] = e.platform;
  j["platform_id"] = e.platform_id;
  j["title"] = e.title;
  j["artist"] = e.artist;
  j["url"] = e.url;
  j["album"] = e.album;
  j["douyin_blogger_name"] = e.douyin_blogger_name;
  j["douyin_description"] = e.douyin_description;
  j["likes"] = opt_json(e.likes);
  j["comments"] = opt_json(e.comments);
  j["collects"] = opt_json(e.collects);
  j["shares"] = opt_json(e.shares);
  j["uses"] = opt_json(e.uses);
  j["published_at"] = e.published_at;
  j["evidence_level"] = e.evidence_level;
  j["match_basis"] = e.match_basis;
  j["raw_payload"] = e.raw_payload;
  j["qishui_url"] = e.qishui_url;
  j["video_type"] = e.video_type;
  j["anchor_title"] = e.anchor_title;
  j["anchor_artist"] = e.anchor_artist;
  j["anchor_version"] = e.anchor_version;
  j["anchor_collects"] = opt_json(e.anchor_collects);
  j["anchor_comments"] = opt_json(e.anchor_comments);
  j["anchor_shares"] = opt_json(e.anchor_shares);
  j["anchor_matches_sound"] = e.anchor_matches_sound;
  j["anchor_piracy_status"] = e.anchor_piracy_status;
  j["anchor_piracy_basis"] = e.anchor_piracy_basis;
  j["original_qishui_url"] = e.original_qishui_url;
  j["recommended_qishui_url"] = e.recommended_qishui_url;
  j["recommended_qishui_likes"] = opt_json(e.recommended_qishui_likes);
  j["recommended_qishui_comments"] = opt_json(e.recommended_qishui_comments);
  j["recommended_qishui_shares"] = opt_json(e.recommended_qishui_shares);
  j["qishui_lookup_note"] = e.qishui_lookup_note;
  j["lyric_status"] = e.lyric_status;
  j["lyric_similarity_percent"] = opt_json(e.lyric_similarity_percent);
  j["lyric_longest_chars"] = opt_json(e.lyric_longest_chars);
  j["lyric_reference_chars"] = opt_json(e.lyric_reference_chars);
  j["lyric_line_similarity_percent"] = opt_json(e.lyric_line_similarity_percent);
  j["lyric_longest_lines"] = opt_json(e.lyric_longest_lines);
  j["lyric_reference_lines"] = opt_json(e.lyric_reference_lines);
  return j;
}

void CollectorContext::check_cancelled() const {
  // The pause wait runs before the stop check, so a stop asked during a pause is seen as soon as
  // the wait returns. Either callback may be empty and is then skipped.
  if (wait_for_resume) wait_for_resume();
  if (cancel_requested && cancel_requested()) throw CollectionCancelled();
}

void CollectorContext::report(const std::string& stage, const std::string& message) const {
  if (progress) progress(stage, message);
}

std::string CollectorContext::default_browser_profile_dir() {
  const auto& cfg = config();
  // When either setting is missing, the result is an empty string rather than a path relative to
  // the working directory.
  if (cfg.data_dir.empty() || cfg.browser_profile_dir_name.empty()) return "";
  return (cfg.data_dir / cfg.browser_profile_dir_name).string();
}

struct CollectorRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::string, CollectorFactory> factories;
};

CollectorRegistry::CollectorRegistry() : impl_(std::make_shared<Impl>()) {}

void CollectorRegistry::add(const std::string& platform, CollectorFactory factory) {
  std::lock_guard lock(impl_->mutex);
  impl_->factories[platform] = std::move(factory);
}

bool CollectorRegistry::contains(const std::string& platform) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->factories.count(platform) > 0;
}

std::unique_ptr<BaseCollector> CollectorRegistry::create(const std::string& platform,
                                                         CollectorContext context) const {
  // The factory is copied under the lock and called after it is released. A factory that calls
  // back into this registry therefore cannot deadlock on the non-recursive mutex, and a slow one
  // does not block other callers.
  CollectorFactory factory;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->factories.find(platform);
    if (it == impl_->factories.end()) return nullptr;
    factory = it->second;
  }
  return factory(std::move(context));
}

std::vector<std::string> CollectorRegistry::platforms() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  // Known labels come first in PLATFORMS order, then any other registered label in the map's
  // sorted order. A label listed in PLATFORMS is skipped by the second loop, so each one appears
  // once.
  for (const auto& label : PLATFORMS) {
    if (impl_->factories.count(label)) out.push_back(label);
  }
  for (const auto& [label, factory] : impl_->factories) {
    if (std::find(PLATFORMS.begin(), PLATFORMS.end(), label) == PLATFORMS.end()) out.push_back(label);
  }
  return out;
}

CollectorRegistry& COLLECTORS() {
  // The registry is never deleted, so it stays valid even for code that runs during static
  // destruction at exit.
  static CollectorRegistry* registry = new CollectorRegistry();
  return *registry;
}

std::string safe_file_part(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  bool in_run = false;
  // Trace: "a/b..c" gives "a_b_c", because the second dot falls in the run already marked. A
  // multi-byte UTF-8 name yields one "_", since every byte is outside the allowed set. Empty input
  // gives "".
  for (unsigned char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

std::string platform_folder_name(const std::string& platform) {
  static const std::map<std::string, std::string> names = {
      {"网易", "netease"}, {"汽水", "qishui"}, {"酷狗", "kugou"},
      {"酷我", "kuwo"},    {"QQ音乐", "qqmusic"}, {"抖音", "douyin"}};
  auto it = names.find(platform);
  // An unknown label falls back to safe_file_part, so "Foo Bar" becomes "Foo_Bar".
  if (it != names.end()) return it->second;
  return safe_file_part(platform);
}

std::filesystem::path evidence_dir() { return config().data_dir / "evidence"; }

std::string store_raw_payload(const std::string& run_id, const std::string& platform,
                              const std::string& platform_id, const Json& payload) {
  // The run id is made safe as well: it names a folder, and a damaged value
  // must never reach outside the evidence folder.
  std::string run_folder = safe_file_part(run_id);
  // safe_file_part returns "" only for an empty run id. The "_" placeholder keeps such files in
  // their own folder instead of the evidence root.
  if (run_folder.empty()) run_folder.push_back('_');
  std::string file_name = safe_file_part(platform_id);
  file_name.append(".json");
  std::filesystem::path path = evidence_dir() / run_folder / platform_folder_name(platform) / file_name;
  std::filesystem::create_directories(path.parent_path());
  core::atomic_write_file(path, core::dump_json_pretty(payload, 2));
  return path.string();
}

std::string verified_qishui_anchor_url(const Json& record) {
  if (!record.is_object()) return "";
  std::string platform;
  auto p = record.find("platform");
  // A missing, non-string or blank platform passes like "抖音". A value such as " 抖音 " is trimmed
  // before the comparison.
  if (p != record.end() && p->is_string()) platform = core::strip(p->get<std::string>());
  if (!platform.empty() && platform != "抖音") return "";
  auto q = record.find("qishui_url");
  // A missing or non-string qishui_url yields "".
  if (q == record.end() || !q->is_string()) return "";
  return core::strip(q->get<std::string>());
}

}  // namespace quorvane::execution
