// With 5,000 evidence records in view: time from a load of the page to the
// rendered results table (first rows, then all rows), and the page's JS heap
// after each of ten polling cycles (a running task keeps the page polling).
// Usage: node bench/page_load.mjs [service-binary]   (run from the repository)
import { execFileSync } from "node:child_process";
import path from "node:path";
import { launchBrowser, startService } from "../tests/e2e/harness.mjs";

const ROWS = 5000;
if (process.argv[2]) process.env.QUORVANE_SERVICE_BIN = path.resolve(process.argv[2]);
const service = await startService();
const db = path.join(service.dataDir, "monitor.db");
execFileSync("/usr/bin/python3", ["-c", `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=15)
now = "2026-12-15T08:00:00"
db.execute("INSERT INTO monitor_tasks (id, run_id, song_id, song, artist, version, status, created_at, started_at) VALUES (1, 'a1b2c3d4e5f6', 1, '星河回响', '林知夏', '完整版', 'running', ?, ?)", (now, now))
db.execute("INSERT INTO platform_runs (task_id, platform, status, stage) VALUES (1, '网易', 'running', '校验官方详情')")
platforms = ['网易', '汽水', '酷狗', '酷我', 'QQ音乐', '抖音']
rows = []
for i in range(${ROWS}):
    p = platforms[i % 6]
    rows.append((1, 1, p, str(100000 + i), '星河回响' + ('' if i % 3 else '（翻唱）'), '歌手' + str(i % 97), '专辑' + str(i % 13),
                 'https://music.example/song/' + str(i), i * 7 % 50000, i % 300, 1 if i % 4 else 0,
                 '收藏量 > 1,000', '中证据' if i % 5 else '强证据', '歌名一致；歌手一致', '是' if i % 2 else '否',
                 '不在授权歌单', '待复核' if i % 3 else '已确认', now, now))
db.executemany("INSERT INTO evidence_records (song_id, source_task_id, platform, platform_id, title, artist, album, url, collects, comments, qualified, rule, evidence_level, match_basis, piracy_status, piracy_basis, review_status, created_at, updated_at) VALUES (" + ",".join("?" * 19) + ")", rows)
db.commit()
`, db]);

const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.setViewportSize({ width: 1440, height: 920 });
const client = await page.context().newCDPSession(page);
const t0 = Date.now();
await page.goto(service.baseUrl + "/#evidence-title");
await page.waitForSelector("#appIntro", { state: "detached", timeout: 30000 });
const notes = page.locator("#releaseNotesDialog");
if (await notes.evaluate((d) => d.open)) await page.click("#releaseNotesDialog .modal-actions [data-close]");
await page.waitForFunction(() => document.querySelectorAll("#evidenceBody tr[data-id]").length > 0, null, { timeout: 120000 });
const firstRows = Date.now() - t0;
await page.waitForFunction((n) => document.querySelectorAll("#evidenceBody tr[data-id]").length >= n, ROWS, { timeout: 300000 });
const allRows = Date.now() - t0;
console.log(`load → first rows ${firstRows} ms, all ${ROWS} rows ${allRows} ms`);

const heaps = [];
for (let cycle = 0; cycle < 10; cycle++) {
  await page.waitForTimeout(2000);
  await client.send("HeapProfiler.collectGarbage");
  const { usedSize } = await client.send("Runtime.getHeapUsage");
  heaps.push((usedSize / 1048576).toFixed(1));
}
console.log(`JS heap after each of 10 polling cycles (MB): ${heaps.join(" ")}`);
await browser.close();
await service.stop();
