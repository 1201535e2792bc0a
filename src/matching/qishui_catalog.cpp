/*
 * Reads a version catalog workbook into entries (id, title, artist, album, playable, duration,
 * url) and recommends one entry for a song and artist. Catalogs and their title indexes are cached
 * per path under one mutex, holding at most four paths in most-recently-used order. The index maps
 * the normalized title key to row positions. A recommendation looks up the song's key, keeps
 * entries whose artist loosely contains or is contained in the wanted artist, and ranks them by
 * playability and whether the title marks an accompaniment.
 */
#include "matching/qishui_catalog.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <tuple>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/xlsx_reader.hpp"
#include "matching/piracy.hpp"

namespace quorvane::matching {

namespace {

// Opening a fifth distinct path evicts the least recently used slot at the back of the list.
constexpr size_t CACHED_PATHS = 4;

bool is_web_link(std::string_view s) { return core::starts_with(s, "http://") || core::starts_with(s, "https://"); }

std::shared_ptr<const QishuiCatalog> read_catalog(const std::filesystem::path& path) {
  auto entries = std::make_shared<QishuiCatalog>();
  std::error_code ec;
  // A missing file, or an existence check that fails into `ec`, yields an empty catalog rather
  // than an error.
  if (!std::filesystem::exists(path, ec)) return entries;
  try {
    core::XlsxReader reader(path);
    if (reader.sheet_names().empty()) return entries;
    // Only the workbook's active sheet is read, and its first row is treated as the header.
    const std::string sheet = reader.sheet_names()[reader.active_sheet()];
    bool header = true;
    reader.for_each_row(sheet, [&](const core::XlsxRow& row) {
      if (header) {
        header = false;
        return true;
      }
      QishuiCatalogEntry entry;
      std::string prefix = core::strip(row.at(0));
      entry.id = core::strip(row.at(1));
      std::string link = core::strip(row.at(2));
      entry.title = core::strip(row.at(3));
      // Rows lacking an id or a title are skipped before the remaining columns are read.
      if (entry.id.empty() || entry.title.empty()) return true;
      entry.artist = core::strip(row.at(4));
      entry.album = core::strip(row.at(5));
      entry.playable = core::strip(row.at(6));
      entry.duration = core::strip(row.at(7));
      // A web link in column 2 wins; otherwise a web-link prefix in column 0 gets the id appended
      // (prefix P and id 42 give P42); a row with neither is dropped.
      if (is_web_link(link)) {
        entry.url = std::move(link);
      } else if (is_web_link(prefix)) {
        entry.url = prefix + entry.id;
      } else {
        return true;
      }
      entries->push_back(std::move(entry));
      return true;
    });
  } catch (const std::exception& e) {
    // A damaged catalog counts as absent: no recommendation, no authorization.
    core::log_error("qishui version catalog unreadable path=" + path.string() + " error=" + e.what());
    // Rows already pushed before the failure are discarded as well, so a partly read file yields
    // nothing.
    entries->clear();
  }
  return entries;
}

// Entries and index are filled lazily and separately; the index holds its own pointer to the
// entries, so clearing the cache leaves a caller's index valid.
struct CacheSlot {
  std::filesystem::path path;
  std::shared_ptr<const QishuiCatalog> entries;
  std::shared_ptr<const QishuiCatalogIndex> index;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::list<CacheSlot>& cache() {
  static std::list<CacheSlot> slots;
  return slots;
}

// The slot of a path, most recently used first; the caller holds the mutex.
CacheSlot& slot_for(const std::filesystem::path& path) {
  auto& slots = cache();
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (it->path == path) {
      // Splicing moves the node to the front without copying it, so the returned reference stays
      // valid.
      slots.splice(slots.begin(), slots, it);
      return slots.front();
    }
  }
  slots.push_front(CacheSlot{path, nullptr, nullptr});
  while (slots.size() > CACHED_PATHS) slots.pop_back();
  return slots.front();
}

// Whitespace removed and lower-cased.
std::string loose(std::string_view value) {
  std::string out;
  // Invalid UTF-8 is first replaced lossily so the code-point walk can cover the whole string.
  std::string valid = core::is_valid_utf8(value) ? std::string(value) : core::utf8_lossy(value);
  size_t i = 0;
  while (i < valid.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(valid.data() + i),
                                          static_cast<utf8proc_ssize_t>(valid.size() - i), &cp);
    if (n <= 0) break;
    i += static_cast<size_t>(n);
    // A code point is dropped when `core::strip` of its bytes alone leaves nothing, i.e. it counts
    // as whitespace.
    if (core::strip(std::string_view(valid).substr(i - static_cast<size_t>(n), static_cast<size_t>(n))).empty()) {
      continue;
    }
    utf8proc_uint8_t buf[4];
    // Lowercasing is per code point with no normalization, which is looser than
    // `catalog_lookup_key`.
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

// An empty side never corresponds, so an entry without an artist cannot be chosen; otherwise "ab"
// corresponds to "abc" either way round.
bool artists_correspond(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

}  // namespace

// The pointers refer into the index's own entries and stay valid while the caller holds the index.
std::vector<const QishuiCatalogEntry*> QishuiCatalogIndex::lookup(const std::string& key) const {
  std::vector<const QishuiCatalogEntry*> out;
  auto it = positions.find(key);
  if (it == positions.end() || !entries) return out;
  out.reserve(it->second.size());
  for (size_t pos : it->second) out.push_back(&(*entries)[pos]);
  return out;
}

std::filesystem::path qishui_version_catalog_path() { return config().app_dir / "qishui_version_catalog.xlsx"; }

std::string catalog_lookup_key(std::string_view value) { return normalize_name(value); }

std::shared_ptr<const QishuiCatalog> load_qishui_version_catalog(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(cache_mutex());
  CacheSlot& slot = slot_for(path);
  if (!slot.entries) slot.entries = read_catalog(path);
  return slot.entries;
}

std::shared_ptr<const QishuiCatalogIndex> load_qishui_version_catalog_index(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(cache_mutex());
  CacheSlot& slot = slot_for(path);
  if (!slot.index) {
    if (!slot.entries) slot.entries = read_catalog(path);
    auto index = std::make_shared<QishuiCatalogIndex>();
    index->entries = slot.entries;
    index->positions.reserve(slot.entries->size());
    for (size_t i = 0; i < slot.entries->size(); ++i) {
      std::string key = catalog_lookup_key((*slot.entries)[i].title);
      // Titles whose key normalizes to empty are left out and can never be found.
      if (!key.empty()) index->positions[key].push_back(i);
    }
    slot.index = std::move(index);
  }
  return slot.index;
}

void drop_qishui_catalog_cache() {
  std::lock_guard<std::mutex> lock(cache_mutex());
  cache().clear();
}

QishuiRecommendation find_qishui_catalog_recommendation(const std::filesystem::path& path, std::string_view song,
                                                        std::string_view artist) {
  if (loose(song).empty()) return {std::nullopt, "推荐汽水：版本表缺少目标歌名，AN留空"};
  auto index = load_qishui_version_catalog_index(path);
  // The lookup key is normalized, so differences of case, width or punctuation in the title still
  // match.
  std::vector<const QishuiCatalogEntry*> entries = index->lookup(catalog_lookup_key(song));
  if (entries.empty()) return {std::nullopt, "推荐汽水：版本表未找到对应歌曲，AN留空"};
  std::string wanted_artist = loose(artist);
  if (!wanted_artist.empty()) {
    const QishuiCatalogEntry* best = nullptr;
    // Lower ranks win: playable ("可播") first, then non-accompaniment; a playable accompaniment
    // (0,1) beats an unplayable original (1,0), and ties keep the earlier row.
    std::tuple<int, int> best_rank{2, 2};
    for (const QishuiCatalogEntry* entry : entries) {
      if (!artists_correspond(loose(entry->artist), wanted_artist)) continue;
      std::tuple<int, int> rank{entry->playable == "可播" ? 0 : 1,
                                entry->title.find("伴奏") != std::string::npos ? 1 : 0};
      if (!best || rank < best_rank) {
        best = entry;
        best_rank = rank;
      }
    }
    if (best) return {*best, "推荐汽水：来自版本表精确歌曲/歌手匹配"};
    return {std::nullopt, "推荐汽水：版本表有同名歌曲但无对应歌手，AN留空"};
  }
  // With no artist given, only a unique title match is trusted.
  if (entries.size() == 1) return {*entries.front(), "推荐汽水：来自版本表精确歌曲匹配"};
  return {std::nullopt, "推荐汽水：版本表存在多个同名歌曲且目标歌手为空，AN留空"};
}

}  // namespace quorvane::matching
