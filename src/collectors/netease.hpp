// NetEase Cloud Music collector ("网易"): title, lyric and canonical-title
// searches on the public web interface, then verification of every candidate
// against its official detail (lyrics, collection count, comment total, top
// comments) on four detail workers that share the run's transport.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "execution/models.hpp"

namespace quorvane::collectors {

inline constexpr int NETEASE_SEARCH_PAGE_SIZE = 100;
inline constexpr int NETEASE_SEARCH_PAGE_LIMIT = 10;
inline constexpr int NETEASE_LYRIC_PAGE_LIMIT = 5;
inline constexpr int NETEASE_HOT_COMMENT_LIMIT = 10;
inline constexpr int NETEASE_DETAIL_WORKERS = 4;
inline const std::vector<std::string> INSTRUMENTAL_REVIEW_MARKERS = {"dj", "remix", "伴奏", "纯音乐", "instrumental"};

// Top comments of an answer: `hotComments`, else `comments`; each object
// entry converted to comment_id/content/likes/time/user, sorted by likes
// (highest first, ties in the platform's order), at most `limit`.
Json netease_top_comments(const Json& answer, int limit = NETEASE_HOT_COMMENT_LIMIT);

class NeteaseCollector : public execution::BaseCollector {
 public:
  explicit NeteaseCollector(execution::CollectorContext context);
  std::string platform() const override { return "网易"; }
  execution::CollectionResult collect() override;

  // One search query paged (type 1 songs, 1006 lyrics); rows in first-seen
  // order. Throws TransportError.
  std::vector<Json> search_pages(const std::string& query, int type, int page_limit);
};

}  // namespace quorvane::collectors
