// The authorized catalog and piracy classification.
//
// Loads the rights holder's catalog workbooks (the two shipped files, or the
// user's replacement in the data directory), builds lookup keys, and decides
// whether a platform item is an authorized release ("否"), pirated ("是") or
// needs review ("待复核"). Also derives canonical search queries from the
// catalog and repairs a collaborator pasted into a title.
//
// Callers: the store (classification of every finding), the collectors
// (search queries), task creation (paste repair), the settings routes
// (validation, status, dropping the cache).
//
// Threads: every function is safe from any thread. The loaded catalog is
// filled once under a mutex and then shared read-only; dropping it only
// affects later callers (holders of the old catalog keep a valid copy).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace quorvane::matching {

inline constexpr const char* PIRACY_NO = "否";
inline constexpr const char* PIRACY_YES = "是";
inline constexpr const char* PIRACY_REVIEW = "待复核";

// Name keys of the versions that denote the plain release.
inline const std::vector<std::string> FULL_VERSION_KEYS = {"完整版", "原版", "正式版"};

class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NFKC, case-folded, with every run of characters other than Unicode letters
// and digits removed.
std::string normalize_name(std::string_view value);

struct VersionSplit {
  std::string base;
  std::string version;  // labels joined by single spaces; "" when none
};
// Removes trailing bracketed version labels: "歌 (DJ版)" -> ("歌", "DJ版").
VersionSplit split_version_suffix(std::string_view title);

// Name key of the artist, and of the artist without a trailing parenthesised
// part when it has one; empty keys dropped.
std::vector<std::string> artist_keys(std::string_view name);

// "否" -> "授权版", "是" -> "盗版", anything else unchanged.
std::string piracy_label(std::string_view status);

// One artist of an artist text: the keys it is known by.
using ArtistGroup = std::vector<std::string>;
using ArtistGroups = std::vector<ArtistGroup>;

// One group per artist of `split_artists(text)`, in order.
ArtistGroups artist_groups(std::string_view text);
// Same number of groups, paired one-to-one (greedy, platform side first).
bool same_artists(const ArtistGroups& platform, const ArtistGroups& catalog);
// Both non-empty and every platform group shares a key with a catalog group.
bool authorized_subset(const ArtistGroups& platform, const ArtistGroups& catalog);
// Either comparison holds.
bool artist_groups_match(const ArtistGroups& platform, const ArtistGroups& catalog);

struct AuthorizedVersion {
  ArtistGroups artist_groups;
  std::vector<std::string> title_keys;  // sorted, distinct
  bool operator==(const AuthorizedVersion&) const = default;
};

struct CatalogVariant {
  std::string title;
  std::string artist;
  std::string version;
  bool operator==(const CatalogVariant&) const = default;
};

struct AuthorizedCatalog {
  std::unordered_map<std::string, std::unordered_set<std::string>> artists_by_song;
  std::unordered_map<std::string, std::vector<AuthorizedVersion>> versions_by_song;
  long long row_count = 0;
  std::unordered_map<std::string, std::vector<CatalogVariant>> search_variants_by_song;
};

// The user's replacement catalog in the data directory.
std::filesystem::path custom_authorized_catalog_path();
// The user's catalog alone when it exists, else the two shipped files.
std::vector<std::filesystem::path> authorized_catalog_paths();

// Reads catalog workbooks in order into one catalog. Throws CatalogError (or
// core::XlsxError for an unreadable file) when a file lacks the title column
// or every artist column.
AuthorizedCatalog load_authorized_catalog_files(const std::vector<std::filesystem::path>& paths);
// The catalog of `authorized_catalog_paths()`, loaded on first use and kept
// until `drop_authorized_catalog_cache()`. Throws like the loader; a failed
// load is retried by the next caller.
std::shared_ptr<const AuthorizedCatalog> load_authorized_catalog();
void drop_authorized_catalog_cache();
// Loads one file alone; CatalogError "授权歌单没有有效的歌曲和歌手记录" when no
// row has both a title and an artist.
AuthorizedCatalog validate_authorized_catalog(const std::filesystem::path& path);
// {source, name, row_count, updated_at}; throws when the catalog cannot be read.
Json authorized_catalog_status();

struct PiracyDecision {
  std::string status;
  std::string basis;
};
PiracyDecision classify_piracy(std::string_view song, std::string_view platform_artist,
                               std::string_view platform_title = "", std::string_view source_platform = "");

// The catalog's (title, artist) forms of a monitored release.
std::vector<std::pair<std::string, std::string>> authorized_catalog_search_terms(std::string_view song,
                                                                                 std::string_view artist);
// "title artist" for each artist of each search term.
std::vector<std::string> authorized_catalog_search_queries(std::string_view song, std::string_view artist);

// Moves a collaborator pasted at the end of the title back to the artists
// when exactly one catalog release fits.
std::pair<std::string, std::string> repair_misaligned_catalog_input(std::string_view song, std::string_view artist);

}  // namespace quorvane::matching
