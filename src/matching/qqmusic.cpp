/*
 * Looks up a song by title and artist on QQ Music and fetches the lyrics of the best official
 * candidate, then fills reference lyrics for a batch of songs. `fetch` sends one or two search
 * queries (base title, then full title), passes every answer to `select_official_songs` (which
 * reads each one through `qq_search_song_list`), and asks the lyric service for each ranked
 * candidate in turn until one answer is valid and long enough. `resolve_qq_reference_lyrics` marks
 * typed lyrics as manual and spreads the remaining songs over worker threads that take indices
 * from a shared atomic counter, each with its own client. It then writes the outcomes back and
 * orders the summary items by song. The JSON helpers return null or empty text whenever a key is
 * absent or has the wrong type.
 */
#include "matching/qqmusic.hpp"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "execution/transport.hpp"
#include "matching/lyrics.hpp"
#include "matching/titles.hpp"

namespace quorvane::matching {

namespace {

constexpr const char* kSearchPath = "/cgi-bin/musicu.fcg";
constexpr const char* kLyricPath = "/lyric/fcgi-bin/fcg_query_lyric_new.fcg";
constexpr const char* kSongPagePath = "/n/ryqq/songDetail/";
// Counted with `significant_codepoints` on the cleaned lyrics, not in bytes.
constexpr size_t kMinLyricChars = 20;
// Code points kept by `utf8_prefix` in a failed song's status text.
constexpr size_t kMaxStatusChars = 500;
// Upper bound only: fewer threads start when there are fewer jobs.
constexpr int kMaxWorkers = 3;

// Compared by exact string equality with the names in `platforms`.
const std::vector<std::string> kMusicPlatforms = {"网易", "汽水", "酷狗", "酷我", "QQ音乐"};

// ---------------------------------------------------------------------------
// Reading answers without trusting their shape

const Json* child(const Json* value, const char* key) {
  // A null or non-object parent gives null, so lookups can be chained, as `qq_search_song_list`
  // does, without checking each level.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const Json* child_object(const Json* value, const char* key) {
  const Json* c = child(value, key);
  return c != nullptr && c->is_object() ? c : nullptr;
}

// Absent keys give empty text; present values go through `json_text` and are stripped.
std::string text_at(const Json& object, const char* key) {
  const Json* c = child(&object, key);
  return c == nullptr ? std::string() : core::strip(json_text(*c));
}

// The first non-empty text among the keys.
std::string first_text(const Json& object, std::initializer_list<const char*> keys) {
  // Key order sets priority, e.g. "songmid" wins over "mid" when both are non-empty.
  for (const char* key : keys) {
    std::string v = text_at(object, key);
    if (!v.empty()) return v;
  }
  return "";
}

// Joins the non-empty `name` of each object in the `singer` array; falls back to the `artist` text
// when the array is missing, not an array, or yields no name.
std::string singers_of(const Json& entry) {
  const Json* singer = child(&entry, "singer");
  if (singer != nullptr && singer->is_array()) {
    std::vector<std::string> names;
    for (const auto& s : *singer) {
      if (!s.is_object()) continue;
      std::string name = text_at(s, "name");
      if (!name.empty()) names.push_back(name);
    }
    if (!names.empty()) return core::join(names, " / ");
  }
  return text_at(entry, "artist");
}

// Keeps the unreserved characters A-Z, a-z, 0-9, "-", "_", ".", "~" and writes every other byte as
// %XX with uppercase hex, e.g. a space becomes "%20" and each byte of a multibyte UTF-8 character
// gets its own triple.
std::string percent_encode(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The lyric answer's retcode: 0 when absent; none when it is not an integer.
std::optional<long long> retcode_of(const Json& answer) {
  // An absent or null retcode counts as success (0).
  const Json* rc = child(&answer, "retcode");
  if (rc == nullptr || rc->is_null()) return 0;
  if (rc->is_number_integer()) return rc->get<long long>();
  if (rc->is_number_float()) {
    double d = rc->get<double>();
    // Only whole floats are accepted, e.g. 0.0 gives 0 and 1.5 gives none.
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (rc->is_string()) return core::parse_integer(rc->get<std::string>());
  return std::nullopt;
}

std::string ascii_lower_text(std::string_view s) { return core::ascii_lower(s); }

// Lowercases only ASCII, so "LIVE" and "Remix" match; markers are plain substrings of title,
// subtitle and album joined together.
bool is_variant(const QQSongEntry& e) {
  std::string joined = ascii_lower_text(e.title + " " + e.subtitle + " " + e.album);
  for (const char* marker : {"live", "dj", "remix", "伴奏"}) {
    if (joined.find(marker) != std::string::npos) return true;
  }
  return false;
}


}  // namespace

// The web host without trailing slashes, then the song page path, then the percent-encoded
// songmid.
std::string QQMusicLyrics::url() const {
  return core::strip_trailing_slashes(config().host_url("QQMUSIC_WEB")) + kSongPagePath + percent_encode(songmid);
}

// Each pass removes at most one trailing bracket group and the loop repeats until a pass changes
// nothing, e.g. "Song (Live) [DJ]" becomes "Song (Live)" and then "Song".
std::string base_song_title(std::string_view value) {
  struct Pair {
    std::string_view open;
    std::string_view close;
  };
  static constexpr Pair kPairs[] = {{"(", ")"}, {"\xEF\xBC\x88", "\xEF\xBC\x89"}, {"[", "]"}, {"\xE3\x80\x90", "\xE3\x80\x91"}};
  std::string title = core::strip(value);
  bool changed = true;
  while (changed && !title.empty()) {
    changed = false;
    for (const auto& pair : kPairs) {
      if (!core::ends_with(title, pair.close)) continue;
      size_t body_end = title.size() - pair.close.size();
      // The search for the opener starts before the closing bracket, so a closer that is also an
      // opener cannot pair with itself; the check on the next line rejects overlap.
      size_t open = title.rfind(pair.open, body_end == 0 ? 0 : body_end - 1);
      if (open == std::string::npos || open + pair.open.size() > body_end) continue;
      std::string_view content(title.data() + open + pair.open.size(), body_end - open - pair.open.size());
      // A group whose content holds another bracket of the same pair is left alone, e.g. in "A (b
      // (c))" the content "c)" contains ")" and nothing is removed.
      if (content.find(pair.open) != std::string_view::npos || content.find(pair.close) != std::string_view::npos) {
        continue;
      }
      // Stripping again drops the space before the group; a title that is only a group, e.g.
      // "(Live)", ends empty, and callers then fall back to the full title.
      title = core::strip(std::string_view(title).substr(0, open));
      changed = true;
      break;
    }
  }
  return title;
}

// The first line is dropped only when its normalized text contains the normalized title and
// `artist_matches` accepts it; lyrics made of that single line become empty.
std::string clean_qq_lyrics(std::string_view value, std::string_view title, std::string_view artist) {
  std::string cleaned = clean_lyrics(value);
  if (cleaned.empty()) return cleaned;
  size_t nl = cleaned.find('\n');
  std::string_view first = std::string_view(cleaned).substr(0, nl);
  if (normalize(first).find(normalize(title)) != std::string::npos && artist_matches(first, artist)) {
    return nl == std::string::npos ? std::string() : cleaned.substr(nl + 1);
  }
  return cleaned;
}

// Accepts `data` at the top, under the search module name, or under "req_0" (the request key
// `fetch` uses), and the song list under `data.body.song` or `data.song`. Non-object entries are
// skipped; entries with an empty songmid are kept here and dropped by `select_official_songs`.
std::vector<QQSongEntry> qq_search_song_list(const Json& payload) {
  std::vector<QQSongEntry> out;
  const Json* data = child_object(&payload, "data");
  if (data == nullptr) data = child_object(child_object(&payload, "music.search.SearchCgiService"), "data");
  if (data == nullptr) data = child_object(child_object(&payload, "req_0"), "data");
  if (data == nullptr) return out;
  const Json* song = child_object(child_object(data, "body"), "song");
  if (song == nullptr) song = child_object(data, "song");
  const Json* list = child(song, "list");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    QQSongEntry e;
    e.songmid = first_text(entry, {"songmid", "mid"});
    e.title = first_text(entry, {"songname", "name", "title"});
    e.artist = singers_of(entry);
    e.subtitle = text_at(entry, "subtitle");
    e.album = text_at(entry, "albumname");
    e.raw = entry;
    out.push_back(std::move(e));
  }
  return out;
}

// When the base title normalizes to empty, base and requested keys coincide and rank 0 covers
// both.
std::vector<QQSongEntry> select_official_songs(const std::vector<Json>& payloads, std::string_view song,
                                               std::string_view artist) {
  std::string requested_key = normalize(song);
  std::string base_key = normalize(base_song_title(song));
  if (base_key.empty()) base_key = requested_key;

  struct Ranked {
    int title_rank;
    int variant_rank;
    size_t position;
    QQSongEntry entry;
  };
  std::vector<Ranked> ranked;
  std::set<std::string> taken;
  size_t position = 0;
  for (const auto& payload : payloads) {
    for (auto& entry : qq_search_song_list(payload)) {
      // `position` counts every entry of every answer, skipped ones too, so it records first
      // appearance across all answers.
      size_t pos = position++;
      if (entry.songmid.empty() || taken.count(entry.songmid) != 0) continue;
      if (!artist_matches(entry.artist, artist)) continue;
      // The songmid is reserved once the artist matches, even if the title test below then rejects
      // the entry, so a later repeat stays out.
      taken.insert(entry.songmid);
      std::string key = normalize(entry.title);
      int title_rank;
      // Example: for "Song (Live)" the base key is "Song": an entry "Song" gets rank 0, "Song
      // (Live)" rank 1 and "Song (Acoustic)" rank 2; any other title is dropped.
      if (key == base_key) {
        title_rank = 0;
      } else if (key == requested_key) {
        title_rank = 1;
      } else if (normalize(base_song_title(entry.title)) == base_key) {
        title_rank = 2;
      } else {
        continue;
      }
      int variant_rank = is_variant(entry) ? 1 : 0;
      ranked.push_back(Ranked{title_rank, variant_rank, pos, std::move(entry)});
    }
  }
  // Ordered by title rank, then plain before variant, then first appearance; positions are unique,
  // so the order does not depend on `std::sort` being unstable.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.title_rank, a.variant_rank, a.position) < std::tie(b.title_rank, b.variant_rank, b.position);
  });
  std::vector<QQSongEntry> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.entry));
  return out;
}

QQMusicLyricsClient::QQMusicLyricsClient(execution::PlatformTransport* transport) : transport_(transport) {
  if (transport_ == nullptr) {
    owned_ = std::make_unique<execution::PlatformTransport>(8, 2, 0.2);
    transport_ = owned_.get();
  }
}

QQMusicLyricsClient::~QQMusicLyricsClient() = default;

QQMusicLyrics QQMusicLyricsClient::fetch(std::string_view song, std::string_view artist) {
  const Config& cfg = config();
  // Hosts are read from `config()` on every call.
  const std::string web = core::strip_trailing_slashes(cfg.host_url("QQMUSIC_WEB"));
  const execution::HttpHeaders headers = {{"User-Agent", "Mozilla/5.0"}, {"Referer", web + "/"}};
  const std::string search_url = core::strip_trailing_slashes(cfg.host_url("QQMUSIC_API")) + kSearchPath;
  const std::string lyric_base = core::strip_trailing_slashes(cfg.host_url("QQMUSIC_LYRIC")) + kLyricPath;

  const std::string trimmed_song = core::strip(song);
  const std::string trimmed_artist = core::strip(artist);
  std::vector<std::string> titles;
  std::string base = base_song_title(song);
  titles.push_back(base.empty() ? trimmed_song : base);
  // A second query is sent only when the trimmed title differs from its base, e.g. "Song (Live)"
  // searches "Song" and then "Song (Live)".
  if (trimmed_song != titles.front()) titles.push_back(trimmed_song);

  std::vector<Json> answers;
  std::string search_error;
  for (const auto& title : titles) {
    std::string query = title;
    // The artist is appended to each query; with an empty title the query is the artist alone.
    if (!trimmed_artist.empty()) query = query.empty() ? trimmed_artist : query + " " + trimmed_artist;
    Json body = Json::object();
    body["req_0"]["method"] = "DoSearchForQQMusicDesktop";
    body["req_0"]["module"] = "music.search.SearchCgiService";
    body["req_0"]["param"]["num_per_page"] = 20;
    body["req_0"]["param"]["page_num"] = 1;
    body["req_0"]["param"]["query"] = query;
    body["req_0"]["param"]["search_type"] = 0;
    try {
      answers.push_back(transport_->post_json(search_url, body, headers));
    } catch (const execution::TransportError& e) {
      // A failed query does not stop the other one; only the last error text is kept.
      search_error = e.what();
    }
  }

  std::vector<QQSongEntry> candidates = select_official_songs(answers, song, artist);
  if (candidates.empty()) {
    // The search-failure message is used only when every query failed; otherwise the answers
    // simply held no match.
    if (!search_error.empty() && answers.empty()) throw QQMusicLyricsError("QQ 音乐搜索失败：" + search_error);
    throw QQMusicLyricsError("QQ 音乐未找到歌名和公司歌手均匹配的歌曲");
  }

  std::string lyric_error;
  for (const auto& candidate : candidates) {
    // Asks for a JSON answer with lyrics not base64-encoded.
    std::string url = lyric_base + "?songmid=" + percent_encode(candidate.songmid) + "&format=json&nobase64=1";
    Json answer;
    try {
      answer = transport_->get_json(url, headers);
    } catch (const execution::TransportError& e) {
      lyric_error = e.what();
      continue;
    }
    const Json* lyric = child(&answer, "lyric");
    std::string text = lyric == nullptr ? std::string() : json_text(*lyric);
    std::string lyrics = clean_qq_lyrics(text, candidate.title, artist);
    std::optional<long long> rc = retcode_of(answer);
    // A nonzero or non-integer retcode skips the candidate without recording an error.
    if (!rc.has_value() || *rc != 0) continue;
    if (significant_codepoints(lyrics).size() < kMinLyricChars) continue;
    return QQMusicLyrics{candidate.songmid, candidate.title, candidate.artist, std::move(lyrics)};
  }
  // A transport error on any candidate takes precedence over the empty-or-short message, and the
  // last such error is reported.
  if (!lyric_error.empty()) throw QQMusicLyricsError("QQ 音乐歌词获取失败：" + lyric_error);
  throw QQMusicLyricsError("QQ 音乐官方歌词为空或内容过短");
}

namespace {

// The message of a failed job: the error's text, or its type's name.
std::string failure_message(const std::exception& e) {
  // Blank messages fall back to the demangled type name without namespaces, e.g.
  // "quorvane::matching::QQMusicLyricsError" gives "QQMusicLyricsError".
  std::string message = e.what();
  if (!core::strip(message).empty()) return message;
  std::string name = boost::core::demangle(typeid(e).name());
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// One slot per job, written only by the worker that claimed its index and read after every thread
// has joined.
struct JobOutcome {
  bool ok = false;
  QQMusicLyrics lyrics;
  std::string message;
};

}  // namespace

std::pair<std::vector<ReferenceLyricsSong>, Json> resolve_qq_reference_lyrics(
    std::vector<ReferenceLyricsSong> songs, bool enabled, const std::vector<std::string>& platforms) {
  // All counters start at zero so the summary has every field even when nothing is fetched.
  Json summary = Json::object();
  summary["enabled"] = enabled;
  summary["requested"] = 0;
  summary["fetched"] = 0;
  summary["skipped_manual"] = 0;
  summary["failed"] = 0;
  Json items = Json::array();

  bool applies = enabled && std::any_of(platforms.begin(), platforms.end(), [](const std::string& p) {
                   return std::find(kMusicPlatforms.begin(), kMusicPlatforms.end(), p) != kMusicPlatforms.end();
                 });

  int skipped_manual = 0;
  std::vector<size_t> jobs;
  for (size_t i = 0; i < songs.size(); ++i) {
    ReferenceLyricsSong& s = songs[i];
    // Any non-blank typed lyrics count as manual and clear the other fields; they are counted and
    // itemized only when `enabled`, but marked manual either way.
    if (!core::strip(s.reference_lyrics).empty()) {
      s.reference_lyrics_source = "手工输入";
      s.reference_lyrics_url.clear();
      s.reference_lyrics_platform_id.clear();
      s.reference_lyrics_status = "manual";
      if (enabled) {
        ++skipped_manual;
        items.push_back({{"song", s.song}, {"artist", s.artist}, {"status", "manual"}});
      }
    } else if (applies) {
      // Jobs hold indices into `songs`, in input order.
      jobs.push_back(i);
    }
  }
  summary["skipped_manual"] = skipped_manual;

  if (applies && !jobs.empty()) {
    summary["requested"] = static_cast<int>(jobs.size());
    std::vector<JobOutcome> outcomes(jobs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
      // The client is made on the worker's first job inside the try, so a failure to build it
      // becomes that job's message and the next job tries again.
      std::unique_ptr<QQMusicLyricsClient> client;
      // Each post-increment hands out one index exactly once across threads; an index at or past
      // the end ends the worker.
      for (size_t k = next++; k < jobs.size(); k = next++) {
        // `songs` is only read while workers run; results are written back after the joins.
        const ReferenceLyricsSong& s = songs[jobs[k]];
        JobOutcome& outcome = outcomes[k];
        try {
          if (!client) client = std::make_unique<QQMusicLyricsClient>();
          outcome.lyrics = client->fetch(s.song, s.artist);
          outcome.ok = true;
        } catch (const std::exception& e) {
          outcome.message = failure_message(e);
        } catch (...) {
          outcome.message = "UnknownError";
        }
      }
    };
    int workers = static_cast<int>(std::min<size_t>(kMaxWorkers, jobs.size()));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      try {
        threads.push_back(core::start_named_thread("qq-lyrics-" + std::to_string(w + 1), worker));
      } catch (const std::system_error& e) {
        core::log_exception("qq reference lyric thread not started", e);
        // Threads that did start keep taking indices until the counter runs out, so the remaining
        // jobs still run.
        break;
      }
    }
    // Whatever no thread took (only when threads could not start) runs here.
    if (threads.empty()) worker();
    for (auto& t : threads) t.join();

    int fetched = 0;
    int failed = 0;
    for (size_t k = 0; k < jobs.size(); ++k) {
      ReferenceLyricsSong& s = songs[jobs[k]];
      JobOutcome& outcome = outcomes[k];
      if (outcome.ok) {
        ++fetched;
        // The lyric query is derived from the fetched lyrics only when the song has none.
        if (core::strip(s.lyric_query).empty()) s.lyric_query = lyric_search_query(outcome.lyrics.lyrics);
        s.reference_lyrics = outcome.lyrics.lyrics;
        s.reference_lyrics_source = "QQ音乐";
        s.reference_lyrics_url = outcome.lyrics.url();
        s.reference_lyrics_platform_id = outcome.lyrics.songmid;
        s.reference_lyrics_status = "fetched";
        items.push_back({{"song", s.song},
                         {"artist", s.artist},
                         {"status", "fetched"},
                         {"source_title", outcome.lyrics.title},
                         {"source_artist", outcome.lyrics.artist},
                         {"url", s.reference_lyrics_url}});
        core::log_info("qq reference lyrics fetched song=" + s.song + " songmid=" + outcome.lyrics.songmid);
      } else {
        ++failed;
        // A failure leaves no reference lyrics but still names QQ Music as the source.
        s.reference_lyrics.clear();
        s.reference_lyrics_source = "QQ音乐";
        s.reference_lyrics_url.clear();
        s.reference_lyrics_platform_id.clear();
        // Only the status is cut to `kMaxStatusChars` code points; the item keeps the full
        // message.
        s.reference_lyrics_status = core::utf8_prefix("failed: " + outcome.message, kMaxStatusChars);
        items.push_back({{"song", s.song}, {"artist", s.artist}, {"status", "failed"}, {"message", outcome.message}});
        core::log_warning("qq reference lyrics failed song=" + s.song + " error=" + outcome.message);
      }
    }
    summary["fetched"] = fetched;
    summary["failed"] = failed;
  }

  // Items in the order of the songs they belong to (first song with the same
  // title and artist).
  std::map<std::pair<std::string, std::string>, size_t> first_position;
  // `emplace` keeps the first index when songs repeat a title and artist.
  for (size_t i = 0; i < songs.size(); ++i) first_position.emplace(std::make_pair(songs[i].song, songs[i].artist), i);
  std::vector<Json> sorted(items.begin(), items.end());
  // Manual items were added before the fetched and failed ones; the stable sort puts them back in
  // song order while keeping their relative order within a song.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) {
    auto pa = first_position.find({a["song"].get<std::string>(), a["artist"].get<std::string>()});
    auto pb = first_position.find({b["song"].get<std::string>(), b["artist"].get<std::string>()});
    size_t ia = pa == first_position.end() ? songs.size() : pa->second;
    size_t ib = pb == first_position.end() ? songs.size() : pb->second;
    return ia < ib;
  });
  summary["items"] = Json::array();
  for (auto& item : sorted) summary["items"].push_back(std::move(item));
  return {std::move(songs), std::move(summary)};
}

}  // namespace quorvane::matching
