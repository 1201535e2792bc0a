// The Qishui version catalog: a workbook listing Qishui tracks of the rights
// holder's catalog, with their share links. It authorizes Qishui tracks that
// the main catalog misses (used by `classify_piracy`) and recommends the
// Qishui link shown beside Douyin findings.
//
// Loads and indexes are cached per path (up to four paths) and shared
// read-only; every function is safe from any thread. A missing file yields
// no entries.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::matching {

struct QishuiCatalogEntry {
  std::string id;
  std::string title;
  std::string artist;
  std::string album;
  std::string playable;  // "可播" or "不可播"
  std::string duration;
  std::string url;
};

using QishuiCatalog = std::vector<QishuiCatalogEntry>;

// Entries by `catalog_lookup_key` of their title, in file order.
struct QishuiCatalogIndex {
  std::shared_ptr<const QishuiCatalog> entries;
  std::unordered_map<std::string, std::vector<size_t>> positions;
  // The entries under a key (empty when none).
  std::vector<const QishuiCatalogEntry*> lookup(const std::string& key) const;
};

// The installed catalog: `qishui_version_catalog.xlsx` in the application folder.
std::filesystem::path qishui_version_catalog_path();

// Same as `normalize_name`.
std::string catalog_lookup_key(std::string_view value);

std::shared_ptr<const QishuiCatalog> load_qishui_version_catalog(const std::filesystem::path& path);
std::shared_ptr<const QishuiCatalogIndex> load_qishui_version_catalog_index(const std::filesystem::path& path);
// Forgets every cached load (tests).
void drop_qishui_catalog_cache();

struct QishuiRecommendation {
  std::optional<QishuiCatalogEntry> entry;
  std::string note;
};
QishuiRecommendation find_qishui_catalog_recommendation(const std::filesystem::path& path, std::string_view song,
                                                        std::string_view artist);

}  // namespace quorvane::matching
