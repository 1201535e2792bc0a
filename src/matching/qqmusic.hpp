// Reference lyrics from QQ Music: finds the official recording of a song by
// title and artist on QQ Music's search service, fetches its lyrics from the
// lyric service and cleans them; and the task-creation step that fills the
// reference-lyric fields of each new song, fetching up to three songs at once.
//
// Callers: task creation (resolve_qq_reference_lyrics). The free functions are
// pure. A QQMusicLyricsClient is used by one thread at a time; the resolver
// gives every worker thread its own client and transport. Service hosts come
// from config(): QQMUSIC_API (search), QQMUSIC_LYRIC (lyrics), QQMUSIC_WEB
// (song pages and the Referer).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::execution {
class PlatformTransport;
}

namespace quorvane::matching {

// The lyrics of one official QQ Music song.
struct QQMusicLyrics {
  std::string songmid;
  std::string title;
  std::string artist;  // the song's singers joined by " / "
  std::string lyrics;  // cleaned, header line removed

  // The song's page on the QQ Music web site.
  std::string url() const;
};

// A failed reference-lyric fetch; the message is the Chinese text shown to
// the user.
class QQMusicLyricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of a search answer's song list, as read.
struct QQSongEntry {
  std::string songmid;
  std::string title;
  std::string artist;  // singers joined by " / " (or the entry's artist text)
  std::string subtitle;
  std::string album;
  Json raw;  // the entry as the service sent it
};

// The title without trailing bracketed parts: "(Live)", "（伴奏）", "[DJ版]",
// "【纯享】", removed one after another while the brackets pair up.
std::string base_song_title(std::string_view value);

// Cleans QQ Music lyrics and drops the first line when it names the title and
// the singer (the header QQ Music puts before the lyrics).
std::string clean_qq_lyrics(std::string_view value, std::string_view title, std::string_view artist);

// The song entries of one search answer (empty when it has none or is not
// shaped as expected).
std::vector<QQSongEntry> qq_search_song_list(const Json& payload);

// The official candidates of several search answers, best first: the title
// without version labels, then the requested title, then versions; plain
// recordings before live, DJ, remix and accompaniment entries. Entries whose
// singers do not include the artist, repeats and other titles are left out.
std::vector<QQSongEntry> select_official_songs(const std::vector<Json>& payloads, std::string_view song,
                                               std::string_view artist);

class QQMusicLyricsClient {
 public:
  // Without a transport the client makes its own (8 s per attempt, 2
  // attempts, 0.2 s between requests). A given transport must outlive the
  // client.
  explicit QQMusicLyricsClient(execution::PlatformTransport* transport = nullptr);
  ~QQMusicLyricsClient();
  QQMusicLyricsClient(const QQMusicLyricsClient&) = delete;
  QQMusicLyricsClient& operator=(const QQMusicLyricsClient&) = delete;

  // Searches the song and returns the lyrics of the best official candidate
  // that has at least 20 significant characters of lyrics. Throws
  // QQMusicLyricsError with the user-facing reason.
  QQMusicLyrics fetch(std::string_view song, std::string_view artist);

 private:
  std::unique_ptr<execution::PlatformTransport> owned_;
  execution::PlatformTransport* transport_;
};

// One song of a task-creation request with its reference-lyric fields.
struct ReferenceLyricsSong {
  std::string song;
  std::string artist;
  std::string version;
  std::string lyric_query;
  std::string reference_lyrics;
  // Filled by resolve_qq_reference_lyrics.
  std::string reference_lyrics_source;  // "手工输入", "QQ音乐" or ""
  std::string reference_lyrics_url;
  std::string reference_lyrics_platform_id;
  std::string reference_lyrics_status;  // "manual", "fetched", "failed: ..." or ""
};

// Marks typed reference lyrics as manual and, when `enabled` and a music
// platform is among `platforms`, fetches the missing ones from QQ Music on up
// to three threads. Returns the songs in input order and the summary object
// {enabled, requested, fetched, skipped_manual, failed, items}. A failed
// fetch only leaves that song without reference lyrics.
std::pair<std::vector<ReferenceLyricsSong>, Json> resolve_qq_reference_lyrics(
    std::vector<ReferenceLyricsSong> songs, bool enabled, const std::vector<std::string>& platforms);

}  // namespace quorvane::matching
