// End to end through the page: create a task against the fake NetEase server,
// follow its run to the end on the runs page, review the finding on the results
// page, and steer a busy task (pause, resume, stop, delete). Skips itself while
// the host does not create tasks yet.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startFakeNetease } from "./fake-netease.mjs";
import {
  SIZES, api, expectFeedback, launchBrowser, missingServiceReason, openPage, screenshotPath, serviceBinary, startService,
} from "./harness.mjs";

const TRACKS = [
  { id: 1901, name: "夜航船", artists: ["周予安"], album: "夜航", collects: 5200 },
  { id: 1902, name: "晚风信笺", artists: ["沈一白"], album: "信笺", collects: 300 },
  { id: 1903, name: "南方小巷", artists: ["陈嘉乐"], album: "小巷", collects: 800 },
];

async function skipReason() {
  if (!serviceBinary()) return missingServiceReason();
  const service = await startService();
  try {
    const probe = await api(service, "POST", "/api/tasks", {});
    if (probe.status === 501) return "POST /api/tasks answers 501: the host does not create tasks yet";
    const dashboard = await api(service, "GET", "/api/dashboard");
    if (dashboard.status === 501) return "GET /api/dashboard answers 501: the host has no dashboard yet";
    return false;
  } finally {
    await service.stop();
  }
}

const skip = await skipReason();

async function summaryStatus(page) {
  return (await page.textContent("#summaryStatus")).trim();
}

async function waitForSummary(page, prefix, timeout = 60000) {
  await page.waitForFunction(
    (expected) => document.getElementById("summaryStatus").textContent.trim().startsWith(expected),
    prefix,
    { timeout }
  ).catch(async () => {
    throw new Error(`task summary shows "${await summaryStatus(page)}", expected "${prefix}…"`);
  });
}

async function stat(page, name) {
  return (await page.textContent(`#stats [data-stat="${name}"]`)).trim();
}

describe("monitoring flow through the page", { skip }, () => {
  let netease;
  let service;
  let browser;

  before(async () => {
    netease = await startFakeNetease(TRACKS);
    service = await startService({ hosts: { NETEASE_WEB: netease.url, NETEASE_MOBILE: netease.url } });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
    if (netease) await netease.close();
  });

  test("a submitted song runs to its end and its finding is reviewed", async () => {
    const page = await openPage(browser, service);
    try {
      let taskListCalls = 0;
      page.on("request", (req) => { if (new URL(req.url()).pathname === "/api/tasks" && req.method() === "GET") taskListCalls += 1; });
      await page.fill("#songInput", "夜航船");
      await page.fill("#artistInput", "周予安");
      await page.locator('input[name="platform"][value="网易"]').check();
      await page.click("#submitButton");
      await page.waitForFunction(() => /^任务 #\d+ 已启动$/.test(document.getElementById("runFeedback").textContent.trim()));
      const { data } = await api(service, "GET", "/api/tasks");
      const created = data.tasks[0];
      assert.equal(await expectFeedback(page, `任务 #${created.id} 已启动`), "ok");
      assert.equal(await page.isVisible("#workspace-monitor"), true, "the page stays on the form");

      await page.click('#workspaceNav [data-page="tasks"]');
      await waitForSummary(page, "已完成");
      assert.ok(taskListCalls >= 2, `the page polled the task list (${taskListCalls} reads)`);
      assert.equal(await summaryStatus(page), "已完成 · 100%");
      assert.equal((await page.textContent("#summaryTitle")).trim(), `#${created.id} 夜航船`);
      const card = page.locator('.run-card[data-platform="网易"]');
      assert.equal((await card.locator(".run-badge").textContent()).trim(), "已完成");
      assert.equal((await card.locator(".run-discovered").textContent()).trim(), "1");
      assert.equal((await card.locator(".run-verified").textContent()).trim(), "1");
      assert.equal((await card.locator(".run-qualified").textContent()).trim(), "1");
      const done = await page.$$eval("#progressTrack li.done", (items) => items.length);
      assert.equal(done, 5, "every progress step is done");
      assert.equal(await page.isVisible("#deleteButton"), true);
      assert.equal(await page.isVisible("#stopButton"), false);
      // Polling ends with the work.
      const settled = taskListCalls;
      await page.waitForTimeout(4500);
      assert.equal(taskListCalls, settled, "no polling after the task finished");

      await page.click('#workspaceNav [data-page="results"]');
      assert.equal(await stat(page, "evidence"), "1");
      assert.equal(await stat(page, "qualified"), "1");
      assert.equal(await stat(page, "pending"), "1");
      const row = page.locator("#evidenceBody tr").first();
      assert.equal((await row.locator(".work-title").textContent()).trim(), "夜航船");
      assert.match(await row.textContent(), /藏 5,200/);
      const exportHref = await page.getAttribute("#exportCurrentLink", "href");
      assert.equal(exportHref, `/api/export.xlsx?task_id=${created.id}`);
      for (const size of SIZES) {
        await page.setViewportSize({ width: size.width, height: size.height });
        const review = await row.locator('[data-review="已忽略"]').boundingBox();
        assert.ok(review.x + review.width <= size.width, `review buttons reachable at ${size.width}px`);
        await page.screenshot({ path: screenshotPath(`results-with-finding-${size.width}x${size.height}`) });
        await page.click('#workspaceNav [data-page="tasks"]');
        await page.waitForTimeout(350); // let the page's fade-in finish before the picture
        await page.screenshot({ path: screenshotPath(`runs-completed-${size.width}x${size.height}`) });
        await page.click('#workspaceNav [data-page="results"]');
        await page.waitForTimeout(350);
      }

      await row.locator('[data-review="已确认"]').click();
      assert.equal(await expectFeedback(page, "已更新 1 条审核状态"), "ok");
      await page.waitForFunction(() => document.querySelector('#stats [data-stat="pending"]').textContent.trim() === "0");
      assert.match(await page.locator("#evidenceBody tr").first().textContent(), /已确认/);
      await page.selectOption("#reviewFilter", "待复核");
      assert.equal(await page.locator("#evidenceBody tr").count(), 0);
      assert.equal(await page.isVisible("#emptyState"), true);
      assert.equal(await page.getAttribute("#exportCurrentLink", "href"),
        `/api/export.xlsx?task_id=${created.id}&review_status=${encodeURIComponent("待复核")}`);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("a batch starts one task per song", async () => {
    const page = await openPage(browser, service);
    try {
      await page.click("#tabBatch");
      await page.fill("#batchInput", "晚风信笺||沈一白\n南方小巷||陈嘉乐||粤语版");
      await page.locator('input[name="platform"][value="网易"]').check();
      await page.click("#submitButton");
      assert.equal(await expectFeedback(page, "已启动 2 首歌曲；抖音将依次执行"), "ok");
      const { data } = await api(service, "GET", "/api/tasks");
      assert.deepEqual(data.tasks.slice(0, 2).map((t) => t.song).sort(), ["南方小巷", "晚风信笺"]);
    } finally {
      await page.close();
    }
  });

  test("a busy task is paused, resumed, stopped and deleted from the page", async () => {
    netease.hold();
    const page = await openPage(browser, service);
    page.on("dialog", (dialog) => dialog.accept());
    try {
      await page.fill("#songInput", "夜航船");
      await page.fill("#artistInput", "周予安");
      await page.fill("#versionInput", "现场版");
      await page.locator('input[name="platform"][value="网易"]').check();
      await page.click("#submitButton");
      await page.waitForFunction(() => /^任务 #\d+ 已启动$/.test(document.getElementById("runFeedback").textContent.trim()));
      const id = Number((await page.textContent("#runFeedback")).match(/#(\d+)/)[1]);
      await page.click('#workspaceNav [data-page="tasks"]');
      await page.waitForFunction(() => !document.getElementById("pauseButton").hidden);

      await page.click("#pauseButton");
      assert.equal(await expectFeedback(page, `已暂停 #${id}《夜航船》`), "ok");
      await waitForSummary(page, "已暂停");
      assert.equal(await page.isVisible("#resumeButton"), true);
      assert.equal(await page.isVisible("#stopButton"), true, "a paused task can be stopped");
      assert.equal(await page.isVisible("#pauseButton"), false);
      await page.screenshot({ path: screenshotPath("runs-paused-1440x920") });

      await page.click("#resumeButton");
      assert.equal(await expectFeedback(page, `已继续 #${id}《夜航船》`), "ok");
      await page.waitForFunction(() => !document.getElementById("summaryStatus").textContent.startsWith("已暂停"));

      await page.click("#stopButton");
      assert.equal(await expectFeedback(page, `已请求停止 #${id}《夜航船》`), "ok");
      netease.release();
      await waitForSummary(page, "已停止");
      assert.equal(await page.isVisible("#stopButton"), false);
      assert.equal(await page.isVisible("#deleteButton"), true);

      await page.click("#deleteButton");
      assert.equal(await expectFeedback(page, `已删除历史任务 #${id}`), "ok");
      const { data } = await api(service, "GET", "/api/tasks");
      assert.equal(data.tasks.some((t) => t.id === id), false, "the task is gone");
      assert.deepEqual(page.errors, []);
    } finally {
      netease.release();
      await page.close();
    }
  });
});
