/*
 * Builds the runtime Config from an environment reader, with defaults that depend on the operating
 * system, and rejects a bad port or a bad host-URL override. The current Config lives behind a
 * mutex. Replacing it keeps earlier copies alive, so references from config() stay valid.
 * find_install_root locates the folder that holds app/static.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace quorvane {

namespace fs = std::filesystem;

bool is_terminal_run_status(const std::string& status) {
  return std::find(TERMINAL_RUN_STATUSES.begin(), TERMINAL_RUN_STATUSES.end(), status) != TERMINAL_RUN_STATUSES.end();
}

// The table is built once. load_config walks every entry, so each name always gets a hosts value,
// either its default or an override.
const std::vector<HostSetting>& host_settings() {
  static const std::vector<HostSetting> table = {
      {"NETEASE_WEB", "https://music.163.com", "NetEase Cloud Music web API and song pages"},
      {"NETEASE_MOBILE", "https://interface3.music.163.com", "NetEase Cloud Music mobile API"},
      {"QQMUSIC_API", "https://u.y.qq.com", "QQ Music unified service"},
      {"QQMUSIC_LYRIC", "https://c.y.qq.com", "QQ Music classic web service (lyrics, search)"},
      {"QQMUSIC_WEB", "https://y.qq.com", "QQ Music web site (song pages)"},
      {"KUGOU_WEB", "https://www.kugou.com", "Kugou web site (official pages)"},
      {"KUGOU_SEARCH", "https://songsearch.kugou.com", "Kugou song search"},
      {"KUGOU_MOBILE", "http://mobilecdn.kugou.com", "Kugou legacy mobile service (plain HTTP)"},
      {"KUGOU_API", "https://wwwapi.kugou.com", "Kugou web API (play data)"},
      {"KUGOU_LYRIC", "https://lyrics.kugou.com", "Kugou lyric service"},
      {"KUWO_WEB", "https://www.kuwo.cn", "Kuwo web service"},
      {"KUWO_SEARCH", "http://search.kuwo.cn", "Kuwo legacy search (plain HTTP)"},
      {"KUWO_MOBILE", "https://m.kuwo.cn", "Kuwo mobile web (official pages, lyrics)"},
      {"QISHUI_WEB", "https://qishui.douyin.com", "Qishui Music web host"},
      {"DOUYIN_MUSIC", "https://music.douyin.com", "Douyin music web host"},
      {"DOUYIN_WEB", "https://www.douyin.com", "Douyin web host"},
      {"UPDATE", "https://update.quorvane.com", "update manifest server"},
  };
  return table;
}

std::optional<BaseUrl> parse_base_url(const std::string& raw) {
  std::string text = core::strip_trailing_slashes(core::strip(raw));
  auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  BaseUrl url;
  url.scheme = core::ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string rest = text.substr(sep + 3);
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string::npos) return std::nullopt;
  std::string host = rest;
  // A bracketed IPv6 host may be followed only by ":port". Anything else after ']' is rejected.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      auto port = core::parse_integer(tail.substr(1));
      // An empty port text, or one starting with a sign, is refused even if parse_integer would
      // accept it. Ports outside 1..65535 are refused too.
      if (!port || *port < 1 || *port > 65535 || tail.size() < 2 || tail[1] == '+' || tail[1] == '-') return std::nullopt;
      url.port = static_cast<int>(*port);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    std::string port_text = rest.substr(colon + 1);
    auto port = core::parse_integer(port_text);
    if (!port || *port < 1 || *port > 65535 || port_text.empty() || !std::isdigit(static_cast<unsigned char>(port_text[0])))
      return std::nullopt;
    url.port = static_cast<int>(*port);
  }
  if (host.empty()) return std::nullopt;
  url.host = core::ascii_lower(host);
  return url;
}

// An unknown name yields an empty string rather than throwing.
std::string Config::host_url(const std::string& name) const {
  auto it = hosts.find(name);
  return it == hosts.end() ? std::string() : it->second;
}

// Returns the lowercased host, or "" when the stored URL does not parse.
std::string Config::host_name(const std::string& name) const {
  auto parsed = parse_base_url(host_url(name));
  return parsed ? parsed->host : std::string();
}

bool Config::browser_is_edge() const { return core::starts_with(browser_channel, "msedge"); }

Config load_config(const EnvReader& env, const fs::path& install_root, bool is_windows, bool is_macos,
                   const std::string& home_dir) {
  auto stripped = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v) return std::nullopt;
    return core::strip(*v);
  };

  Config c;
  c.install_root = install_root;
  c.app_dir = install_root / "app";
  c.static_dir = c.app_dir / "static";

  // Data directory: a non-blank QUORVANE_DATA_DIR, "~" expanded; else the
  // source-tree layout (app/runtime, database in app/).
  std::string data_dir = stripped("QUORVANE_DATA_DIR").value_or("");
  if (!data_dir.empty()) {
    // Only "~" alone, or "~" followed by a slash or backslash, is expanded. "~user" is kept
    // literally.
    if (data_dir[0] == '~' && (data_dir.size() == 1 || data_dir[1] == '/' || data_dir[1] == '\\')) {
      data_dir = home_dir + data_dir.substr(1);
    }
    c.data_dir = fs::path(data_dir);
    c.db_path = c.data_dir / "monitor.db";
  } else {
    c.data_dir = c.app_dir / "runtime";
    c.db_path = c.app_dir / "monitor.db";
  }
  c.log_dir = c.data_dir / "logs";

  c.lark_cli = stripped("QUORVANE_LARK_CLI").value_or("");

  std::string host = stripped("QUORVANE_HOST").value_or("");
  c.host = host.empty() ? "127.0.0.1" : host;

  // The raw value is parsed unstripped and must fall in 0..65535, else loading throws. When the
  // variable is absent the default port stays.
  if (auto raw_port = env("QUORVANE_PORT")) {
    auto port = core::parse_integer(*raw_port);
    if (!port || *port < 0 || *port > 65535) {
      throw ConfigError("QUORVANE_PORT must be a whole number from 0 to 65535, got \"" + *raw_port + "\"");
    }
    c.port = static_cast<int>(*port);
  }

  c.basic_auth = stripped("QUORVANE_BASIC_AUTH").value_or("");
  c.require_basic_auth = core::is_truthy(env("QUORVANE_REQUIRE_BASIC_AUTH").value_or(""));

  c.browser_channel = stripped("QUORVANE_BROWSER_CHANNEL").value_or(is_windows ? "msedge" : "chrome");
  c.browser_executable = stripped("QUORVANE_BROWSER_EXECUTABLE").value_or("");
  c.browser_args = core::split_blanks(env("QUORVANE_BROWSER_ARGS").value_or(""));
  // An explicit value wins. Otherwise the browser runs headless everywhere except Windows and
  // macOS.
  if (auto headless = env("QUORVANE_BROWSER_HEADLESS")) {
    c.browser_headless = core::is_truthy(*headless);
  } else {
    c.browser_headless = !(is_windows || is_macos);
  }
  c.browser_cdp_endpoint =
      core::strip_trailing_slashes(stripped("QUORVANE_BROWSER_CDP_ENDPOINT").value_or("http://127.0.0.1:9230"));
  // The profile folder follows the unstripped channel value.
  std::string raw_channel = env("QUORVANE_BROWSER_CHANNEL").value_or("msedge");
  // The Edge profile folder is chosen only on Windows, even though the raw channel falls back to
  // "msedge" on every platform.
  c.browser_profile_dir_name = is_windows && core::starts_with(raw_channel, "msedge") ? "douyin-edge-profile" : "douyin-profile";

  // Only the exact text "1" enables this option; values like "true" do not.
  c.douyin_mobile_anchor_fallback = env("QUORVANE_DOUYIN_MOBILE_ANCHOR_FALLBACK").value_or("") == "1";
  c.feishu_url = stripped("QUORVANE_FEISHU_URL")
                     .value_or("https://quorvane.feishu.cn/wiki/MonitorResultsWikiNode?sheet=RbaalX");
  c.feishu_sheet_id = stripped("QUORVANE_FEISHU_SHEET_ID").value_or("RbaalX");
  c.feishu_profile = stripped("QUORVANE_FEISHU_PROFILE").value_or("quorvane");
  if (auto v = stripped("DTK_API_BASE_URL")) c.dtk_api_base_url = core::strip_trailing_slashes(*v);
  c.dtk_api_key = stripped("DTK_API_KEY");
  c.requests_ca_bundle = env("REQUESTS_CA_BUNDLE");
  c.curl_ca_bundle = env("CURL_CA_BUNDLE");

  for (const auto& h : host_settings()) {
    std::string var = std::string("QUORVANE_HOST_") + h.name;
    std::string value = h.default_base_url;
    // A blank override is ignored. A non-blank one must parse, or loading throws. The stored value
    // keeps the given case and only loses surrounding blanks and trailing slashes.
    if (auto v = env(var); v && !core::strip(*v).empty()) {
      auto parsed = parse_base_url(*v);
      if (!parsed) {
        throw ConfigError(var + " must be a base URL such as https://host or http://127.0.0.1:9000, got \"" + *v +
                          "\"");
      }
      value = core::strip_trailing_slashes(core::strip(*v));
    }
    c.hosts[h.name] = value;
  }
  return c;
}

namespace {
std::mutex g_config_mutex;
std::shared_ptr<const Config> g_config = std::make_shared<const Config>();
}  // namespace

// The lock guards only the pointer read. The returned reference stays valid after a later
// set_config because retired copies are never released.
const Config& config() {
  std::lock_guard lock(g_config_mutex);
  return *g_config;
}

// retired grows by one Config per call for the whole process lifetime. This is what keeps earlier
// config() references from dangling.
void set_config(Config cfg) {
  std::lock_guard lock(g_config_mutex);
  // Earlier values stay alive: references handed out before remain valid.
  static std::vector<std::shared_ptr<const Config>> retired;
  retired.push_back(g_config);
  g_config = std::make_shared<const Config>(std::move(cfg));
}

// Checks the executable's folder and up to four of its ancestors for app/static, stopping at the
// filesystem root. It falls back to the executable's folder. Filesystem errors count as "not
// found".
fs::path find_install_root(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  fs::path probe = dir;
  for (int i = 0; i < 5 && !probe.empty(); ++i) {
    std::error_code ec;
    if (fs::is_directory(probe / "app" / "static", ec)) return probe;
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  return dir;
}

}  // namespace quorvane
