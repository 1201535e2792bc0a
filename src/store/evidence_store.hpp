// Evidence records: storing a finding (one insert-or-update statement keyed
// by platform and platform id), the piracy verdict the store derives from the
// collector's evidence before it asks the authorized catalog, reviews, and
// re-classification after the catalog changed.
//
// Every operation opens its own connection; `upsert_evidence` is called from
// the task manager's worker threads, several at a time.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "execution/models.hpp"
#include "store/matching_bridge.hpp"

namespace quorvane::store {

inline const std::vector<std::string> REVIEW_STATUSES = {"待复核", "已确认", "已忽略"};
inline const std::vector<std::string> MUSIC_PLATFORMS = {"网易", "汽水", "酷狗", "酷我", "QQ音乐"};

// Stores one finding of `task` whose raw answer was written to
// `raw_payload_path`. Raises SqliteError when the record cannot be written.
void upsert_evidence(const execution::MonitorInput& task, const execution::Evidence& evidence,
                     const std::string& raw_payload_path);

// The piracy verdict of a finding from its evidence level, the Douyin match
// signals, the title and lyric coverage, then the authorized catalog.
bridge::Verdict classify_evidence_piracy(const std::string& song, const std::string& platform,
                                         const std::string& platform_artist, const std::string& platform_title,
                                         const std::string& evidence_level, const Json& raw);

// True when the platform title names the same song as the song title (both
// without version labels, compared by name key; an empty song key never
// matches).
bool same_song_title(const std::string& song, const std::string& platform_title);

int review_evidence_many(const std::vector<long long>& record_ids, const std::string& review_status);
bool review_evidence(long long record_id, const std::string& review_status);

// Re-runs the piracy and Qishui anchor classification over every record in
// one transaction; returns the number of records.
long long reclassify_all_evidence();

}  // namespace quorvane::store
