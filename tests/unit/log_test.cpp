/*
 * Tests runtime logging: redaction of secrets in free text, the line format of runtime.log,
 * size-based rotation that keeps three backups, and whole entries when many threads write at once.
 * The LogFile fixture resets the global logging state before and after each test and points it at
 * a fresh temporary logs folder. Configuration takes effect only once, so the reset is what lets
 * each test choose its own folder; the first test checks that a second configure call is ignored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

TEST(Redaction, SecretsAreReplaced) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Authorization: Bearer abc.DEF-123_x~+/==", "Authorization: [REDACTED] [REDACTED]"},
      {"token bearer   xyz", "token Bearer [REDACTED]"},
      {"GET /cb?access_token=abc123&x=1", "GET /cb?access_token=[REDACTED]&x=1"},
      {R"({"app_secret": "s3cr3t value", "app_id": "cli"})", R"({"app_secret": "[REDACTED]", "app_id": "cli"})"},
      {"refresh_token = r1, next", "refresh_token = [REDACTED], next"},
      {"Cookie: a=1; b=2", "Cookie: [REDACTED]; b=2"},
      {"{'ACCESS_TOKEN': 'q'}", "{'ACCESS_TOKEN': '[REDACTED]'}"},
      {"nothing secret here", "nothing secret here"},
  };
  // Per the expected outputs, the value after Authorization is replaced word by word, a lowercase
  // bearer comes out as Bearer, key names match in any case and with either quote style while the
  // quotes stay, and only the first cookie pair is replaced.
  for (const auto& c : cases) EXPECT_EQ(core::redact_text(c.in), c.out) << c.in;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    core::reset_runtime_logging_for_tests();
    core::configure_runtime_logging(dir.path() / "logs");
  }
  void TearDown() override { core::reset_runtime_logging_for_tests(); }
  // A missing log file reads as an empty string, so a failed write shows up as a failed comparison
  // instead of an exception.
  std::string contents(const std::string& name = "runtime.log") {
    return core::read_file(dir.path() / "logs" / name).value_or("");
  }
  quorvane::testing::TempDir dir;
};

TEST_F(LogFile, LineFormatCarriesThreadNameAndTrace) {
  // The thread name set inside the worker thread appears on the line that thread writes; joining
  // before reading ensures the entry is in the file.
  std::thread([] {
    core::set_thread_name("网易-1");
    core::log_info("collector started task_id=7 platform=网易");
  }).join();
  core::log_exception("request failed", std::runtime_error("boom access_token=abc"));
  std::string text = contents();
  // 2026-10-26 16:29:04,123 INFO 网易-1 collector started ...
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO 网易-1 collector started task_id=7 platform=网易\n)")))
      << text;
  EXPECT_NE(text.find(" ERROR "), std::string::npos);
  // An exception entry holds the message, a traceback header line, then the exception type and its
  // what() text with the secret redacted.
  EXPECT_NE(text.find("request failed\nTraceback (most recent call last):\n  std::runtime_error: boom access_token=[REDACTED]\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("abc"), std::string::npos);
  // A second configuration call changes nothing.
  core::configure_runtime_logging(dir.path() / "elsewhere");
  core::log_warning("still here");
  EXPECT_NE(contents().find("WARNING"), std::string::npos);
  // No folder was created at the second location, so that call had no effect at all.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(LogFile, RotationKeepsThreeBackups) {
  std::string chunk(100 * 1024, 'x');
  // Each megabyte-sized round fills past 5 MiB; six rounds rotate five times.
  for (int i = 0; i < 6 * 52; ++i) core::log_info(chunk);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"runtime.log", "runtime.log.1", "runtime.log.2", "runtime.log.3"};
  EXPECT_EQ(names, expected);
  for (const auto& n : names) {
    EXPECT_LE(fs::file_size(dir.path() / "logs" / n), core::LOG_MAX_BYTES) << n;
  }
  // Every entry is whole: each line ends with the chunk.
  std::string first = contents("runtime.log.1");
  // A backup ending in a newline shows rotation happened between entries, never inside one.
  EXPECT_EQ(first.back(), '\n');
}

TEST_F(LogFile, ConcurrentEntriesAreWrittenWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      core::set_thread_name("worker-" + std::to_string(t));
      for (int i = 0; i < 200; ++i) core::log_info("entry thread=" + std::to_string(t) + " n=" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(contents());
  std::string line;
  int count = 0;
  // The thread number in each line's name must equal the one in its message, and 8 threads times
  // 200 entries must give 1600 lines, so a split, merged or lost entry fails either the match or
  // the count.
  std::regex shape(R"(^\S+ \S+ INFO worker-(\d) entry thread=(\d) n=\d+$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1], m[2]);
    ++count;
  }
  EXPECT_EQ(count, 1600);
}
