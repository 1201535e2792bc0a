// The new-monitoring form against the real service: the batch parser and the
// form checks (which send nothing), the Douyin controls, and the request body
// that a submission sends, whatever the host answers.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  api, expectFeedback, feedback, launchBrowser, missingServiceReason, openPage, serviceBinary, startService,
} from "./harness.mjs";

const skip = serviceBinary() ? false : missingServiceReason();

function isCreate(req) {
  return req.method() === "POST" && new URL(req.url()).pathname === "/api/tasks";
}

// Resets the form by reloading the page.
async function freshForm(page, service) {
  await page.goto(service.baseUrl + "/");
  await page.waitForSelector("#appIntro", { state: "detached", timeout: 15000 });
  if (await page.locator("#releaseNotesDialog").evaluate((d) => d.open)) await page.keyboard.press("Escape");
}

async function tick(page, value, on = true) {
  const box = page.locator(`input[name="platform"][value="${value}"]`);
  if (on) await box.check();
  else await box.uncheck();
}

describe("new-monitoring form", { skip }, () => {
  let service;
  let browser;
  let page;
  let creates = 0;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    page = await openPage(browser, service);
    page.on("request", (req) => { if (isCreate(req)) creates += 1; });
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  test("batch parser messages, and nothing is sent", async () => {
    const many = Array.from({ length: 21 }, (_, i) => `歌${i % 3}||歌手`).join("\n");
    const cases = [
      ["  \n\n  ", "至少填写一首歌曲"],
      [many, "一次最多提交 20 首歌曲"],
      ["夜航船||周予安\n没有分隔符的一行", "第 2 行缺少分隔符，请从 WPS/Excel 按列粘贴，或用 || 分隔字段；单个 | 用于分隔多个歌手"],
      ["\n\n夜航船||周予安\n\n夜航船|周予安", "第 2 行缺少分隔符，请从 WPS/Excel 按列粘贴，或用 || 分隔字段；单个 | 用于分隔多个歌手"],
      ["夜航船", "第 1 行缺少分隔符，请从 WPS/Excel 按列粘贴，或用 || 分隔字段；单个 | 用于分隔多个歌手"],
      ["a||b||c||d||e", "第 1 行应包含歌名、歌手、可选版本和可选歌词片段"],
      ["夜航船\t周予安\t完整版\t风吹过旧码头\t多余", "第 1 行应包含歌名、歌手、可选版本和可选歌词片段"],
      ["夜航船||", "第 1 行缺少歌名或歌手"],
      ["夜航船||周予安\n  ||沈一白", "第 2 行缺少歌名或歌手"],
      ["夜航船||周予安||完整版||a-b！", "第 1 行歌词片段至少需要 4 个有效字符"],
      ["夜航船｜｜周予安｜｜完整版｜｜，，风吹", "第 1 行歌词片段至少需要 4 个有效字符"],
    ];
    await freshForm(page, service);
    await page.click("#tabBatch");
    await tick(page, "网易");
    const before = creates;
    for (const [text, message] of cases) {
      await page.fill("#batchInput", text);
      await page.click("#submitButton");
      assert.equal(await expectFeedback(page, message), "error", JSON.stringify(text));
    }
    assert.equal(creates, before, "no request for refused input");
  });

  test("submit label counts the batch lines", async () => {
    await freshForm(page, service);
    assert.equal((await page.textContent("#submitButton")).trim(), "开始监测");
    await page.click("#tabBatch");
    await page.fill("#batchInput", "a||b\n\n  c||d  \r\ne||f\n");
    assert.equal((await page.textContent("#submitButton")).trim(), "开始监测（3 首）");
    await page.fill("#batchInput", "a||b");
    assert.equal((await page.textContent("#submitButton")).trim(), "开始监测");
    assert.equal(await page.isVisible("#songInput"), false);
    await page.click("#tabSingle");
    assert.equal(await page.isVisible("#batchInput"), false);
    assert.equal(await page.locator("#songInput").evaluate((el) => el.required), true);
  });

  test("form checks in order, each refusing without a request", async () => {
    const browserName = await page.getAttribute("body", "data-browser-name");
    const cases = [
      {
        name: "no platform",
        setup: async () => { await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安"); },
        message: "歌名、歌手和至少一个平台为必填项",
      },
      {
        name: "short reference lyrics",
        setup: async () => {
          await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安"); await tick(page, "网易");
          await page.click("#lyricsSection summary");
          await page.fill("#referenceLyricsInput", "风吹过旧码头，灯火一盏一盏亮起来 ~~ !!");
        },
        message: "参考全曲歌词至少需要 20 个有效字符",
      },
      {
        name: "Qishui links without Qishui",
        setup: async () => {
          await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安"); await tick(page, "网易");
          await page.click("#lyricsSection summary");
          await page.fill("#qishuiUrlsInput", "https://qishui.douyin.com/s/abc/");
        },
        message: "汽水官方链接导入需要选择汽水音乐平台",
      },
      {
        name: "Qishui links with a batch",
        setup: async () => {
          await page.click("#lyricsSection summary");
          await page.fill("#qishuiUrlsInput", "https://qishui.douyin.com/s/abc/");
          await tick(page, "汽水");
          await page.click("#tabBatch");
          await page.fill("#batchInput", "a||b\nc||d");
        },
        message: "汽水官方链接导入一次只能提交一首歌曲",
      },
      {
        name: "phone links without Douyin",
        setup: async () => {
          await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安");
          await tick(page, "抖音");
          await page.click("#collectSettings summary");
          await page.selectOption("#douyinSource", "mobile_doubao");
          await tick(page, "抖音", false);
          await tick(page, "网易");
        },
        message: "手机豆包链接导入需要选择抖音平台",
      },
      {
        name: "phone links with a batch",
        setup: async () => {
          await tick(page, "抖音");
          await page.click("#collectSettings summary");
          await page.selectOption("#douyinSource", "mobile_doubao");
          await page.click("#tabBatch");
          await page.fill("#batchInput", "a||b\nc||d");
        },
        message: "手机豆包链接导入一次只能提交一首歌曲",
      },
      {
        name: "phone links missing",
        setup: async () => {
          await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安");
          await tick(page, "抖音");
          await page.click("#collectSettings summary");
          await page.selectOption("#douyinSource", "mobile_doubao");
        },
        message: "请粘贴至少一条抖音视频链接或分享链接",
      },
      {
        name: "manual scrolling without Douyin",
        setup: async () => {
          await page.fill("#songInput", "夜航船"); await page.fill("#artistInput", "周予安");
          await tick(page, "抖音");
          await page.click("#collectSettings summary");
          await page.selectOption("#douyinSource", "manual_chrome");
          await tick(page, "抖音", false);
          await tick(page, "酷狗");
        },
        message: `${browserName} 手动滚动需要选择抖音平台`,
      },
    ];
    const before = creates;
    for (const item of cases) {
      await freshForm(page, service);
      await item.setup();
      await page.click("#submitButton");
      assert.equal(await expectFeedback(page, item.message), "error", item.name);
    }
    assert.equal(creates, before, "no request for refused input");
  });

  test("the browser's own checks come first and never fail silently", async () => {
    await freshForm(page, service);
    const before = creates;
    await tick(page, "网易");
    await page.click("#submitButton");
    assert.equal(await page.locator("#songInput").evaluate((el) => el.validity.valueMissing), true);
    assert.equal(await feedback(page), "", "the page's own checks did not run");
    await page.fill("#songInput", "夜航船");
    await page.fill("#artistInput", "周予安");
    await tick(page, "抖音");
    await page.click("#collectSettings summary");
    await page.fill("#douyinTarget", "55");
    await tick(page, "抖音", false);
    await page.click("#submitButton");
    const text = await feedback(page);
    assert.ok(text.startsWith("Chrome 目标发现数：".replace("Chrome", await page.getAttribute("body", "data-browser-name"))), text);
    assert.equal((await page.getAttribute("#runFeedback", "class")).includes("error"), true);
    assert.equal(creates, before, "nothing sent");
  });

  test("Douyin controls follow the platform box and the source", async () => {
    await freshForm(page, service);
    await page.click("#collectSettings summary");
    const shown = async () => ({
      login: await page.isVisible("#douyinLoginButton"),
      source: await page.isVisible("#douyinSource"),
      target: await page.isVisible("#douyinTarget"),
      links: await page.isVisible("#douyinImportUrls"),
    });
    assert.deepEqual(await shown(), { login: false, source: false, target: false, links: false });
    await tick(page, "抖音");
    assert.deepEqual(await shown(), { login: true, source: true, target: true, links: false });
    assert.equal(await page.isDisabled("#douyinTarget"), false);
    await page.selectOption("#douyinSource", "manual_chrome");
    assert.equal(await page.isDisabled("#douyinTarget"), true);
    await page.selectOption("#douyinSource", "mobile_doubao");
    assert.deepEqual(await shown(), { login: true, source: true, target: true, links: true });
    assert.equal(await page.isDisabled("#douyinTarget"), true);
    await tick(page, "抖音", false);
    assert.deepEqual(await shown(), { login: false, source: false, target: false, links: false });
  });

  // Submits and returns the body sent and what the feedback line shows.
  async function submitAndCapture() {
    const sent = page.waitForRequest(isCreate);
    const answered = page.waitForResponse((res) => isCreate(res.request()));
    await page.click("#submitButton");
    const request = await sent;
    const response = await answered;
    await page.waitForFunction(() => !document.getElementById("submitButton").disabled);
    return { body: request.postDataJSON(), status: response.status() };
  }

  async function expectAnswerShown(status) {
    if (status === 501) {
      assert.equal(await expectFeedback(page, "功能尚未提供"), "error");
    } else if (status >= 400) {
      assert.equal((await page.getAttribute("#runFeedback", "class")).includes("error"), true, await feedback(page));
    } else {
      await page.waitForFunction(() => document.getElementById("runFeedback").classList.contains("ok"));
    }
  }

  test("a batch sends its parsed rows: tabs first, single bars kept, repeats merged", async () => {
    await freshForm(page, service);
    await page.click("#tabBatch");
    await tick(page, "网易");
    await page.fill("#batchInput", [
      "夜航船\t周予安||林知夏\t完整版\t风吹过旧码头",
      "晚风信笺 || 沈一白|林知夏 || 现场版",
      "夜航船\t周予安||林知夏\t完整版\t风吹过旧码头",
      "南方小巷｜｜陈嘉乐｜｜粤语版｜｜小巷尽头有灯火",
    ].join("\r\n"));
    const { body, status } = await submitAndCapture();
    assert.deepEqual(body.songs, [
      { song: "夜航船", artist: "周予安||林知夏", version: "完整版", lyric_query: "风吹过旧码头" },
      { song: "晚风信笺", artist: "沈一白|林知夏", version: "现场版", lyric_query: "" },
      { song: "南方小巷", artist: "陈嘉乐", version: "粤语版", lyric_query: "小巷尽头有灯火" },
    ]);
    assert.deepEqual(body.platforms, ["网易"]);
    await expectAnswerShown(status);
    assert.equal(await page.inputValue("#batchInput") !== "", true, "the form keeps its content");
  });

  test("twenty lines with repeats submit fewer songs", async () => {
    await freshForm(page, service);
    await page.click("#tabBatch");
    await tick(page, "网易");
    await page.fill("#batchInput", Array.from({ length: 20 }, (_, i) => `歌${i % 4}||歌手`).join("\n"));
    const { body, status } = await submitAndCapture();
    assert.equal(body.songs.length, 4);
    await expectAnswerShown(status);
  });

  test("a single song sends every option, hidden Douyin values included", async () => {
    await freshForm(page, service);
    await page.fill("#songInput", "  夜航船 ");
    await page.fill("#artistInput", "周予安");
    await page.fill("#versionInput", "完整版");
    await page.click("#lyricsSection summary");
    await page.fill("#lyricQueryInput", "风吹过旧码头");
    await page.fill("#referenceLyricsInput", "\n风吹过旧码头 灯火一盏一盏亮起来 我在船上等你回来 夜色很长\n");
    await tick(page, "抖音");
    await page.click("#collectSettings summary");
    await page.fill("#douyinTarget", "120");
    await page.selectOption("#searchMode", "song_only");
    await tick(page, "抖音", false);
    await tick(page, "网易");
    await tick(page, "酷我");
    await page.locator('input[name="commentSource"][value="网易云"]').check();
    const { body, status } = await submitAndCapture();
    assert.deepEqual(body, {
      songs: [{
        song: "夜航船", artist: "周予安", version: "完整版", lyric_query: "风吹过旧码头",
        reference_lyrics: "风吹过旧码头 灯火一盏一盏亮起来 我在船上等你回来 夜色很长",
      }],
      platforms: ["网易", "酷我"],
      douyin_target_count: 120,
      search_mode: "song_only",
      douyin_discovery_source: "chrome",
      douyin_import_urls: "",
      douyin_import_recheck: false,
      qishui_import_urls: "",
      auto_qq_lyrics: false,
      comment_sources: ["网易云"],
    });
    await expectAnswerShown(status);
    assert.equal(await page.inputValue("#songInput"), "  夜航船 ", "inputs keep their content");
    assert.equal(await page.isDisabled("#submitButton"), false);
  });

  test("existing-song mode sends only the picked catalog song", async (t) => {
    const catalog = await api(service, "GET", "/api/weekly/douyin/catalog");
    if (catalog.status !== 200) {
      t.skip(`the song catalog route answers ${catalog.status}`);
      return;
    }
    await freshForm(page, service);
    await page.selectOption("#monitorMode", "existing");
    await page.waitForFunction(() => document.querySelectorAll("#existingSongSelect option").length > 1);
    const first = catalog.data.songs[0];
    const label = await page.textContent("#existingSongSelect option:nth-child(2)");
    assert.equal(label, `${first.index + 1}. ${first.song} · ${first.artist}` + (first.version ? ` · ${first.version}` : ""));
    await page.selectOption("#existingSongSelect", { index: 1 });
    assert.equal(await page.inputValue("#songInput"), first.song);
    await page.click("#tabBatch");
    await page.fill("#batchInput", "另一首||别的歌手\n第三首||歌手");
    await tick(page, "网易");
    const { body, status } = await submitAndCapture();
    assert.deepEqual(body.songs, [{
      song: first.song, artist: first.artist, version: first.version || "", lyric_query: "", reference_lyrics: "",
    }]);
    await expectAnswerShown(status);
  });
});
