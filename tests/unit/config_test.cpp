/*
 * Checks load_config against an environment built from a map, with the install root /opt/quorvane
 * and the home /home/user, covering defaults, trimming, parsing, rejection of bad values and the
 * application constants. Each case loads a fresh configuration, so no state passes between checks.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/config.hpp"

using namespace quorvane;

namespace {

// Names missing from the map read as unset; windows selects the Windows defaults.
Config load(const std::map<std::string, std::string>& env, bool windows = false) {
  return load_config(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      "/opt/quorvane", windows, false, "/home/user");
}

}  // namespace

TEST(Config, DataDirectoryRules) {
  // Unset and blank data directories both fall back to app/runtime, while the database stays at
  // app/monitor.db outside it.
  auto absent = load({});
  EXPECT_EQ(absent.data_dir, "/opt/quorvane/app/runtime");
  EXPECT_EQ(absent.db_path, "/opt/quorvane/app/monitor.db");

  auto blank = load({{"QUORVANE_DATA_DIR", "   "}});
  EXPECT_EQ(blank.data_dir, "/opt/quorvane/app/runtime");
  EXPECT_EQ(blank.db_path, "/opt/quorvane/app/monitor.db");

  // Surrounding spaces are trimmed, and the database and log paths follow the set directory.
  auto set = load({{"QUORVANE_DATA_DIR", " /data/q "}});
  EXPECT_EQ(set.data_dir, "/data/q");
  EXPECT_EQ(set.db_path, "/data/q/monitor.db");
  EXPECT_EQ(set.log_dir, "/data/q/logs");

  // A leading ~ expands to the home directory given to load_config.
  auto home = load({{"QUORVANE_DATA_DIR", "~/Quorvane"}});
  EXPECT_EQ(home.data_dir, "/home/user/Quorvane");
}

TEST(Config, HostAndPort) {
  EXPECT_EQ(load({{"QUORVANE_HOST", "   "}}).host, "127.0.0.1");
  EXPECT_EQ(load({{"QUORVANE_HOST", " ::1 "}}).host, "::1");
  EXPECT_EQ(load({}).port, 8787);
  // Port 0 is accepted after trimming.
  EXPECT_EQ(load({{"QUORVANE_PORT", " 0 "}}).port, 0);
  EXPECT_EQ(load({{"QUORVANE_PORT", "9000"}}).port, 9000);
  // Refused in turn: letters, empty, a fraction, a negative, above 65535, and exponent notation.
  for (const char* bad : {"abc", "", "80.5", "-1", "65536", "1e3"}) {
    EXPECT_THROW(load({{"QUORVANE_PORT", bad}}), ConfigError) << bad;
  }
}

TEST(Config, BrowserSettings) {
  // " Yes " counts as true despite spaces and case; "2" is false.
  EXPECT_TRUE(load({{"QUORVANE_BROWSER_HEADLESS", " Yes "}}).browser_headless);
  EXPECT_FALSE(load({{"QUORVANE_BROWSER_HEADLESS", "2"}}).browser_headless);
  EXPECT_TRUE(load({}).browser_headless);                  // Linux default
  EXPECT_FALSE(load({}, /*windows=*/true).browser_headless);  // Windows default

  // Arguments split on runs of spaces, with empty pieces dropped.
  auto args = load({{"QUORVANE_BROWSER_ARGS", "   --lang=zh-CN     --mute-audio  "}}).browser_args;
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--lang=zh-CN");
  EXPECT_EQ(args[1], "--mute-audio");

  // Spaces and trailing slashes are removed from the endpoint.
  EXPECT_EQ(load({{"QUORVANE_BROWSER_CDP_ENDPOINT", " http://127.0.0.1:9333// "}}).browser_cdp_endpoint,
            "http://127.0.0.1:9333");
  EXPECT_EQ(load({}).browser_channel, "chrome");
  EXPECT_EQ(load({}, true).browser_channel, "msedge");
  EXPECT_EQ(load({}, true).browser_profile_dir_name, "douyin-edge-profile");
  EXPECT_EQ(load({}).browser_profile_dir_name, "douyin-profile");
  // An explicit chrome channel on Windows gives the chrome profile name.
  EXPECT_EQ(load({{"QUORVANE_BROWSER_CHANNEL", "chrome"}}, true).browser_profile_dir_name, "douyin-profile");
  // The profile follows the raw value: a leading blank is not "msedge".
  EXPECT_EQ(load({{"QUORVANE_BROWSER_CHANNEL", " msedge"}}, true).browser_profile_dir_name, "douyin-profile");
  // Unlike the profile name, browser_is_edge accepts the value with its leading blank.
  EXPECT_TRUE(load({{"QUORVANE_BROWSER_CHANNEL", " msedge"}}, true).browser_is_edge());
}

TEST(Config, OtherSettings) {
  auto c = load({{"QUORVANE_DOUYIN_MOBILE_ANCHOR_FALLBACK", "true"},
                 {"DTK_API_BASE_URL", " https://dtk.example/api/ "},
                 {"QUORVANE_REQUIRE_BASIC_AUTH", "ON"},
                 {"QUORVANE_BASIC_AUTH", " u:p "}});
  EXPECT_FALSE(c.douyin_mobile_anchor_fallback);  // only exactly "1"
  EXPECT_TRUE(load({{"QUORVANE_DOUYIN_MOBILE_ANCHOR_FALLBACK", "1"}}).douyin_mobile_anchor_fallback);
  // Spaces and the trailing slash are removed from the base URL; an unset key stays empty.
  EXPECT_EQ(c.dtk_api_base_url.value_or(""), "https://dtk.example/api");
  EXPECT_FALSE(c.dtk_api_key.has_value());
  // "ON" enables required basic auth, and the credentials are trimmed.
  EXPECT_TRUE(c.require_basic_auth);
  EXPECT_EQ(c.basic_auth, "u:p");
  EXPECT_EQ(load({}).feishu_sheet_id, "RbaalX");
  EXPECT_EQ(load({}).feishu_profile, "quorvane");
}

TEST(Config, OutsideHostsHaveDefaultsAndOverrides) {
  // The override loses its trailing slash and host_name gives only its host; other hosts keep
  // their defaults.
  auto c = load({{"QUORVANE_HOST_NETEASE_WEB", "http://127.0.0.1:9100/"}});
  EXPECT_EQ(c.host_url("NETEASE_WEB"), "http://127.0.0.1:9100");
  EXPECT_EQ(c.host_name("NETEASE_WEB"), "127.0.0.1");
  EXPECT_EQ(c.host_url("KUGOU_WEB"), "https://www.kugou.com");
  EXPECT_EQ(c.host_name("KUWO_MOBILE"), "m.kuwo.cn");
  for (const char* name : {"NETEASE_WEB", "NETEASE_MOBILE", "QQMUSIC_API", "QQMUSIC_LYRIC", "QQMUSIC_WEB", "KUGOU_WEB",
                           "KUWO_MOBILE", "QISHUI_WEB", "DOUYIN_WEB", "UPDATE"}) {
    EXPECT_FALSE(c.host_url(name).empty()) << name;
  }
  // Refused: another scheme, no scheme, no host, a path, port 0 and a port above 65535.
  for (const char* bad : {"ftp://x", "127.0.0.1:9000", "http://", "http://h/path", "http://h:0", "http://h:99999"}) {
    EXPECT_THROW(load({{"QUORVANE_HOST_QQMUSIC_API", bad}}), ConfigError) << bad;
  }
}

TEST(Config, Constants) {
  EXPECT_EQ(std::string(APP_DISPLAY_NAME), std::string(APP_BASE_NAME) + " " + APP_VERSION);
  ASSERT_EQ(PLATFORMS.size(), 6u);
  EXPECT_EQ(PLATFORMS.front(), "网易");
  EXPECT_EQ(PLATFORMS.back(), "抖音");
  // Counts the seed songs by version; db_test expects the same 3, 1 and 1 split.
  int full = 0, beat = 0, cantonese = 0;
  for (const auto& s : DEFAULT_SONGS) {
    std::string v = s.version;
    full += v == "完整版";
    beat += v == "Beat氛围版";
    cantonese += v == "粤语版";
  }
  EXPECT_EQ(full, 3);
  EXPECT_EQ(beat, 1);
  EXPECT_EQ(cantonese, 1);
  // cancelled is a terminal status, paused is not.
  EXPECT_TRUE(is_terminal_run_status("cancelled"));
  EXPECT_FALSE(is_terminal_run_status("paused"));
}
