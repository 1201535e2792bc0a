/*
 * Finds NetEase candidates for one monitor task and turns each one into verified evidence. Title
 * queries come first, then lyric-fragment queries (search type 1006); when no candidate's artist
 * matches the target, extra canonical-title queries follow. Candidates are keyed by id and kept in
 * first-seen order. Each candidate is verified on a worker pool, which fetches its lyrics,
 * collection count, comment total and hot comments. Workers get only a shared VerifyShared and
 * ResultQueue, and the run thread drains that queue in completion order. The run status then
 * follows from the verified, qualified and failed counts.
 */
#include "collectors/netease.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "collectors/base.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "execution/transport.hpp"
#include "matching/lyrics.hpp"
#include "matching/piracy.hpp"
#include "matching/rules.hpp"
#include "matching/titles.hpp"

namespace quorvane::collectors {

using execution::CollectionCancelled;
using execution::CollectionResult;
using execution::CollectorContext;
using execution::Evidence;
using execution::HttpHeaders;
using execution::MonitorInput;
using execution::TransportError;

namespace {

const char* PLATFORM = "网易";

// Both bases are read from the current config on every call, so later host overrides take effect.
std::string web_base() { return host_base("NETEASE_WEB"); }
std::string mobile_base() { return host_base("NETEASE_MOBILE"); }

HttpHeaders web_headers() { return {{"Accept", "application/json"}, {"Referer", web_base() + "/"}}; }

// The id of a row as text: strings stripped, integers printed; "" otherwise.
std::string id_text(const Json& row) {
  if (!row.is_object()) return "";
  auto it = row.find("id");
  if (it == row.end()) return "";
  if (it->is_string()) return core::strip(it->get<std::string>());
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
  }
  return "";
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return matching::json_text(*it);
}

// raw_aliases keeps blank and unstripped `alia` entries for title matching. aliases, alias_text
// and title use only the stripped, non-blank ones.
struct TrackMeta {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;      // non-empty alias texts
  std::vector<std::string> raw_aliases;  // every text entry of `alia`
  std::string alias_text;
  std::string title;
  std::string artists;
  std::string album;
};

// For `alia` ["  Live ", ""], raw_aliases holds both entries, aliases is ["Live"] and alias_text
// is "Live". Non-string entries and artist rows without a non-blank name are skipped.
TrackMeta track_meta(const Json& row) {
  TrackMeta m;
  m.id = id_text(row);
  m.name = text_of(row, "name");
  if (row.contains("alia") && row["alia"].is_array()) {
    for (const auto& a : row["alia"]) {
      if (!a.is_string()) continue;
      std::string text = a.get<std::string>();
      m.raw_aliases.push_back(text);
      if (!core::strip(text).empty()) m.aliases.push_back(core::strip(text));
    }
  }
  m.alias_text = core::join(m.aliases, " / ");
  m.title = matching::combine_title_aliases(m.name, m.aliases);
  std::vector<std::string> names;
  if (row.contains("ar") && row["ar"].is_array()) {
    for (const auto& a : row["ar"]) {
      std::string n = core::strip(text_of(a, "name"));
      if (!n.empty()) names.push_back(n);
    }
  }
  m.artists = core::join(names, " / ");
  if (row.contains("al") && row["al"].is_object()) m.album = core::strip(text_of(row["al"], "name"));
  return m;
}

// The name comes first, then every raw alias, so matching also sees alias texts exactly as the
// platform sent them.
std::vector<std::string> candidate_titles(const TrackMeta& m) {
  std::vector<std::string> titles{m.name};
  titles.insert(titles.end(), m.raw_aliases.begin(), m.raw_aliases.end());
  return titles;
}

bool has_lyric_reference(const MonitorInput& task) {
  return !core::strip(task.lyric_query).empty() || !core::strip(task.reference_lyrics).empty();
}

// The match mode depends on the task's search mode and on whether the task has a lyric fragment or
// reference lyrics.
bool row_matches(const TrackMeta& m, const MonitorInput& task) {
  std::string mode = matching::music_catalog_candidate_mode(task.douyin_search_mode, has_lyric_reference(task));
  return matching::catalog_matches(candidate_titles(m), m.artists, task.song, task.artist, mode);
}

// A JSON null becomes nullopt. Any other value goes through matching::as_int.
std::optional<long long> json_count(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return matching::as_int(value);
}

// Everything a detail worker needs; shared so that workers still running
// after a stop never touch the collector object.
struct VerifyShared {
  // This is a copy of the collector's context, made when collect() builds VerifyShared, so workers
  // never reach back into the collector.
  CollectorContext context;
  std::string web;
  std::string mobile;
};

// Verifies one candidate; nullopt when it is rejected. Throws on stop.
std::optional<Evidence> verify_candidate(const VerifyShared& shared, const Json& row) {
  const CollectorContext& ctx = shared.context;
  const MonitorInput& task = ctx.task;
  ctx.check_cancelled();
  TrackMeta m = track_meta(row);
  bool title_matched = row_matches(m, task);
  std::string fragment = core::strip(task.lyric_query);
  std::string reference = core::strip(task.reference_lyrics);
  bool with_lyrics = !fragment.empty() || !reference.empty();
  // With lyric input, a candidate whose title does not match is still checked, because lyric
  // searches add rows without title filtering.
  if (!with_lyrics && !title_matched) return std::nullopt;
  bool artist_is_target = matching::artist_matches(m.artists, task.artist);

  Json raw = Json::object();
  raw["search_result"] = row;
  bool lyric_matched = false;
  bool instrumental = false;
  std::optional<matching::LyricCoverage> coverage;
  auto& transport = *ctx.transport;
  HttpHeaders headers = {{"Accept", "application/json"}, {"Referer", shared.web + "/"}};

  if (with_lyrics) {
    std::string lyric_text;
    bool lyric_failed = false;
    // A failed lyric request does not reject the candidate. The error is stored and the status
    // becomes the fetch-failed value.
    try {
      Json answer = transport.get_json(
          shared.web + "/api/song/lyric?" + form_encode({{"id", m.id}, {"lv", "-1"}, {"kv", "-1"}, {"tv", "-1"}}),
          headers);
      raw["lyric_detail"] = answer;
      if (answer.contains("lrc") && answer["lrc"].is_object()) lyric_text = text_of(answer["lrc"], "lyric");
    } catch (const std::exception& e) {
      lyric_failed = true;
      raw["lyric_error"] = e.what();
    }
    if (row.contains("lyrics") && row["lyrics"].is_array()) raw["lyric_search_excerpt"] = row["lyrics"];
    std::string cleaned = matching::clean_lyrics(lyric_text);
    // The status is "present" when the cleaned text is non-blank, else "fetch failed" when the
    // request threw, else "absent".
    raw["lyric_status"] = !core::strip(cleaned).empty() ? execution::LYRIC_PRESENT
                          : lyric_failed                 ? execution::LYRIC_FETCH_FAILED
                                                         : execution::LYRIC_ABSENT;
    lyric_matched = matching::lyric_query_matches(cleaned, fragment);
    if (!reference.empty()) coverage = matching::lyric_coverage(reference, cleaned);
    // The instrumental check runs only for a title-matched track whose lyrics came back empty
    // without an error. For example, the name "Song (DJ版)" lowercases to a text containing "dj",
    // which sets the flag.
    if (core::strip(cleaned).empty() && !lyric_failed && title_matched) {
      std::string hay = core::ascii_lower(m.name + " " + m.alias_text + " " + m.album);
      for (const auto& marker : INSTRUMENTAL_REVIEW_MARKERS) {
        if (hay.find(marker) != std::string::npos) instrumental = true;
      }
    }
    raw["lyric_query"] = fragment;
    raw["lyric_match"] = lyric_matched;
    raw["lyric_excerpt"] = matching::lyric_match_excerpt(cleaned, fragment);
    if (!reference.empty()) {
      if (!((title_matched && artist_is_target) || matching::lyric_coverage_is_substantial(coverage) || instrumental))
        return std::nullopt;
    } else if (!(lyric_matched || (title_matched && artist_is_target) || instrumental)) {
      return std::nullopt;
    }
  }
  bool full_lyrics = matching::lyric_coverage_is_substantial(coverage);
  // True when the track was kept only on lyric grounds although its title did not match.
  bool title_mismatch = !title_matched && (full_lyrics || lyric_matched);
  raw["lyric_title_mismatch"] = title_mismatch;
  raw["instrumental_review_candidate"] = instrumental;

  // collects stays empty when the red-count request fails or its answer has no data.count.
  // collect() then counts the candidate as a failure and drops its evidence.
  std::optional<long long> collects;
  try {
    HttpHeaders red = {{"Accept", "application/json"},
                       {"Referer", shared.mobile + "/m/song?" + form_encode({{"id", m.id}})}};
    Json answer = transport.get_json(shared.web + "/api/song/red/count?" + form_encode({{"songId", m.id}}), red);
    raw["red_count"] = answer;
    if (answer.contains("data") && answer["data"].is_object() && answer["data"].contains("count"))
      collects = json_count(answer["data"]["count"]);
  } catch (const std::exception& e) {
    raw["metric_error"] = e.what();
  }
  std::optional<long long> comments;
  // Comment requests are made only for candidates with a collection count, and a stop is honoured
  // first. Their failures are stored in the payload and do not reject the candidate.
  if (collects) {
    ctx.check_cancelled();
    try {
      Json answer = transport.get_json(
          shared.web + "/api/v1/resource/comments/R_SO_4_" + m.id + "?" + form_encode({{"limit", "1"}, {"offset", "0"}}),
          headers);
      raw["comments"] = answer;
      if (answer.contains("total")) comments = json_count(answer["total"]);
    } catch (const std::exception& e) {
      raw["comments_error"] = e.what();
    }
    try {
      int limit = std::clamp(NETEASE_HOT_COMMENT_LIMIT, 1, 50);
      Json answer = transport.get_json(shared.web + "/api/v1/resource/hotcomments/R_SO_4_" + m.id + "?" +
                                           form_encode({{"limit", std::to_string(limit)}, {"offset", "0"}, {"beforeTime", ""}}),
                                       headers);
      raw["hot_comments"] = netease_top_comments(answer, limit);
    } catch (const std::exception& e) {
      raw["hot_comments_error"] = e.what();
    }
  }
  // A fragment hit removes the same-title-different-artist ambiguity flag.
  bool ambiguity = matching::same_title_artist_ambiguity(candidate_titles(m), m.artists, task.song, task.artist) &&
                   !lyric_matched;
  if (ambiguity) raw["same_title_artist_ambiguity"] = true;

  Evidence e;
  std::string cover_hay = core::ascii_lower(m.name + m.alias_text);
  // The first matching branch wins, so the order sets the priority. A title mismatch outranks an
  // artist match, and the Cover marker is tested last, on the lowercased name plus aliases.
  if (title_mismatch) {
    e.match_basis = "官方详情：平台曲名与目标歌名不同，连续至少两句歌词相同";
    e.evidence_level = execution::LEVEL_STRONG;
  } else if (artist_is_target && full_lyrics) {
    e.match_basis = "官方详情：歌名、歌手与连续至少两句歌词相同";
    e.evidence_level = execution::LEVEL_STRONG;
  } else if (artist_is_target) {
    e.match_basis = "官方详情：歌名与歌手匹配";
    e.evidence_level = execution::LEVEL_STRONG;
  } else if (full_lyrics) {
    e.match_basis = "官方详情：歌名与连续至少两句歌词相同";
    e.evidence_level = execution::LEVEL_STRONG;
  } else if (lyric_matched) {
    e.match_basis = "官方详情：歌名与歌词片段匹配";
    e.evidence_level = execution::LEVEL_STRONG;
  } else if (instrumental) {
    e.match_basis = "网易官方详情：纯音乐/DJ/Remix/伴奏版本无歌词，歌名命中，保留待音频复核";
    e.evidence_level = execution::LEVEL_INSTRUMENTAL_REVIEW;
  } else if (ambiguity) {
    e.match_basis = "官方详情：歌名相同但歌手不符，可能是同名作品，待版本或歌词复核";
    e.evidence_level = execution::LEVEL_SAME_TITLE_REVIEW;
  } else if (cover_hay.find("cover") != std::string::npos || cover_hay.find("翻唱") != std::string::npos) {
    e.match_basis = "官方详情：歌名匹配，曲目含 Cover/翻唱标记";
    e.evidence_level = execution::LEVEL_MEDIUM;
  } else {
    e.match_basis = "官方详情：歌名匹配";
    e.evidence_level = execution::LEVEL_MEDIUM;
  }
  // The coverage record and label are added whatever branch chose the basis, e.g.
  // "…歌名与歌手匹配；<label>".
  if (coverage) {
    raw["lyric_coverage"] = matching::lyric_coverage_to_json(*coverage);
    e.match_basis += "；" + matching::lyric_coverage_label(*coverage);
  }
  e.platform = PLATFORM;
  e.platform_id = m.id;
  e.title = m.title;
  e.artist = m.artists;
  e.album = m.album;
  e.url = shared.web + "/song?" + form_encode({{"id", m.id}});
  e.collects = collects;
  e.comments = comments;
  e.raw_payload = std::move(raw);
  return e;
}

// Results of the detail workers, handed to the run thread in completion order.
struct ResultQueue {
  struct Item {
    std::optional<Evidence> evidence;
    std::exception_ptr error;
    bool cancelled = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> items;

  // The lock is released before notifying, so the woken run thread can take the mutex at once.
  void push(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
    }
    cv.notify_one();
  }
};

}  // namespace

// hotComments is preferred whenever the key exists, even if it is not an array, and then the
// result is empty. Missing likes or time become 0. For likes 5, 9, 5 the stable sort gives 9, then
// the first 5, then the second 5.
Json netease_top_comments(const Json& answer, int limit) {
  // The limit is clamped to 1..50: 0 becomes 1 and 80 becomes 50.
  limit = std::clamp(limit, 1, 50);
  Json list = nullptr;
  if (answer.is_object()) {
    if (answer.contains("hotComments")) {
      list = answer["hotComments"];
    } else if (answer.contains("comments")) {
      list = answer["comments"];
    }
  }
  std::vector<Json> out;
  if (list.is_array()) {
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      Json c = Json::object();
      c["comment_id"] = text_of(entry, "commentId");
      c["content"] = core::strip(text_of(entry, "content"));
      auto likes = entry.contains("likedCount") ? json_count(entry["likedCount"]) : std::nullopt;
      auto time = entry.contains("time") ? json_count(entry["time"]) : std::nullopt;
      c["likes"] = likes.value_or(0);
      c["time"] = time.value_or(0);
      std::string user;
      if (entry.contains("user") && entry["user"].is_object()) user = core::strip(text_of(entry["user"], "nickname"));
      c["user"] = user;
      out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    // get<long long> succeeds because every "likes" was stored from value_or(0) as an integer.
    return a["likes"].get<long long>() > b["likes"].get<long long>();
  });
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  Json result = Json::array();
  for (auto& c : out) result.push_back(std::move(c));
  return result;
}

NeteaseCollector::NeteaseCollector(CollectorContext context) : BaseCollector(std::move(context)) {}

// Pages advance by NETEASE_SEARCH_PAGE_SIZE rows. Paging stops on a short page, a page that adds
// no new row, or once the unique rows reach the reported total. With a total of 230, pages give
// 100, 100 and 30, and the third page ends the loop.
std::vector<Json> NeteaseCollector::search_pages(const std::string& query, int type, int page_limit) {
  std::vector<std::string> order;
  std::map<std::string, Json> rows;
  std::string base = web_base();
  for (int page = 0; page < page_limit; ++page) {
    context_.check_cancelled();
    std::string url = base + "/api/cloudsearch/pc?" +
                      form_encode({{"csrf_token", ""},
                                   {"s", query},
                                   {"type", std::to_string(type)},
                                   {"offset", std::to_string(page * NETEASE_SEARCH_PAGE_SIZE)},
                                   {"total", page == 0 ? "true" : "false"},
                                   {"limit", std::to_string(NETEASE_SEARCH_PAGE_SIZE)}});
    // A transport failure on any page propagates, and the rows already gathered are discarded.
    Json answer = context_.transport->get_json(url, web_headers());
    Json result = answer.contains("result") && answer["result"].is_object() ? answer["result"] : Json::object();
    int page_rows = 0;
    int added = 0;
    if (result.contains("songs") && result["songs"].is_array()) {
      int index = 0;
      for (const auto& row : result["songs"]) {
        int i = index++;
        if (!row.is_object()) continue;
        ++page_rows;
        std::string key = id_text(row);
        // A row without an id gets a key of page and position, such as "2:17", so it is kept
        // rather than merged.
        if (key.empty()) key = std::to_string(page) + ":" + std::to_string(i);
        if (rows.count(key)) continue;
        rows.emplace(key, row);
        order.push_back(key);
        ++added;
      }
    }
    std::optional<long long> total;
    for (const char* k : {"songCount", "total"}) {
      if (result.contains(k) && result[k].is_number()) {
        // A float total is truncated toward zero before the comparison.
        total = result[k].is_number_float() ? static_cast<long long>(result[k].get<double>()) : result[k].get<long long>();
        break;
      }
    }
    if (page_rows < NETEASE_SEARCH_PAGE_SIZE || added == 0) break;
    // order.size() counts only unique rows, so duplicates across pages delay this stop.
    if (total && static_cast<long long>(order.size()) >= *total) break;
  }
  std::vector<Json> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(std::move(rows[k]));
  return out;
}

// A zero candidate count returns at once. Otherwise every candidate is verified, and the counts of
// verified, qualified and failed details choose the status.
CollectionResult NeteaseCollector::collect() {
  const MonitorInput& task = context_.task;
  const bool lyrics = has_lyric_reference(task);
  context_.report("搜索官方曲库", "正在请求网易云官方搜索");

  std::vector<std::string> candidate_order;
  std::map<std::string, Json> candidates;
  std::vector<std::string> search_errors;
  std::vector<std::string> queries_run;

  // Only TransportError is caught and recorded. A stop or any other exception leaves collect(). A
  // repeated id keeps its first position but takes the latest row.
  auto title_search = [&](const std::string& query) {
    context_.check_cancelled();
    queries_run.push_back(query);
    try {
      for (const auto& row : search_pages(query, 1, NETEASE_SEARCH_PAGE_LIMIT)) {
        TrackMeta m = track_meta(row);
        if (m.id.empty() || !row_matches(m, task)) continue;
        if (!candidates.count(m.id)) candidate_order.push_back(m.id);
        candidates[m.id] = row;
      }
    } catch (const TransportError& e) {
      search_errors.push_back(e.what());
    }
  };

  // Duplicate queries are removed while keeping their order, so each query runs once.
  std::vector<std::string> title_queries;
  for (const auto& q : matching::music_catalog_search_queries(task.song, task.artist, task.douyin_search_mode)) {
    if (std::find(title_queries.begin(), title_queries.end(), q) == title_queries.end()) title_queries.push_back(q);
  }
  for (const auto& q : title_queries) title_search(q);

  auto lyric_queries = matching::lyric_search_queries(task.reference_lyrics, task.lyric_query);
  if (!lyric_queries.empty()) {
    context_.report("搜索网易歌词", "正在使用全曲前、中、后 " + std::to_string(lyric_queries.size()) +
                                        " 个片段请求网易云官方歌词搜索");
    for (const auto& q : lyric_queries) {
      try {
        // Lyric rows are not filtered by title. A row already found by title keeps that row and is
        // only marked with the flag and the lyric queries that found it.
        for (const auto& row : search_pages(q, 1006, NETEASE_LYRIC_PAGE_LIMIT)) {
          std::string id = id_text(row);
          if (id.empty()) continue;
          if (!candidates.count(id)) {
            candidate_order.push_back(id);
            candidates[id] = row;
          }
          Json& kept = candidates[id];
          kept["_lyric_search_candidate"] = true;
          if (!kept.contains("_lyric_search_queries") || !kept["_lyric_search_queries"].is_array())
            kept["_lyric_search_queries"] = Json::array();
          auto& qs = kept["_lyric_search_queries"];
          if (std::find(qs.begin(), qs.end(), Json(q)) == qs.end()) qs.push_back(q);
        }
      } catch (const TransportError& e) {
        search_errors.push_back(e.what());
      }
    }
  }

  // The check covers title and lyric candidates alike.
  bool target_found = false;
  for (const auto& id : candidate_order) {
    if (matching::artist_matches(track_meta(candidates[id]).artists, task.artist)) target_found = true;
  }
  if (!target_found) {
    std::vector<std::string> extra;
    // Queries already run, and repeats within the extra list, are skipped.
    for (const auto& q : matching::authorized_catalog_search_queries(task.song, task.artist)) {
      if (std::find(queries_run.begin(), queries_run.end(), q) == queries_run.end() &&
          std::find(extra.begin(), extra.end(), q) == extra.end())
        extra.push_back(q);
    }
    if (!extra.empty()) {
      context_.report("补充网易正版搜索", "首轮未找到目标歌手，正在使用全版本歌单正式歌名补充搜索");
      for (const auto& q : extra) title_search(q);
    }
  }

  CollectionResult result;
  const int discovered = static_cast<int>(candidate_order.size());
  result.discovered_count = discovered;
  // An empty run counts as failed only when some search request threw. Otherwise it is reported as
  // empty.
  if (discovered == 0) {
    if (!search_errors.empty()) {
      result.status = execution::STATUS_FAILED;
      result.message = "网易官方搜索不可用";
      result.error_code = execution::ERR_NETWORK;
      result.error_message = search_errors.back();
    } else {
      result.status = execution::STATUS_EMPTY;
      result.message = "官方搜索未找到歌名匹配的曲目";
    }
    return result;
  }

  context_.report("校验官方详情", "发现 " + std::to_string(discovered) + " 个曲目，正在补充官方收藏量");
  // shared and queue are captured by every task, so tasks still running after a stop keep them
  // alive after this frame ends.
  auto shared = std::make_shared<VerifyShared>(VerifyShared{context_, web_base(), mobile_base()});
  auto queue = std::make_shared<ResultQueue>();
  core::WorkerPool pool("netease-detail", NETEASE_DETAIL_WORKERS);
  for (const auto& id : candidate_order) {
    // Each task gets its own copy of the row, so workers never read the candidates map.
    Json row = candidates[id];
    pool.submit([shared, queue, row] {
      ResultQueue::Item item;
      try {
        item.evidence = verify_candidate(*shared, row);
      } catch (const CollectionCancelled&) {
        item.cancelled = true;
      } catch (...) {
        item.error = std::current_exception();
      }
      queue->push(std::move(item));
    });
  }

  int handled = 0;
  int failures = 0;
  int verified = 0;
  int qualified = 0;
  try {
    // The loop waits for exactly `discovered` items. This relies on every submitted task pushing
    // one item, which the catch-all in the task ensures.
    while (handled < discovered) {
      ResultQueue::Item item;
      {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->cv.wait(lock, [&] { return !queue->items.empty(); });
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
      ++handled;
      // A stop is noticed after each dequeued item. A worker's own cancellation is rethrown the
      // same way.
      context_.check_cancelled();
      if (item.cancelled) throw CollectionCancelled();
      bool counted = false;
      // A rejected candidate, with no evidence and no error, is not counted, so no progress report
      // fires on it.
      if (item.error) {
        ++failures;
        counted = true;
      } else if (item.evidence) {
        Evidence& e = *item.evidence;
        // Evidence without a collection count is treated as a failed detail and not kept.
        if (!e.collects) {
          ++failures;
        } else {
          ++verified;
          // Only the collection count is passed to qualify_counts. Ambiguous same-title tracks are
          // kept as evidence but never qualify.
          bool passes = matching::qualify_counts(PLATFORM, std::nullopt, e.collects).passed;
          bool ambiguous = e.raw_payload.value("same_title_artist_ambiguity", false);
          if (passes && !ambiguous) ++qualified;
          result.evidence.push_back(std::move(e));
        }
        counted = true;
      }
      // Progress is reported on every tenth handled item and on the last one.
      if (counted && (handled % 10 == 0 || handled == discovered)) {
        context_.report("校验官方详情",
                        "已校验 " + std::to_string(handled) + "/" + std::to_string(discovered) + " 个官方曲目");
      }
    }
  } catch (const CollectionCancelled&) {
    pool.shutdown();  // drops the verifications not yet started, does not wait
    throw;
  }
  pool.shutdown();

  // Any verified detail decides the status: completed when one qualifies, else filtered.
  if (verified > 0) {
    result.status = qualified > 0 ? execution::STATUS_COMPLETED : execution::STATUS_FILTERED;
    result.message = "已校验 " + std::to_string(verified) + " 个官方详情，匹配 " + std::to_string(verified) +
                     " 条，其中 " + std::to_string(qualified) + " 条达到收藏阈值";
    if (lyrics) result.message += "；已按官方歌词核验同名或异名曲";
    if (failures > 0) result.message += "；部分详情请求失败";
    result.verified_count = verified;
    result.qualified_count = qualified;
    return result;
  }
  // For a lyric task with no failures, an empty result means every lyric candidate was rejected,
  // which counts as filtered rather than failed.
  result.evidence.clear();
  if (lyrics && failures == 0) {
    result.status = execution::STATUS_FILTERED;
    result.message = "网易歌词候选的官方详情歌词均未匹配输入片段";
    return result;
  }
  result.status = execution::STATUS_FAILED;
  result.message = "网易详情接口未返回可用数据";
  result.error_code = execution::ERR_DETAIL_UNAVAILABLE;
  result.error_message = "所有候选的官方详情或收藏量请求失败";
  return result;
}

}  // namespace quorvane::collectors
