// Configuration: constants shared across the system and the environment
// settings, read once at start-up.
//
// `load_config` computes a Config from an environment reader and the install
// root; the program entries call `set_config` once before anything else runs,
// and every module reads `config()` afterwards (read-only, safe from any
// thread). Tests build their own Config and install it with `set_config`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char* APP_VERSION = "2.3.107";
inline constexpr const char* APP_BASE_NAME = "Quorvane";
inline constexpr const char* APP_DISPLAY_NAME = "Quorvane 2.3.107";
inline constexpr const char* SERVER_HEADER = "Quorvane/2.3.107";

inline const std::vector<std::string> PLATFORMS = {"网易", "汽水", "酷狗", "酷我", "QQ音乐", "抖音"};
inline const std::vector<std::string> COMMENT_SOURCES = {"抖音", "网易云", "汽水"};

inline constexpr int DEFAULT_DOUYIN_TARGET_COUNT = 300;
inline constexpr int MIN_DOUYIN_TARGET_COUNT = 50;
inline constexpr int MAX_DOUYIN_TARGET_COUNT = 500;
inline constexpr const char* DEFAULT_DOUYIN_SEARCH_MODE = "auto";
inline const std::vector<std::string> DOUYIN_SEARCH_MODES = {"auto", "song_artist", "song_only", "enhanced"};
inline constexpr const char* DEFAULT_DOUYIN_DISCOVERY_SOURCE = "chrome";
inline const std::vector<std::string> DOUYIN_DISCOVERY_SOURCES = {"chrome", "manual_chrome", "mobile_doubao",
                                                                  "browser_extension"};
inline const std::vector<std::string> TERMINAL_RUN_STATUSES = {
    "completed", "partial", "empty", "filtered", "needs_login", "needs_verification", "failed", "cancelled"};

inline constexpr int BROWSER_CDP_PORT = 9230;
inline constexpr const char* FEISHU_RESULT_SHEET_NAME = "监测结果";
inline const std::vector<std::string> FEISHU_AUTH_DOMAINS = {"sheets", "wiki"};

struct SeedSong {
  const char* title;
  const char* artist;
  const char* version;
};
inline constexpr SeedSong DEFAULT_SONGS[] = {
    {"星河回响", "林知夏", "完整版"},
    {"夜航船", "周予安", "完整版"},
    {"晚风信笺", "沈一白", "完整版"},
    {"星河回响", "林知夏", "Beat氛围版"},
    {"南方小巷", "陈嘉乐", "粤语版"},
};

bool is_terminal_run_status(const std::string& status);

// One outside service: its environment name and its real public default.
struct HostSetting {
  const char* name;  // QUORVANE_HOST_<name>
  const char* default_base_url;
  const char* description;
};
const std::vector<HostSetting>& host_settings();

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::filesystem::path install_root;  // the launcher's folder
  std::filesystem::path app_dir;       // install_root / "app"
  std::filesystem::path static_dir;    // app_dir / "static"
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::filesystem::path log_dir;

  std::string lark_cli;
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string basic_auth;
  bool require_basic_auth = false;
  std::string browser_channel;
  std::string browser_executable;
  std::vector<std::string> browser_args;
  bool browser_headless = true;
  std::string browser_cdp_endpoint = "http://127.0.0.1:9230";
  std::string browser_profile_dir_name;
  bool douyin_mobile_anchor_fallback = false;
  std::string feishu_url;
  std::string feishu_sheet_id = "RbaalX";
  std::string feishu_profile = "quorvane";
  std::optional<std::string> dtk_api_base_url;
  std::optional<std::string> dtk_api_key;
  std::optional<std::string> requests_ca_bundle;
  std::optional<std::string> curl_ca_bundle;
  // Base URL of every outside service by setting name (NETEASE_WEB, ...).
  std::map<std::string, std::string> hosts;

  // The base URL of a named outside service ("" when unknown).
  std::string host_url(const std::string& name) const;
  // The lower-cased host name of a named outside service.
  std::string host_name(const std::string& name) const;
  bool browser_is_edge() const;
};

using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// Reads every setting. Throws ConfigError for an invalid QUORVANE_PORT or an
// invalid QUORVANE_HOST_* base URL.
Config load_config(const EnvReader& env, const std::filesystem::path& install_root, bool is_windows,
                   bool is_macos, const std::string& home_dir);

// The process's configuration.
const Config& config();
void set_config(Config cfg);

// The install root for an executable: the nearest folder at or above the
// executable's own that holds app/static, else the executable's folder.
std::filesystem::path find_install_root(const std::filesystem::path& executable);

// Parses a base URL "scheme://host[:port]" (no path). None when invalid.
struct BaseUrl {
  std::string scheme;
  std::string host;
  int port = 0;  // 0: the scheme's default
};
std::optional<BaseUrl> parse_base_url(const std::string& text);

}  // namespace quorvane
