/*
 * Decides whether a platform's listing of a song is authorized by checking it against a
 * spreadsheet catalog of authorized releases. Names are folded into keys by normalize_name, titles
 * lose trailing bracketed version labels in split_version_suffix, and artist text becomes groups
 * of alternative keys that same_artists and authorized_subset compare. load_authorized_catalog
 * reads the workbooks once into a shared, immutable catalog guarded by a mutex, and it stays
 * cached until drop_authorized_catalog_cache clears it. classify_piracy finds candidate releases
 * under several title keys, narrows them by version and decides by artists, with the qishui
 * version table as a fallback for that source platform. The rest builds search queries from
 * catalog variants and repairs a song field that has absorbed part of the artist.
 */
#include "matching/piracy.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/xlsx_reader.hpp"
#include "matching/qishui_catalog.hpp"
#include "matching/titles.hpp"

namespace quorvane::matching {

namespace {

// Decodes one code point; invalid bytes give U+FFFD and advance by one.
char32_t next_cp(std::string_view s, size_t& i) {
  // ASCII bytes skip the library call. A non-positive result from utf8proc_iterate (a malformed or
  // truncated sequence) gives U+FFFD after advancing one byte, so every caller's loop always makes
  // progress.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

// Letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No) are what normalize_name keeps; marks,
// punctuation, symbols and spaces are dropped from keys.
bool is_letter_or_digit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// ASCII and fullwidth parentheses, square brackets and 【 】. Kinds are not paired, so
// split_version_suffix accepts "(" closed by "]".
bool is_open_bracket(char32_t cp) { return cp == U'(' || cp == U'（' || cp == U'[' || cp == U'【'; }
bool is_close_bracket(char32_t cp) { return cp == U')' || cp == U'）' || cp == U']' || cp == U'】'; }

// Blank covers space, the controls 0x09..0x0D and 0x1C..0x1F, NEL, and any Unicode space, line or
// paragraph separator; the category lookup runs only from U+00A0 upward.
bool is_blank(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  if (cp < 0xA0) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Keeps each code point's byte span so positions found by code point can be cut back out of the
// original UTF-8 string.
struct Cp {
  char32_t cp;
  size_t begin;  // byte offset
  size_t end;
};

// Reserving one entry per byte covers the worst case, where every code point is a single byte.
std::vector<Cp> code_points(std::string_view s) {
  std::vector<Cp> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    char32_t cp = next_cp(s, i);
    out.push_back({cp, begin, i});
  }
  return out;
}

// Skips empty values and keeps only the first occurrence, so the list stays in insertion order.
void push_unique(std::vector<std::string>& list, std::string value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Two artist groups denote the same artist when any key of one equals any key of the other.
bool share_key(const ArtistGroup& a, const ArtistGroup& b) {
  for (const auto& k : a) {
    if (std::find(b.begin(), b.end(), k) != b.end()) return true;
  }
  return false;
}

std::string first_nonempty(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

}  // namespace

// Builds a name key: NFKC with case folding, keeping only letters and digits. For example, "Hello
// World!" gives "helloworld" and "青花瓷 (Live)" gives "青花瓷live", both via the fast path.
std::string normalize_name(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Fast path: ASCII and basic CJK ideographs, which NFKC and case folding
  // leave alone (apart from ASCII capitals) and which compose with nothing.
  bool simple = true;
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c + 32));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Only a complete three-byte sequence decoding into U+4E00..U+9FFF is copied as is. Any other
    // non-ASCII byte abandons the fast path, and the whole string is redone from the start.
    if ((c & 0xF0) == 0xE0 && i + 2 < value.size()) {
      unsigned char c1 = static_cast<unsigned char>(value[i + 1]);
      unsigned char c2 = static_cast<unsigned char>(value[i + 2]);
      if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
        char32_t cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) | (c2 & 0x3F);
        if (cp >= 0x4E00 && cp <= 0x9FFF) {
          out.append(value.substr(i, 3));
          i += 3;
          continue;
        }
      }
    }
    simple = false;
    break;
  }
  if (simple) return out;
  // The partial fast-path output is discarded because the slow path restarts from byte zero.
  out.clear();
  std::string lossy;
  std::string_view valid = value;
  // utf8proc_map rejects invalid UTF-8, so the input is first replaced lossily.
  if (!core::is_valid_utf8(value)) {
    lossy = core::utf8_lossy(value);
    valid = lossy;
  }
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  // A mapping failure gives an empty key, which push_unique skips and load_file treats as a row
  // without a title.
  if (n < 0 || !mapped) return out;
  std::string_view folded(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  size_t i = 0;
  while (i < folded.size()) {
    size_t begin = i;
    char32_t cp = next_cp(folded, i);
    // ASCII that survives folding is filtered to a-z and 0-9 directly. Other code points keep
    // their folded UTF-8 bytes only if they are letters or digits.
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    } else if (is_letter_or_digit(cp)) {
      out.append(folded.substr(begin, i - begin));
    }
  }
  // The buffer comes from utf8proc_map, which allocates with malloc, hence std::free.
  std::free(mapped);
  return out;
}

// Peels trailing bracketed labels off a title, last first. "Song (Live) [Remix]" first takes
// "Remix" (searching only after the ")"), then "Live". The result is base "Song" and version "Live
// Remix".
VersionSplit split_version_suffix(std::string_view title) {
  std::string rest = core::strip(title);
  std::vector<std::string> labels;
  for (;;) {
    std::vector<Cp> cps = code_points(rest);
    size_t end = cps.size();
    while (end > 0 && is_blank(cps[end - 1].cp)) --end;
    if (end == 0 || !is_close_bracket(cps[end - 1].cp)) break;
    size_t close = end - 1;
    // Content may not hold a closing bracket: start after the previous one.
    size_t from = 0;
    // k-- > 0 walks k from close-1 down to 0 without unsigned wrap-around. The search window
    // starts after the nearest earlier closing bracket.
    for (size_t k = close; k-- > 0;) {
      if (is_close_bracket(cps[k].cp)) {
        from = k + 1;
        break;
      }
    }
    bool found = false;
    // The earliest opener in the window wins, so "A (x (y)" yields label "x (y". Content that is
    // empty or longer than 48 code points tries the next opener; if none fits, the peeling stops.
    for (size_t open = from; open < close; ++open) {
      if (!is_open_bracket(cps[open].cp)) continue;
      size_t a = open + 1, b = close;
      while (a < b && is_blank(cps[a].cp)) ++a;
      while (b > a && is_blank(cps[b - 1].cp)) --b;
      size_t length = b - a;
      if (length < 1 || length > 48) continue;
      labels.push_back(rest.substr(cps[a].begin, cps[b - 1].end - cps[a].begin));
      // The rest becomes the re-stripped text before the opener, and the next round decodes this
      // shorter string again.
      rest = core::strip(std::string_view(rest).substr(0, cps[open].begin));
      found = true;
      break;
    }
    if (!found) break;
  }
  // Labels were gathered from the end inward; reversing restores reading order before they are
  // joined with spaces.
  std::reverse(labels.begin(), labels.end());
  return {rest, core::join(labels, " ")};
}

// Returns the name's key, plus the key of the text before a trailing parenthesised part. For
// example, "Ana (安娜)" gives "ana安娜" and "ana".
std::vector<std::string> artist_keys(std::string_view name) {
  std::vector<std::string> keys;
  push_unique(keys, normalize_name(name));
  std::string trimmed = core::strip(name);
  // Only a name ending in ")" or "）" (EF BC 89) has a parenthesised part.
  bool paren = core::ends_with(trimmed, ")") || core::ends_with(trimmed, "\xEF\xBC\x89");
  if (!paren) return keys;
  std::vector<Cp> cps = code_points(trimmed);
  // The backward scan stops at an earlier closing bracket, so only the last bracketed part counts.
  // A name that is wholly bracketed adds nothing, because its empty prefix key is skipped.
  if (!cps.empty() && (cps.back().cp == U')' || cps.back().cp == U'）')) {
    for (size_t k = cps.size() - 1; k-- > 0;) {
      char32_t cp = cps[k].cp;
      if (cp == U')' || cp == U'）') break;
      if (cp == U'(' || cp == U'（') {
        push_unique(keys, normalize_name(std::string_view(trimmed).substr(0, cps[k].begin)));
        break;
      }
    }
  }
  return keys;
}

// Maps the two stored statuses to display words after trimming. Any other value is returned
// exactly as given, untrimmed.
std::string piracy_label(std::string_view status) {
  std::string s = core::strip(status);
  if (s == PIRACY_NO) return "授权版";
  if (s == PIRACY_YES) return "盗版";
  return std::string(status);
}

namespace {

// True when `split_artists` would return the text itself: only ASCII
// characters that are neither blanks, separators nor "@", and basic CJK
// ideographs (all unchanged by NFKC).
bool is_single_plain_artist(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Control bytes, space, DEL and the separator characters send the text through split_artists
      // instead.
      if (c <= ' ' || c == 0x7F || c == '|' || c == ';' || c == ',' || c == '&' || c == '/' || c == '@') {
        return false;
      }
      ++i;
      continue;
    }
    // A non-ASCII character must be a complete three-byte sequence in the basic CJK block.
    // Anything else, including a sequence cut off at the end, falls back to splitting.
    if ((c & 0xF0) != 0xE0 || i + 2 >= text.size()) return false;
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    unsigned char c2 = static_cast<unsigned char>(text[i + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return false;
    char32_t cp = (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) | (c2 & 0x3F);
    if (cp < 0x4E00 || cp > 0x9FFF) return false;
    i += 3;
  }
  return true;
}

}  // namespace

// One group of alternative keys per credited name. Names that yield no key are left out, so the
// group count can be lower than the name count.
ArtistGroups artist_groups(std::string_view text) {
  ArtistGroups groups;
  if (is_single_plain_artist(text)) {
    auto keys = artist_keys(text);
    if (!keys.empty()) groups.push_back(std::move(keys));
    return groups;
  }
  for (const auto& name : split_artists(text)) {
    auto keys = artist_keys(name);
    if (!keys.empty()) groups.push_back(std::move(keys));
  }
  return groups;
}

// Greedy one-to-one pairing with equal counts: each platform group takes the first unused catalog
// group that shares a key with it.
bool same_artists(const ArtistGroups& platform, const ArtistGroups& catalog) {
  if (platform.size() != catalog.size()) return false;
  std::vector<bool> used(catalog.size(), false);
  for (const auto& group : platform) {
    bool paired = false;
    for (size_t i = 0; i < catalog.size(); ++i) {
      if (!used[i] && share_key(group, catalog[i])) {
        used[i] = true;
        paired = true;
        break;
      }
    }
    if (!paired) return false;
  }
  return true;
}

// Every platform group needs some catalog group sharing a key. Catalog groups may be reused or
// left unmatched, so the platform may credit fewer artists. Either side being empty gives false.
bool authorized_subset(const ArtistGroups& platform, const ArtistGroups& catalog) {
  if (platform.empty() || catalog.empty()) return false;
  for (const auto& group : platform) {
    bool found = false;
    for (const auto& other : catalog) {
      if (share_key(group, other)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// same_artists adds to authorized_subset only when both sides are empty, since a one-to-one
// pairing of non-empty lists is also a subset.
bool artist_groups_match(const ArtistGroups& platform, const ArtistGroups& catalog) {
  return same_artists(platform, catalog) || authorized_subset(platform, catalog);
}

// --- loading -----------------------------------------------------------------------

std::filesystem::path custom_authorized_catalog_path() { return config().data_dir / "authorized_catalog.xlsx"; }

// A custom workbook in the data directory replaces the bundled ones entirely; otherwise both
// bundled workbooks are read, in the order listed. An error from exists counts as absent.
std::vector<std::filesystem::path> authorized_catalog_paths() {
  std::error_code ec;
  auto custom = custom_authorized_catalog_path();
  if (std::filesystem::exists(custom, ec)) return {custom};
  return {config().app_dir / "authorized_catalog.xlsx", config().app_dir / "authorized_catalog_20260807.xlsx"};
}

namespace {

// A normalized version key listed in FULL_VERSION_KEYS lets load_file also file the release under
// the bare title key.
bool is_full_version_key(const std::string& key) {
  return std::find(FULL_VERSION_KEYS.begin(), FULL_VERSION_KEYS.end(), key) != FULL_VERSION_KEYS.end();
}

// Prefers a sheet named 歌单, then Sheet1, then the first sheet. A workbook with no sheets throws
// CatalogError.
std::string sheet_to_read(const core::XlsxReader& reader, const std::filesystem::path& path) {
  for (const char* name : {"歌单", "Sheet1"}) {
    if (reader.has_sheet(name)) return name;
  }
  if (reader.sheet_names().empty()) throw CatalogError(path.filename().string() + ": 工作簿没有工作表");
  return reader.sheet_names().front();
}

// Adds one workbook to catalog on top of whatever earlier files stored there. The first row is the
// header; each later row feeds three maps keyed by the normalized title.
void load_file(const std::filesystem::path& path, AuthorizedCatalog& catalog) {
  core::XlsxReader reader(path);
  std::string sheet = sheet_to_read(reader, path);
  bool header_done = false;
  long title_col = -1, artist_col = -1, album_col = -1, version_col = -1;
  ArtistGroups groups;
  reader.for_each_row(sheet, [&](const core::XlsxRow& row) {
    // Columns are found by exact trimmed header text. The artist column is the first of the three
    // accepted names present, and album and version stay -1 when absent.
    if (!header_done) {
      header_done = true;
      std::vector<std::string> headers;
      for (const auto& cell : row.cells) headers.push_back(core::strip(cell));
      auto find = [&](const char* name) -> long {
        auto it = std::find(headers.begin(), headers.end(), name);
        return it == headers.end() ? -1 : static_cast<long>(it - headers.begin());
      };
      title_col = find("歌曲名");
      for (const char* name : {"艺人", "歌手", "表演者"}) {
        artist_col = find(name);
        if (artist_col >= 0) break;
      }
      album_col = find("专辑");
      version_col = find("版本");
      if (title_col < 0 || artist_col < 0) {
        throw CatalogError(path.filename().string() + ": 缺少“歌曲名”或“艺人”、“歌手”、“表演者”列");
      }
      return true;
    }
    std::string title = core::strip(row.at(static_cast<size_t>(title_col)));
    std::string artist = core::strip(row.at(static_cast<size_t>(artist_col)));
    std::string title_key = normalize_name(title);
    if (title_key.empty() || artist.empty()) return true;
    std::string album = album_col >= 0 ? core::strip(row.at(static_cast<size_t>(album_col))) : std::string();
    std::string version = version_col >= 0 ? core::strip(row.at(static_cast<size_t>(version_col))) : std::string();
    ++catalog.row_count;

    groups = artist_groups(artist);
    // Pools every key of every artist credited for this title, across all rows and files.
    auto& artist_set = catalog.artists_by_song[title_key];
    for (const auto& group : groups) artist_set.insert(group.begin(), group.end());

    // Each distinct raw (title, artist, version) triple is kept once, in row order, for the search
    // functions below.
    auto& variants = catalog.search_variants_by_song[title_key];
    CatalogVariant variant{title, artist, version};
    if (std::find(variants.begin(), variants.end(), variant) == variants.end()) variants.push_back(std::move(variant));

    // Title keys a platform title may match: the album key, the key of title plus version, and the
    // bare title key when the version is empty or a full-version word, or when the album is named
    // like the song. For example, "Song" / "Live" / album "Tour" gives "songlive" and "tour",
    // unless "live" is in FULL_VERSION_KEYS.
    AuthorizedVersion release;
    std::string album_key = normalize_name(album);
    std::string version_key = normalize_name(version);
    if (!album_key.empty()) release.title_keys.push_back(album_key);
    if (!version.empty()) release.title_keys.push_back(normalize_name(title + version));
    if (version_key.empty() || is_full_version_key(version_key) || album_key == title_key) {
      release.title_keys.push_back(title_key);
    }
    // Sorting and deduplicating make repeated rows produce equal key lists, so the duplicate check
    // below can recognise them.
    std::sort(release.title_keys.begin(), release.title_keys.end());
    release.title_keys.erase(std::unique(release.title_keys.begin(), release.title_keys.end()),
                             release.title_keys.end());
    release.title_keys.erase(std::remove(release.title_keys.begin(), release.title_keys.end(), std::string()),
                             release.title_keys.end());
    release.artist_groups = std::move(groups);
    groups = ArtistGroups();
    auto& releases = catalog.versions_by_song[title_key];
    // A release equal to one already stored for this title is not added again.
    if (std::find(releases.begin(), releases.end(), release) == releases.end()) {
      releases.push_back(std::move(release));
    }
    return true;
  });
  // A sheet with no rows at all never saw a header, and the load fails.
  if (!header_done) throw CatalogError(path.filename().string() + ": 缺少表头行");
}

// Function-local statics give a lazily created mutex and cache slot shared by every caller.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const AuthorizedCatalog>& cached_catalog() {
  static std::shared_ptr<const AuthorizedCatalog> c;
  return c;
}

// Modification time as seconds since the Unix epoch via file_clock::to_sys. A missing file or any
// error gives 0.
double modified_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return 0.0;
  auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(system.time_since_epoch()).count();
}

}  // namespace

// Reads the files in order into one catalog. The first exception from any file ends the load and
// propagates.
AuthorizedCatalog load_authorized_catalog_files(const std::vector<std::filesystem::path>& paths) {
  AuthorizedCatalog catalog;
  for (const auto& path : paths) load_file(path, catalog);
  return catalog;
}

// The lock is held while loading, so concurrent first calls load once. A throwing load leaves the
// cache empty and the next call retries. The returned pointer stays valid after the cache is
// dropped.
std::shared_ptr<const AuthorizedCatalog> load_authorized_catalog() {
  std::lock_guard<std::mutex> lock(cache_mutex());
  auto& cached = cached_catalog();
  if (!cached) {
    cached = std::make_shared<const AuthorizedCatalog>(load_authorized_catalog_files(authorized_catalog_paths()));
    core::log_info("authorized catalog loaded rows=" + std::to_string(cached->row_count));
  }
  return cached;
}

// The next load_authorized_catalog rereads the workbooks; callers still holding the old pointer
// keep using that catalog.
void drop_authorized_catalog_cache() {
  std::lock_guard<std::mutex> lock(cache_mutex());
  cached_catalog().reset();
}

// Loads only the given file, bypassing the cache, and rejects a workbook in which no row had both
// a title key and an artist.
AuthorizedCatalog validate_authorized_catalog(const std::filesystem::path& path) {
  AuthorizedCatalog catalog = load_authorized_catalog_files({path});
  if (catalog.row_count == 0) throw CatalogError("授权歌单没有有效的歌曲和歌手记录");
  return catalog;
}

// Loading comes first, so a catalog that fails to load throws out of this function.
Json authorized_catalog_status() {
  auto catalog = load_authorized_catalog();
  auto custom = custom_authorized_catalog_path();
  std::error_code ec;
  Json status = Json::object();
  if (std::filesystem::exists(custom, ec)) {
    status["source"] = "custom";
    status["name"] = custom.filename().string();
    status["row_count"] = catalog->row_count;
    status["updated_at"] = modified_seconds(custom);
  } else {
    // For bundled workbooks, updated_at is the newest modification time among them, with missing
    // files counting as 0.
    double newest = 0.0;
    for (const auto& path : authorized_catalog_paths()) newest = std::max(newest, modified_seconds(path));
    status["source"] = "bundled";
    status["name"] = "内置合并授权歌单";
    status["row_count"] = catalog->row_count;
    status["updated_at"] = newest;
  }
  return status;
}

// --- classification ------------------------------------------------------------------

namespace {

// The song's base title, the version label, and the distinct catalog releases found under any
// lookup key.
struct Candidates {
  std::string song_base;
  std::string version;
  std::vector<const AuthorizedVersion*> releases;
};

// Takes the version from the platform title if there is one, else from the song. Keys are tried in
// order: song, song base, platform title, platform base, and each base with the version, bare and
// in parentheses. Song "Song" with title "Song (Live)" gives just "song" and "songlive".
Candidates candidate_releases(const AuthorizedCatalog& catalog, std::string_view song, std::string_view platform_title) {
  Candidates out;
  VersionSplit song_split = split_version_suffix(song);
  VersionSplit title_split = split_version_suffix(platform_title);
  out.song_base = song_split.base;
  bool has_title = !core::strip(platform_title).empty();
  out.version = has_title ? title_split.version : song_split.version;

  std::vector<std::string> keys;
  push_unique(keys, normalize_name(song));
  push_unique(keys, normalize_name(song_split.base));
  push_unique(keys, normalize_name(platform_title));
  push_unique(keys, normalize_name(title_split.base));
  if (!out.version.empty()) {
    for (const std::string* base : {&song_split.base, &title_split.base}) {
      if (base->empty()) continue;
      push_unique(keys, normalize_name(*base + out.version));
      push_unique(keys, normalize_name(*base + "(" + out.version + ")"));
    }
  }
  for (const auto& key : keys) {
    auto it = catalog.versions_by_song.find(key);
    if (it == catalog.versions_by_song.end()) continue;
    for (const auto& release : it->second) {
      // Releases are compared by address, so one reached through two keys appears once. The
      // pointers stay valid while the caller holds the catalog.
      if (std::find(out.releases.begin(), out.releases.end(), &release) == out.releases.end()) {
        out.releases.push_back(&release);
      }
    }
  }
  return out;
}

// Returns the first table entry under the platform title's lookup key (or the song's, when the
// title is blank) that credits every platform artist. An unreadable table is logged and counts as
// no entry.
std::optional<QishuiCatalogEntry> qishui_authorization(std::string_view song, std::string_view platform_title,
                                                       const ArtistGroups& platform_groups) {
  std::shared_ptr<const QishuiCatalogIndex> index;
  try {
    index = load_qishui_version_catalog_index(qishui_version_catalog_path());
  } catch (const std::exception& e) {
    core::log_warning(std::string("qishui version catalog unavailable error=") + e.what());
    return std::nullopt;
  }
  std::string key = catalog_lookup_key(core::strip(platform_title).empty() ? song : platform_title);
  for (const QishuiCatalogEntry* entry : index->lookup(key)) {
    if (authorized_subset(platform_groups, artist_groups(entry->artist))) return *entry;
  }
  return std::nullopt;
}

PiracyDecision qishui_decision(const QishuiCatalogEntry& entry) {
  return {PIRACY_NO, "汽水版本表：" + entry.title + " · " + entry.artist + "（" + entry.id + "）"};
}

}  // namespace

// Order of decisions: releases whose keys contain the version key decide by artists. A version
// without such releases is never called piracy. Otherwise releases of the bare title decide by
// artists. A qishui entry overrides each piracy verdict and each unknown-song review.
PiracyDecision classify_piracy(std::string_view song, std::string_view platform_artist,
                               std::string_view platform_title, std::string_view source_platform) {
  std::shared_ptr<const AuthorizedCatalog> catalog;
  try {
    catalog = load_authorized_catalog();
  } catch (const std::exception& e) {
    return {PIRACY_REVIEW, std::string("授权歌单不可用：") + e.what()};
  }
  ArtistGroups platform_groups = artist_groups(platform_artist);
  if (platform_groups.empty()) return {PIRACY_REVIEW, "平台歌手为空，先补歌手"};

  Candidates found = candidate_releases(*catalog, song, platform_title);
  std::string version_key = normalize_name(found.version);
  std::vector<const AuthorizedVersion*> exact;
  // Containment, not equality: version key "live" matches release key "songlive". Each release is
  // counted once, at its first matching key.
  if (!version_key.empty()) {
    for (const AuthorizedVersion* release : found.releases) {
      for (const auto& key : release->title_keys) {
        if (key.find(version_key) != std::string::npos) {
          exact.push_back(release);
          break;
        }
      }
    }
  }
  std::optional<QishuiCatalogEntry> qishui;
  // The qishui table is consulted only when the trimmed source platform is exactly 汽水; otherwise
  // qishui stays empty.
  if (core::strip(source_platform) == "汽水") qishui = qishui_authorization(song, platform_title, platform_groups);
  std::string shown_title = first_nonempty(core::strip(platform_title), song);

  // Any exact release with matching artists authorizes the listing. Otherwise it is piracy unless
  // the qishui table lists it.
  if (!exact.empty()) {
    for (const AuthorizedVersion* release : exact) {
      if (artist_groups_match(platform_groups, release->artist_groups)) {
        return {PIRACY_NO, "全版本歌单：" + found.song_base + " · " + found.version + " 已授权"};
      }
    }
    if (qishui) return qishui_decision(*qishui);
    return {PIRACY_YES, "全版本歌单：版本未授权《" + shown_title + "》"};
  }
  // A version label with no exact release gives review. The reason says whether the song is known
  // without this version or is missing altogether.
  if (!found.version.empty()) {
    if (qishui) return qishui_decision(*qishui);
    if (!found.releases.empty()) {
      return {PIRACY_REVIEW, "授权库未收录《" + shown_title + "》的版本记录，先补授权数据，不作为盗版对外"};
    }
    return {PIRACY_REVIEW, "授权库未收录《" + found.song_base + "》，先补授权数据"};
  }
  // With no version label, the bare title's releases decide by artists.
  if (!found.releases.empty()) {
    for (const AuthorizedVersion* release : found.releases) {
      if (artist_groups_match(platform_groups, release->artist_groups)) {
        return {PIRACY_NO, "全版本歌单：歌曲与平台所列歌手均在授权名单"};
      }
    }
    if (qishui) return qishui_decision(*qishui);
    // The piracy reason lists each raw split platform name none of whose keys appears in any
    // candidate release's artist groups.
    std::unordered_set<std::string> known;
    for (const AuthorizedVersion* release : found.releases) {
      for (const auto& group : release->artist_groups) known.insert(group.begin(), group.end());
    }
    std::vector<std::string> unknown;
    for (const auto& name : split_artists(platform_artist)) {
      auto keys = artist_keys(name);
      bool any = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return known.count(k) > 0; });
      if (!any) unknown.push_back(name);
    }
    return {PIRACY_YES, "全版本歌单：未授权歌手 " + core::join(unknown, " / ")};
  }
  // No releases and no version: the song is unknown, unless the qishui table lists it.
  if (qishui) return qishui_decision(*qishui);
  return {PIRACY_REVIEW, "授权库未收录《" + found.song_base + "》，先补授权数据"};
}

// --- search terms and paste repair ------------------------------------------------------

std::vector<std::pair<std::string, std::string>> authorized_catalog_search_terms(std::string_view song,
                                                                                 std::string_view artist) {
  // Catalog spellings of (title, artist) for the song's exact normalized title. An unavailable
  // catalog or an unknown title gives none.
  std::vector<std::pair<std::string, std::string>> terms;
  std::shared_ptr<const AuthorizedCatalog> catalog;
  try {
    catalog = load_authorized_catalog();
  } catch (const std::exception&) {
    return terms;
  }
  auto it = catalog->search_variants_by_song.find(normalize_name(song));
  if (it == catalog->search_variants_by_song.end()) return terms;
  ArtistGroups task_groups = artist_groups(artist);
  for (const auto& variant : it->second) {
    // With a task artist, a variant is kept when either artist list is a subset of the other. A
    // blank task artist keeps all variants.
    if (!task_groups.empty()) {
      ArtistGroups variant_groups = artist_groups(variant.artist);
      if (!authorized_subset(task_groups, variant_groups) && !authorized_subset(variant_groups, task_groups)) continue;
    }
    std::pair<std::string, std::string> term{core::strip(variant.title), core::strip(variant.artist)};
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

// One query per (title, artist name) pair, title first, joined with a space. An artist text that
// splits into nothing is used whole, and empty or repeated queries are dropped.
std::vector<std::string> authorized_catalog_search_queries(std::string_view song, std::string_view artist) {
  std::vector<std::string> queries;
  for (const auto& [title, term_artist] : authorized_catalog_search_terms(song, artist)) {
    std::vector<std::string> names = split_artists(term_artist);
    if (names.empty()) names.push_back(term_artist);
    for (const auto& name : names) {
      std::vector<std::string> parts;
      if (!title.empty()) parts.push_back(title);
      if (!name.empty()) parts.push_back(name);
      push_unique(queries, core::join(parts, " "));
    }
  }
  return queries;
}

// Handles a song field holding the title followed by part of the artist. "Night Rain Ana" with
// artist "Ben" tries titles "Night" and "Night Rain", with the leftover words joined to the artist
// text by "|". A title already in the catalog, a blank field or an unavailable catalog returns the
// trimmed input.
std::pair<std::string, std::string> repair_misaligned_catalog_input(std::string_view song, std::string_view artist) {
  std::string s = core::strip(song);
  std::string a = core::strip(artist);
  std::pair<std::string, std::string> unchanged{s, a};
  if (s.empty() || a.empty()) return unchanged;
  std::shared_ptr<const AuthorizedCatalog> catalog;
  try {
    catalog = load_authorized_catalog();
  } catch (const std::exception&) {
    return unchanged;
  }
  if (catalog->search_variants_by_song.count(normalize_name(s))) return unchanged;
  std::vector<std::string> words = core::split_blanks(s);
  std::vector<std::pair<std::string, std::string>> noted;
  // split runs from 1 to words-1, so head and tail are never empty and a one-word song is never
  // split.
  for (size_t split = 1; split < words.size(); ++split) {
    std::vector<std::string> head(words.begin(), words.begin() + static_cast<long>(split));
    std::vector<std::string> tail(words.begin() + static_cast<long>(split), words.end());
    std::string candidate_title = core::join(head, " ");
    ArtistGroups combined = artist_groups(core::join(tail, " ") + "|" + a);
    auto it = catalog->search_variants_by_song.find(normalize_name(candidate_title));
    if (it == catalog->search_variants_by_song.end()) continue;
    for (const auto& variant : it->second) {
      if (!same_artists(combined, artist_groups(variant.artist))) continue;
      std::pair<std::string, std::string> pair{core::strip(variant.title), core::strip(variant.artist)};
      if (std::find(noted.begin(), noted.end(), pair) == noted.end()) noted.push_back(std::move(pair));
    }
  }
  // The repair applies only when exactly one distinct catalog pair credits the same artists. Zero
  // or several candidates leave the input unchanged.
  if (noted.size() == 1) return noted.front();
  return unchanged;
}

}  // namespace quorvane::matching
