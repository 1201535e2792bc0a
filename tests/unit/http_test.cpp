/*
 * Tests the host layer's request helpers: integer and flag parsing of JSON request values,
 * query-string decoding, strict base64 with a constant-time comparison, and static file serving
 * that must stay inside the configured static folder. The static file test builds a small install
 * tree in a temporary folder and installs it through set_config, then resets to a default Config
 * so later tests do not see that tree.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "host/http.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

TEST(RequestValues, IntegerAndQualifiedOnly) {
  struct Case {
    Json in;
    std::optional<long long> out;
  } ints[] = {{" 42 ", 42}, {"-3", -3}, {7, 7}, {"4.5", std::nullopt}, {4.0, std::nullopt}, {true, std::nullopt},
              {nullptr, std::nullopt}, {"", std::nullopt}, {"x1", std::nullopt}};
  // integer() takes whole numbers given as JSON integers or as strings with an optional sign and
  // surrounding spaces; a float value even when whole, a fraction, a boolean, null, an empty
  // string or stray characters give nullopt.
  for (const auto& c : ints) EXPECT_EQ(host::integer(c.in), c.out) << c.in.dump();

  struct Flag {
    Json in;
    bool out;
  } flags[] = {{"1", true}, {" TRUE ", true}, {"yes", true}, {"on", true}, {true, true}, {1, true}, {1.0, true},
               {"0", false}, {false, false}, {2, false}, {nullptr, false}, {"maybe", false}};
  // Only 1, true, yes and on after trimming and in any case, boolean true and the number 1 (also
  // 1.0) count as set; 2 and unknown words are false.
  for (const auto& c : flags) EXPECT_EQ(host::parse_qualified_only(c.in), c.out) << c.in.dump();
}

TEST(RequestValues, QueryParameters) {
  host::Request r;
  // task_id appears twice: query_param gives the first value, 12, while query_params returns both.
  // A plus sign decodes to a space, percent escapes decode to UTF-8 bytes, and a key with an empty
  // value is present rather than missing.
  r.query = "task_id=12&search=%E6%B1%BD%E6%B0%B4+%E9%9F%B3&empty=&task_id=13";
  EXPECT_EQ(r.query_param("task_id").value_or(""), "12");
  EXPECT_EQ(r.query_param("search").value_or(""), "汽水 音");
  EXPECT_EQ(r.query_param("empty").value_or("none"), "");
  EXPECT_FALSE(r.query_param("missing"));
  EXPECT_EQ(r.query_params("task_id").size(), 2u);
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(core::base64_decode_strict(core::base64_encode("user:密码")).value_or(""), "user:密码");
  EXPECT_EQ(core::base64_decode_strict("dTpw").value_or(""), "u:p");
  // Rejected forms: a length that is not a multiple of four, a character outside the alphabet,
  // padding before the end, excess padding and a trailing newline.
  for (const char* bad : {"dTp", "dT*w", "d=Tw", "dTpw====", "dTpw\n"}) {
    EXPECT_FALSE(core::base64_decode_strict(bad).has_value()) << bad;
  }
  EXPECT_TRUE(core::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(core::constant_time_equals("abc", "abd"));
  EXPECT_FALSE(core::constant_time_equals("abc", "abcd"));
}

TEST(StaticFiles, SymbolicLinksLeavingTheFolderAreRefused) {
  quorvane::testing::TempDir dir;
  auto root = dir.path() / "install";
  fs::create_directories(root / "app" / "static" / "assets");
  core::atomic_write_file(root / "app" / "static" / "assets" / "logo.svg", "<svg/>");
  core::atomic_write_file(root / "app" / "secret.txt", "secret");
  // leak.txt links to a file outside the static folder, while inside.svg links to a file within
  // it.
  fs::create_symlink(root / "app" / "secret.txt", root / "app" / "static" / "leak.txt");
  fs::create_symlink(root / "app" / "static" / "assets" / "logo.svg", root / "app" / "static" / "inside.svg");
  Config c;
  c.install_root = root;
  c.app_dir = root / "app";
  c.static_dir = root / "app" / "static";
  set_config(c);

  auto serve = [](const std::string& path) {
    host::Exchange ex{host::Request{}};
    ex.send_static(path);
    return ex.response();
  };
  // The outside link gets 404 with the JSON error body, the same answer as a missing file, while
  // the inside link is served with status 200.
  auto leak = serve("/leak.txt");
  EXPECT_EQ(leak.status, 404);
  EXPECT_EQ(leak.body, R"({"error":"not_found"})");
  EXPECT_EQ(serve("/inside.svg").status, 200);
  auto svg = serve("/assets/logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, "<svg/>");
  bool typed = false;
  for (const auto& [k, v] : svg.headers) typed = typed || (k == "Content-Type" && v == "image/svg+xml");
  EXPECT_TRUE(typed);
  EXPECT_EQ(serve("/assets").status, 404);  // a folder is not a file
  // Parent-folder steps, plain or percent-encoded, also end in 404.
  EXPECT_EQ(serve("/../secret.txt").status, 404);
  EXPECT_EQ(serve("/assets/../../secret.txt").status, 404);
  EXPECT_EQ(serve("/%2e%2e/secret.txt").status, 404);
  set_config(Config{});
}
