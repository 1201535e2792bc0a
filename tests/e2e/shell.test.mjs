// The workspace shell against the real service: splash, host values, navigation,
// menu, features the host does not offer yet, the request wrapper's messages
// and the layout at the window's two reference sizes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  SIZES, api, expectFeedback, launchBrowser, missingServiceReason, openPage, screenshotPath,
  serviceBinary, startService,
} from "./harness.mjs";

const skip = serviceBinary() ? false : missingServiceReason();

describe("workspace shell", { skip }, () => {
  let service;
  let browser;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  test("the host's values fill the page and the splash leaves", async () => {
    const health = await api(service, "GET", "/api/health");
    assert.equal(health.status, 200);
    const page = await openPage(browser, service);
    try {
      const title = await page.title();
      assert.equal(title, health.data.name, "document title is the display name");
      assert.equal((await page.textContent("#appDisplayName")).trim(), health.data.name);
      const browserName = await page.getAttribute("body", "data-browser-name");
      assert.ok(["Edge", "Chrome"].includes(browserName), `browser name ${browserName}`);
      // Option labels carry the browser name instead of a placeholder.
      const sourceLabel = await page.textContent('#douyinSource option[value="chrome"]');
      assert.equal(sourceLabel, `${browserName} 自动采集`);
      assert.equal(await page.locator("#appIntro").count(), 0, "splash removed");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("release notes open once at start and are remembered after closing", async () => {
    // A profile of its own: nothing seen yet.
    const fresh = await launchBrowser();
    const page = await openPage(fresh, service, { keepReleaseNotes: true });
    try {
      const notes = JSON.parse(await page.textContent("#releaseNotesData"));
      assert.ok(notes.current_version, "the host embeds the release notes");
      const dialog = page.locator("#releaseNotesDialog");
      await page.waitForFunction(() => document.getElementById("releaseNotesDialog").open);
      const entries = await page.locator("#releaseNotesBody .release").count();
      assert.equal(entries, notes.releases.length);
      if (notes.releases.length) {
        const first = await page.textContent("#releaseNotesBody .release strong");
        assert.ok(first.startsWith(`v${notes.releases[0].version}`), first);
      }
      await page.keyboard.press("Escape");
      assert.equal(await dialog.evaluate((d) => d.open), false);
      const stored = await page.evaluate(() => localStorage.getItem("quorvane:last-seen-release"));
      assert.equal(stored, notes.current_version);
      await page.reload();
      await page.waitForSelector("#appIntro", { state: "detached", timeout: 15000 });
      await page.waitForTimeout(300);
      assert.equal(await dialog.evaluate((d) => d.open), false, "not shown again");
    } finally {
      await fresh.close();
    }
  });

  test("sidebar navigation, history and the older fragments", async () => {
    const page = await openPage(browser, service);
    try {
      const visible = () => page.evaluate(() =>
        ["workspace-monitor", "workspace-tasks", "workspace-results"].filter((id) => !document.getElementById(id).hidden));
      assert.deepEqual(await visible(), ["workspace-monitor"]);
      await page.click('#workspaceNav [data-page="tasks"]');
      assert.deepEqual(await visible(), ["workspace-tasks"]);
      assert.ok(page.url().endsWith("#workspace-tasks"));
      assert.equal(await page.getAttribute('#workspaceNav [data-page="tasks"]', "aria-current"), "page");
      assert.equal(await page.getAttribute('#workspaceNav [data-page="monitor"]', "aria-current"), null);
      await page.click('#workspaceNav [data-page="results"]');
      assert.deepEqual(await visible(), ["workspace-results"]);
      await page.goBack();
      await page.waitForFunction(() => !document.getElementById("workspace-tasks").hidden);
      assert.deepEqual(await visible(), ["workspace-tasks"]);
      await page.goForward();
      await page.waitForFunction(() => !document.getElementById("workspace-results").hidden);
    } finally {
      await page.close();
    }
    const cases = [["#evidence-title", "workspace-results"], ["#task-title", "workspace-tasks"], ["#nothing-here", "workspace-monitor"]];
    for (const [hash, shown] of cases) {
      const other = await openPage(browser, service, { hash });
      try {
        const ids = await other.evaluate(() =>
          ["workspace-monitor", "workspace-tasks", "workspace-results"].filter((id) => !document.getElementById(id).hidden));
        assert.deepEqual(ids, [shown], hash);
      } finally {
        await other.close();
      }
    }
  });

  test("menu entries whose routes are missing are disabled with a tooltip", async () => {
    const page = await openPage(browser, service);
    try {
      await page.click("#moreMenuButton");
      assert.equal(await page.isVisible("#moreMenu"), true);
      const labels = await page.$$eval("#moreMenu > .menu-item", (items) => items.map((i) => i.textContent.trim()));
      assert.deepEqual(labels, [
        "导出当前歌曲（含链接和评论）", "多首导出（含链接和评论）", labels[2], "导入 ▾", "启动822首每周巡检", "歌单与筛选",
        "历史更新", "检查更新", "导出诊断日志", "查看历史链接记录", "导出抖音历史库 JSON", "导出抖音历史库 CSV", "清除历史与缓存",
      ]);
      assert.ok(["连接飞书", "飞书已连接"].includes(labels[2]));
      // Each entry is disabled exactly when the host answers 501 for its route.
      const checks = [
        ["#menuSettings", "GET", "/api/settings"],
        ["#menuWeekly", "GET", "/api/weekly/douyin/catalog"],
        ["#menuDouyinJson", "GET", "/api/history/douyin.json"],
        ["#menuDouyinCsv", "GET", "/api/history/douyin.csv"],
        ["#menuExportCurrent", "GET", "/api/export.xlsx?task_id=0"],
        ["#monitorModeExisting", "GET", "/api/weekly/douyin/catalog"],
        ["#menuFeishu", "GET", "/api/feishu/status"],
        ["#navFeishu", "GET", "/api/feishu/status"],
        ["#menuHistoryRecords", "GET", "/api/history/records?page=1"],
        ["#menuImportHistory", "GET", "/api/history/records?page=1"],
      ];
      for (const [selector, method, route] of checks) {
        const { status } = await api(service, method, route);
        const disabled = await page.getAttribute(selector, "aria-disabled");
        const title = await page.getAttribute(selector, "title");
        if (status === 501) {
          assert.equal(disabled, "true", `${selector} disabled`);
          assert.equal(title, "功能尚未提供", `${selector} tooltip`);
        } else {
          assert.notEqual(disabled, "true", `${selector} enabled (route answers ${status})`);
        }
      }
      // A disabled sidebar entry still says why when clicked.
      await page.keyboard.press("Escape");
      if ((await api(service, "GET", "/api/feishu/status")).status === 501) {
        await page.click("#navFeishu", { force: true });
        assert.equal(await expectFeedback(page, "功能尚未提供"), "error");
        assert.equal(await page.locator("#feishuDialog").evaluate((d) => d.open), false);
      } else {
        await page.click("#navFeishu");
        assert.equal(await page.locator("#feishuDialog").evaluate((d) => d.open), true);
      }
    } finally {
      await page.close();
    }
  });

  test("diagnostics download reports its start or its refusal", async () => {
    const page = await openPage(browser, service);
    try {
      const { status } = await api(service, "GET", "/api/diagnostics.zip");
      await page.click("#moreMenuButton");
      if (status === 200) {
        const download = page.waitForEvent("download");
        await page.click("#menuDiagnostics");
        assert.equal(await expectFeedback(page, "正在导出脱敏诊断日志"), "ok");
        const file = await download;
        assert.ok(file.suggestedFilename().endsWith(".zip"), file.suggestedFilename());
      } else {
        await page.click("#menuDiagnostics");
        assert.equal(await expectFeedback(page, "功能尚未提供"), "error");
      }
      assert.equal(await page.isVisible("#moreMenu"), false, "menu closed");
    } finally {
      await page.close();
    }
  });

  test("contact card opens from the sidebar and closes with Escape", async () => {
    const page = await openPage(browser, service);
    try {
      await page.click("#contactButton");
      const dialog = page.locator("#contactDialog");
      assert.equal(await dialog.evaluate((d) => d.open), true);
      const image = page.locator('#contactDialog img[alt="微信二维码"]');
      const box = await image.boundingBox();
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [220, 220]);
      assert.ok(await image.evaluate((img) => img.complete && img.naturalWidth > 0), "the image loads from the host");
      await page.screenshot({ path: screenshotPath("contact-1440x920") });
      await page.keyboard.press("Escape");
      assert.equal(await dialog.evaluate((d) => d.open), false);
      const logo = page.locator(".brand-logo");
      assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth === 370), "brand logo served");
    } finally {
      await page.close();
    }
  });

  test("no polling while nothing runs", async () => {
    const page = await openPage(browser, service);
    try {
      const { data } = await api(service, "GET", "/api/tasks");
      const running = Array.isArray(data && data.tasks) && data.tasks.some((t) => ["queued", "running", "cancelling"].includes(t.status));
      assert.equal(running, false, "fresh data directory has no running task");
      let calls = 0;
      page.on("request", (req) => { if (new URL(req.url()).pathname === "/api/tasks") calls += 1; });
      await page.waitForTimeout(4500);
      assert.equal(calls, 0);
    } finally {
      await page.close();
    }
  });

  test("layout at the minimum and the wide window size", async () => {
    for (const size of SIZES) {
      const page = await openPage(browser, service, { size });
      try {
        for (const pageName of ["monitor", "tasks", "results"]) {
          await page.click(`#workspaceNav [data-page="${pageName}"]`);
          await page.waitForTimeout(350);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.ok(overflow <= 0, `${pageName} at ${size.width}: horizontal overflow ${overflow}px`);
          const sidebar = await page.locator(".sidebar").boundingBox();
          assert.ok(sidebar && sidebar.width >= 180, "sidebar shown");
          await page.screenshot({ path: screenshotPath(`${pageName}-${size.width}x${size.height}`) });
        }
        await page.click('#workspaceNav [data-page="monitor"]');
        const submit = await page.locator("#submitButton").boundingBox();
        assert.ok(submit.x + submit.width <= size.width && submit.y + submit.height <= size.height,
          `submit button inside the window at ${size.width}x${size.height}`);
        await page.click("#moreMenuButton");
        const menu = await page.locator("#moreMenu").boundingBox();
        assert.ok(menu.y + menu.height <= size.height, "menu stays within the window height");
        await page.screenshot({ path: screenshotPath(`menu-${size.width}x${size.height}`) });
        assert.deepEqual(page.errors, []);
      } finally {
        await page.close();
      }
    }
  });
});

describe("request wrapper", { skip }, () => {
  test("an unreachable host yields the connection message", async () => {
    const service = await startService();
    const browser = await launchBrowser();
    try {
      const page = await openPage(browser, service);
      await service.stop();
      await page.click('#workspaceNav [data-page="tasks"]');
      await page.click("#refreshButton");
      assert.equal(await expectFeedback(page, "无法连接本地服务，请刷新页面后重试"), "error");
      assert.equal(await page.isDisabled("#refreshButton"), false, "refresh enabled again");
    } finally {
      await browser.close();
      await service.stop();
    }
  });

  test("a host that stops answering yields the time-out message", async () => {
    const service = await startService();
    const browser = await launchBrowser();
    try {
      const page = await openPage(browser, service);
      await page.click('#workspaceNav [data-page="tasks"]');
      process.kill(service.child.pid, "SIGSTOP");
      try {
        await page.click("#refreshButton");
        assert.equal(await page.isDisabled("#refreshButton"), true, "disabled while the load runs");
        assert.equal(await expectFeedback(page, "请求超时，请刷新状态后重试", 30000), "error");
        assert.equal(await page.isDisabled("#refreshButton"), false, "enabled again after the failure");
      } finally {
        process.kill(service.child.pid, "SIGCONT");
      }
    } finally {
      await browser.close();
      await service.stop();
    }
  });
});
