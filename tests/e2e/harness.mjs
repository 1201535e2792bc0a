// Shared fixtures of the page tests: the real service on a loopback port with a
// fresh data directory, loopback stand-ins for every outside service, and a
// headless Debian chromium on a new empty profile.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "..", "..");
export const outputDir = path.join(here, "output");
export const SIZES = [
  { name: "min", width: 1024, height: 700 },
  { name: "wide", width: 1440, height: 920 },
];

const OUTSIDE_HOSTS = [
  "NETEASE_WEB", "NETEASE_MOBILE", "QQMUSIC_API", "QQMUSIC_LYRIC", "QQMUSIC_WEB", "KUGOU_WEB",
  "KUGOU_SEARCH", "KUGOU_MOBILE", "KUGOU_API", "KUGOU_LYRIC", "KUWO_WEB", "KUWO_SEARCH", "KUWO_MOBILE",
  "QISHUI_WEB", "DOUYIN_MUSIC", "DOUYIN_WEB", "UPDATE",
];

export function serviceBinary() {
  const fromEnv = process.env.QUORVANE_SERVICE_BIN;
  const candidate = fromEnv || path.join(repoRoot, "build", "dev", "quorvane-service");
  return fs.existsSync(candidate) ? candidate : null;
}

export function missingServiceReason() {
  return "no service binary: build quorvane-service or set QUORVANE_SERVICE_BIN";
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A loopback HTTP server with a handler; closes with the returned function.
export async function startHttpServer(handler) {
  const server = http.createServer(handler);
  const sockets = new Set();
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(() => resolve());
    }),
  };
}

// Every outside service answers 503 at once, so no test reaches the internet
// and no platform call waits for a time-out.
export function refusingOutsideService() {
  return startHttpServer((req, res) => {
    req.resume();
    res.writeHead(503, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ code: 503, message: "unavailable in tests" }));
  });
}

async function waitForHealth(baseUrl, child, logs) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`service exited with ${child.exitCode}: ${logs.join("")}`);
    }
    try {
      const response = await fetch(baseUrl + "/api/health");
      if (response.ok) return;
    } catch (_) {
      /* not listening yet */
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`service did not answer /api/health: ${logs.join("")}`);
}

// Starts the real service. `hosts` overrides outside-service base URLs by name.
export async function startService({ hosts = {}, env = {} } = {}) {
  const binary = serviceBinary();
  if (!binary) throw new Error(missingServiceReason());
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-e2e-data-"));
  const sink = await refusingOutsideService();
  const port = await freePort();
  const childEnv = Object.assign({}, process.env, {
    QUORVANE_PORT: String(port),
    QUORVANE_HOST: "127.0.0.1",
    QUORVANE_DATA_DIR: dataDir,
    QUORVANE_BROWSER_HEADLESS: "1",
    ASAN_OPTIONS: "detect_leaks=0",
  }, env);
  for (const name of OUTSIDE_HOSTS) childEnv[`QUORVANE_HOST_${name}`] = hosts[name] || sink.url;
  const logs = [];
  const child = spawn(binary, [], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => logs.push(String(chunk)));
  child.stderr.on("data", (chunk) => logs.push(String(chunk)));
  const baseUrl = `http://127.0.0.1:${port}`;
  try {
    await waitForHealth(baseUrl, child, logs);
  } catch (err) {
    child.kill("SIGKILL");
    await sink.close();
    throw err;
  }
  const service = {
    baseUrl,
    dataDir,
    logs,
    child,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      await sink.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return service;
}

// JSON call to the service from the test itself (status and parsed body).
export async function api(service, method, route, body) {
  const response = await fetch(service.baseUrl + route, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (_) {
    data = null;
  }
  return { status: response.status, data };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quorvane-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
      "--disable-quic",
    ],
    viewport: { width: SIZES[1].width, height: SIZES[1].height },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits until the splash is gone; closes the release notes
// when the start-up sequence shows them. Collects script errors on `errors`.
export async function openPage(browser, service, { size = SIZES[1], hash = "", keepReleaseNotes = false } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: size.width, height: size.height });
  page.errors = [];
  page.on("pageerror", (err) => page.errors.push(err.message));
  await page.goto(service.baseUrl + "/" + hash);
  await page.waitForSelector("#appIntro", { state: "detached", timeout: 15000 });
  if (!keepReleaseNotes) {
    const notes = page.locator("#releaseNotesDialog");
    if (await notes.evaluate((d) => d.open)) await page.click("#releaseNotesDialog .modal-actions [data-close]");
  }
  return page;
}

export function screenshotPath(name) {
  fs.mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, name + ".png");
}

export async function feedback(page) {
  return (await page.textContent("#runFeedback")).trim();
}

// Waits until the feedback line shows exactly `text` and returns its kind.
export async function expectFeedback(page, text, timeout = 10000) {
  await page.waitForFunction(
    (expected) => document.getElementById("runFeedback").textContent.trim() === expected,
    text,
    { timeout }
  ).catch(async () => {
    throw new Error(`feedback line shows "${await feedback(page)}", expected "${text}"`);
  });
  const className = await page.getAttribute("#runFeedback", "class");
  if (className.includes("error")) return "error";
  if (className.includes("ok")) return "ok";
  return "plain";
}

export async function routeAnswers(service, method, route, body) {
  const answer = await api(service, method, route, body);
  return answer.status;
}
