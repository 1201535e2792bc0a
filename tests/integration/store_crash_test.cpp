// A writer process killed with SIGKILL while it stores findings: the next
// start must open the file, find it intact, keep every committed finding and
// bring unfinished runs back paused. Linux-only (fork and kill).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "core/fs.hpp"
#include "execution/models.hpp"
#include "store/dashboard.hpp"
#include "store/db.hpp"
#include "store/evidence_store.hpp"
#include "store/songs_tasks.hpp"
#include "support/store_env.hpp"

using namespace quorvane;
using namespace quorvane::store;
namespace fs = std::filesystem;

namespace {

// Stores findings until killed; reports each committed id on `fd`.
[[noreturn]] void writer_main(const MonitorInput& task, int fd) {
  // Each line goes to the pipe only after upsert_evidence returns, so every id the parent reads
  // names a finding that was already committed.
  try {
    for (long long i = 0;; ++i) {
      // Odd and even i alternate between the task's two platforms, and adding i to a large base
      // keeps every platform_id distinct, e.g. i = 5 gives 7400000000000000005.
      auto e = quorvane::testing::make_evidence(i % 2 ? "网易" : "抖音", std::to_string(7400000000000000000LL + i),
                                                "星河回响", "林知夏");
      e.likes = i;
      e.raw_payload = {{"item", {{"desc", "视频 " + std::to_string(i)}}}};
      std::string path = execution::store_raw_payload(task.run_id, e.platform, e.platform_id, e.raw_payload);
      upsert_evidence(task, e, path);
      std::string line = e.platform + " " + e.platform_id + "\n";
      // _exit skips the forked child's inherited test-framework teardown and atexit handlers; exit
      // code 4 marks a short pipe write.
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
  } catch (...) {
    // Any exception ends the child with code 3, which closes the pipe so the parent's read sees
    // end of file and reports an early end.
    _exit(3);
  }
}

TEST(StoreCrash, KilledWriterLeavesIntactDatabaseAndPausedRuns) {
  quorvane::testing::StoreEnv env;
  auto task = create_tasks({{"星河回响", "林知夏", "完整版"}}, {"网易", "抖音"}).front();
  {
    auto conn = connect();
    // Marks the task and its runs as running, as if a monitor was mid-flight, so the next start
    // has unfinished runs to bring back paused.
    conn.exec("UPDATE monitor_tasks SET status = 'running'");
    conn.exec("UPDATE platform_runs SET status = 'running', stage = '搜索中'");
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    writer_main(task, fds[1]);
  }
  // The parent drops its write end so that read returns 0 once the child is gone instead of
  // blocking forever.
  close(fds[1]);

  // Let the writer commit a few hundred findings, then kill it mid-stream.
  std::set<std::pair<std::string, std::string>> committed;
  std::string pending;
  char buf[4096];
  // Appends the raw bytes and splits off complete lines; a line cut across two reads stays in
  // pending until its newline arrives.
  auto consume = [&](ssize_t n) {
    pending.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      auto space = line.find(' ');
      committed.emplace(line.substr(0, space), line.substr(space + 1));
    }
  };
  while (committed.size() < 300) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "writer ended early";
    consume(n);
  }
  // SIGKILL gives the child no chance to finish a write or clean up, which is the crash being
  // simulated.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Lines written before the kill are still buffered in the pipe; draining them adds those
  // findings, which were also committed, to the set.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) consume(n);
  close(fds[0]);

  // Damage two raw answers the way a crash or a user might.
  auto evidence_root = env.data_dir() / "evidence" / task.run_id;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(evidence_root))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  ASSERT_GE(files.size(), 2u);
  fs::remove(files[0]);
  // The file is replaced whole through atomic_write_file, so it is complete on disk but its JSON
  // content is cut short.
  core::atomic_write_file(files[1], "{\"item\": [trunc");

  // The next start.
  ASSERT_NO_THROW(init_db());
  auto conn = connect();
  {
    auto check = conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
  }
  auto find = conn.prepare("SELECT COUNT(*) FROM evidence_records WHERE platform = ? AND platform_id = ?");
  size_t missing = 0;
  for (const auto& [platform, id] : committed) {
    find.reset();
    find.bind_all(platform, id);
    find.step();
    // Each committed pair must match exactly one row: zero means the finding was lost, two means
    // it was duplicated.
    if (find.int64(0) != 1) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << committed.size() << " committed findings";

  auto doc = task_payload(task.task_id).value();
  EXPECT_EQ(doc["task"]["status"], "paused");
  for (const auto& run : doc["runs"]) {
    EXPECT_EQ(run["status"], "paused");
    EXPECT_EQ(run["stage"], "服务已重启，已暂停");
  }

  Json board;
  ASSERT_NO_THROW(board = dashboard());
  // At least as many rather than equal, because the writer may have committed findings after its
  // last reported line.
  EXPECT_GE(board["evidence"].size(), committed.size());
  ASSERT_NO_THROW(export_rows({}));
}

}  // namespace
